// Chromium backend against plain Chromium, in the same run:
// 1. cold start to first load: a deskview window (page answered from memory) against a bare
//    `chromium --app=<url>` start on the same page served by a local static HTTP server;
// 2. 200 packaged files of 100 KB fetched in parallel by a page: answered by interception against
//    Chromium loading them from `python3 -m http.server` on loopback.
// Cold start ends when the page's load beacon (a request for /loaded) arrives: at the static
// server's request log for the bare start, at the interception for the deskview window.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deskview/chromium.h"

// Passed to posix_spawn so the spawned browser inherits this process's environment, including
// DISPLAY.
extern char** environ;
using namespace deskview;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The page's parallel fetch expects exactly kFiles * kFileSize bytes in total: 200 × 102,400 =
// 20,480,000. Anything shorter makes its script throw.
constexpr int kFiles = 200;
constexpr std::size_t kFileSize = 100 * 1024;

// python3 -m http.server on a free loopback port; its request log tells when a beacon arrived.
class StaticServer {
 public:
  // Sends the child's stdout and stderr into one pipe. A reader thread splits it into lines,
  // records the bound port and each /loaded beacon, and the constructor blocks until a port line
  // has been parsed. Port 0 lets the OS pick a free port, and -u keeps python from buffering the
  // log lines.
  explicit StaticServer(const fs::path& root) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string dir = root.string();
    const char* argv[] = {"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.c_str(), "0", nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end so the reader's read() returns 0 once the child exits;
    // otherwise the destructor's join would never return.
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string line;
      char c;
      while (read(fd, &c, 1) == 1) {
        if (c != '\n') { line += c; continue; }
        std::lock_guard lock(m_);
        std::smatch match;
        // Only the first "port N" match is kept. Every line wakes the waiters, whether it matched
        // or not.
        if (std::regex_search(line, match, std::regex(R"(port (\d+))")) && port_ == 0) port_ = std::stoi(match[1]);
        // The beacon's time is taken when its log line is read here, so the figure includes the
        // pipe and log latency. A repeated run tag overwrites the earlier time.
        if (std::regex_search(line, match, std::regex(R"(GET /loaded\?run=(\w+))"))) seen_[match[1]] = Clock::now();
        cv_.notify_all();
        line.clear();
      }
      close(fd);
    });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return port_ != 0; });
  }
  // The order matters: end the server, reap it so the pipe reaches EOF, then join the reader that
  // stops on that EOF.
  ~StaticServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    reader_.join();
  }
  int port() const { return port_; }
  // Returns nullopt if no beacon with this run tag shows up within the limit, 60 s by default.
  std::optional<Clock::time_point> wait_beacon(const std::string& run, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return seen_.contains(run); })) return std::nullopt;
    return seen_[run];
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  int port_ = 0;
  std::map<std::string, Clock::time_point> seen_;
};

struct Files {
  // The keys begin with "/" and carry no query string. main strips the leading "/" to get the file
  // name under site/.
  std::map<std::string, std::string> by_path;  // "/page.html" -> bytes
};

// Serves the same files from memory under the local origin, as the framework core does.
class MemorySink : public EventSink {
 public:
  // Keeps only a reference, so the Files object must outlive the sink.
  explicit MemorySink(const Files& files) : files_(files) {}
  void window_event(const std::string&, WindowEvent) override {}
  void close_requested(const std::string&, std::function<void(bool)> reply) override { reply(true); }
  void invoke(const std::string&, const std::string&, std::string, nlohmann::json, std::function<void(bool, nlohmann::json)> reply) override {
    reply(true, nullptr);
  }
  void resource_request(const std::string&, EngineRequest request, std::function<void(std::optional<WebResourceResponse>)> reply) override {
    std::string path = request.url.substr(std::string("https://deskview.localhost").size());
    if (path.starts_with("/loaded?run=")) {
      std::lock_guard lock(m_);
      beacons_[path.substr(12)] = Clock::now();
      cv_.notify_all();
    }
    // Drops the query so that "/files/f7.bin?r=0.31" and "/page.html?port=…&run=…" match their
    // keys. Because "/loaded" has no entry, the beacon is answered with nullopt.
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    auto it = files_.by_path.find(path);
    if (it == files_.by_path.end()) return reply(std::nullopt);
    WebResourceResponse r;
    // With no-store, every timed fetch comes back to this sink instead of being served from the
    // browser cache.
    r.headers = std::string("Content-Type: ") + (path.ends_with(".html") ? "text/html" : "application/octet-stream") +
                "\r\nCache-Control: no-store\r\n";
    r.body.assign(it->second.begin(), it->second.end());
    reply(std::move(r));
  }
  bool intercepts(const std::string&, const std::string& url) const override { return url.starts_with("https://deskview.localhost/"); }
  void navigation(const std::string&, const std::string&, std::function<void(bool)> reply) override { reply(true); }
  void new_window(const std::string&, const std::string&, const std::string&) override {}
  void permission(const std::string&, PermissionKind, std::function<void(PermissionAnswer)> reply) override {
    reply(PermissionAnswer::default_handling);
  }
  void tray_event(const TrayIconEvent&) override {}
  void menu_event(const std::string&, const MenuEvent&) override {}
  void engine_lost(std::vector<std::string>) override {}
  // The same beacon the static server logs, seen here because this side answers the origin.
  std::optional<Clock::time_point> wait_beacon(const std::string& run) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return beacons_.contains(run); })) return std::nullopt;
    return beacons_[run];
  }

 private:
  const Files& files_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> beacons_;
};

// Removes the profile directory before use, so each named run starts with an empty profile.
// Without a DISPLAY the window is headless.
ChromiumOptions options_for(const fs::path& work, const std::string& name) {
  ChromiumOptions o;
  o.headless = getenv("DISPLAY") == nullptr;
  o.default_data_directory = work / ("profile-" + name);
  fs::remove_all(*o.default_data_directory);
  return o;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The clock starts before the backend is created, so engine launch and window creation count
// toward cold start. A timed-out beacon gives -1, and that -1 still enters the median.
double deskview_cold_start(const fs::path& work, const Files& files, StaticServer& server, int run) {
  MemorySink sink(files);
  auto start = Clock::now();
  auto backend = make_chromium_backend(options_for(work, "cold-" + std::to_string(run)));
  if (!backend->start(sink)) std::abort();
  WindowSettings s;
  s.label = "main";
  s.inner_size = LogicalSize{800, 600};
  std::string tag = "dv" + std::to_string(run);
  // page.html reads run from its query and fetches /loaded relative to its own origin, so this
  // window's beacon reaches the sink, not the python server.
  if (!backend->create_window(s, "https://deskview.localhost/page.html?port=" + std::to_string(server.port()) + "&run=" + tag)) std::abort();
  auto seen = sink.wait_beacon(tag);
  double result = seen ? ms(*seen - start) : -1;
  backend->shutdown();
  return result;
}

double bare_cold_start(const fs::path& work, StaticServer& server, int run) {
  std::string tag = "bare" + std::to_string(run);
  fs::path profile = work / ("bare-" + std::to_string(run));
  fs::remove_all(profile);
  // Runs the same page against the static server, so there the beacon is seen in the server's log.
  std::vector<std::string> args = {kDebianChromium, "--user-data-dir=" + profile.string(), "--no-first-run",
                                   "--no-default-browser-check", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync", "--disable-quic",
                                   "--password-store=basic", "--window-size=800,600"};
  // When running as root, Chromium needs --no-sandbox; --test-type accompanies it.
  if (geteuid() == 0) { args.push_back("--no-sandbox"); args.push_back("--test-type"); }
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/page.html?port=" +
                    std::to_string(server.port()) + "&run=" + tag;
  // Under a display it opens an app window, as the deskview window does; otherwise it uses the new
  // headless mode with the URL as a plain argument.
  if (getenv("DISPLAY")) args.push_back("--app=" + url);
  else { args.push_back("--headless=new"); args.push_back(url); }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // setpgroup 0 makes the child the leader of a new group whose id is its pid. That is what lets
  // kill(-pid) below reach every browser process it spawns.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid;
  // Taken just before the spawn, so process start-up counts, as backend creation does on the
  // deskview side.
  auto start = Clock::now();
  if (posix_spawn(&pid, kDebianChromium, &actions, &attr, argv.data(), environ) != 0) std::abort();
  auto seen = server.wait_beacon(tag);
  double result = seen ? ms(*seen - start) : -1;
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return result;
}

// Milliseconds the page itself measures for fetching every file in parallel.
double fetch_all(const fs::path& work, const Files& files, const std::string& base, int run) {
  MemorySink sink(files);
  auto [backend, control] = make_chromium_backend_with_control(options_for(work, "fetch-" + std::to_string(run)));
  if (!backend->start(sink)) std::abort();
  WindowSettings s;
  s.label = "main";
  if (!backend->create_window(s, base + "/empty.html")) std::abort();
  // Polls for up to 500 × 10 ms, about 5 s, for empty.html to finish loading, then goes on either
  // way.
  for (int i = 0; i < 500; ++i) {
    auto r = control.evaluate("main", "document.readyState === 'complete' && location.href.endsWith('empty.html')");
    if (r && *r == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The fetches are relative, so base alone decides whether interception or HTTP answers. The
  // random query keeps URLs distinct per run, and the time comes from performance.now inside the
  // page, not from this process.
  auto r = control.evaluate("main",
                            "(async () => { const t = performance.now(); const all = await Promise.all("
                            "Array.from({length: " + std::to_string(kFiles) + "}, (_, i) => fetch('/files/f' + i + '.bin?r=' + Math.random())"
                            ".then(r => r.arrayBuffer()))); const n = all.reduce((a, b) => a + b.byteLength, 0);"
                            " if (n !== " + std::to_string(kFiles * kFileSize) + ") throw new Error('short: ' + n);"
                            " return performance.now() - t; })()");
  // The backend is shut down before the result is read, so the error path also closes the browser.
  backend->shutdown();
  if (!r) {
    std::fprintf(stderr, "fetch failed: %s\n", r.error().message.c_str());
    return -1;
  }
  return r->get<double>();
}

}  // namespace

int main() {
  fs::path work = fs::temp_directory_path() / ("deskview-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "site" / "files");
  Files files;
  // Its load handler sends the beacon that ends cold start on both sides.
  files.by_path["/page.html"] =
      "<!doctype html><title>bench</title><h1>bench</h1><script>addEventListener('load', () => {"
      " const q = new URLSearchParams(location.search); fetch('/loaded?run=' + q.get('run')); });</script>";
  files.by_path["/empty.html"] = "<!doctype html><title>empty</title>";
  std::string blob(kFileSize, '\0');
  // Deterministic filler, e.g. byte 1 = 7919 & 255 = 239. Every file holds the same 100 KB.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 7919) & 0xFF);
  for (int i = 0; i < kFiles; ++i) files.by_path["/files/f" + std::to_string(i) + ".bin"] = blob;
  // Writes the same bytes under site/ so the static server and the sink answer identical content.
  for (const auto& [path, bytes] : files.by_path) std::ofstream(work / "site" / path.substr(1), std::ios::binary) << bytes;

  StaticServer server(work / "site");
  std::fprintf(stderr, "static server on port %d\n", server.port());
  const int runs = 5;
  std::vector<double> dv, bare, intercepted, served;
  // Each round runs bare first, then deskview, against the same server.
  for (int i = 0; i < runs; ++i) {
    bare.push_back(bare_cold_start(work, server, i));
    dv.push_back(deskview_cold_start(work, files, server, i));
    std::fprintf(stderr, "cold start run %d: bare %.1f ms, deskview %.1f ms\n", i, bare.back(), dv.back());
  }
  for (int i = 0; i < runs; ++i) {
    // Each round does interception first, then HTTP, each with a fresh profile and browser.
    intercepted.push_back(fetch_all(work, files, "https://deskview.localhost", i));
    served.push_back(fetch_all(work, files, "http://127.0.0.1:" + std::to_string(server.port()), i));
    std::fprintf(stderr, "fetch run %d: interception %.1f ms, http %.1f ms\n", i, intercepted.back(), served.back());
  }
  std::printf("cold start to first load (median of %d, %s)\n", runs, getenv("DISPLAY") ? "headful" : "headless");
  std::printf("  deskview window         %8.1f ms\n", median(dv));
  std::printf("  bare chromium --app     %8.1f ms\n", median(bare));
  // A ratio of the two medians, not a median of per-run ratios.
  std::printf("  ratio deskview / bare   %8.2f\n", median(dv) / median(bare));
  std::printf("%d files of %zu KB fetched in parallel by the page (median of %d)\n", kFiles, kFileSize / 1024, runs);
  std::printf("  answered by interception %7.1f ms\n", median(intercepted));
  std::printf("  python3 -m http.server   %7.1f ms\n", median(served));
  std::printf("  ratio interception / http %6.2f\n", median(intercepted) / median(served));
  fs::remove_all(work);
}
