// Packaged scripts of 100 KB, 1.5 MB, 10 MB and 50 MB fetched by the page of the desktop's main window, answered through the
// real bundled-web path (the desktop shell's install_bundled_web and its handler, the
// framework's interception, the Chromium backend's answer, Chromium), against the same file
// fetched from a loopback static server (python3 -m http.server) by a bare Chromium started with
// the same flags. Runs alternate, one of each per pair; the ratio is taken pair by pair.
//
// Every fetch is checked (length, and once the SHA-256 of the bytes against the source file;
// the packaged side also its "X-Wemlo-Desktop-Asset" header). The packaged side's time is broken
// down into the decode (resolve_asset), the answer's encoding (the protocol message around its
// body) and the rest (pipe, the engine's parse and its loading of the answer), with this
// process's page faults per fetch and the browser process's CPU per fetch on both sides.
//
//   wemlo_packaged_bench [pairs]     (default 15; headful under $DISPLAY, else headless)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_large_assets.h"
#include "bundled_web/bundled_web.h"
#include "cdp_connection.h"
#include "deskview/app.h"
#include "deskview/assets.h"
#include "deskview/testing/chromium_control.h"
#include "deskview/window.h"
#include "fulfil_message.h"
#include "main/app_origin.h"
#include "main/build_settings.h"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "packaged bench: %s\n", why.c_str());
  std::exit(1);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// utime + stime of one process, in milliseconds.
double cpu_ms(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // Fields after the name start at "state" (field 3): utime is field 14, stime 15.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Stats {
  double min, median, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}
void print_row(const char* name, const std::vector<double>& v, const char* unit) {
  auto s = stats(v);
  std::printf("  %-34s %9.2f %9.2f %9.2f %s\n", name, s.min, s.median, s.max, unit);
}

// python3 -m http.server on a free loopback port.
class StaticServer {
 public:
  explicit StaticServer(const fs::path& root) {
    int fds[2];
    if (pipe(fds) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string dir = root.string();
    const char* argv[] = {"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.c_str(), "0", nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) fail("cannot start python3");
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c;
    while (port_ == 0 && read(fds[0], &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      std::smatch match;
      if (std::regex_search(line, match, std::regex(R"(port (\d+))"))) port_ = std::stoi(match[1]);
      line.clear();
    }
    ::close(fds[0]);
    if (port_ == 0) fail("the static server did not start");
  }
  ~StaticServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::vector<std::string> engine_flags(const fs::path& profile) {
  std::vector<std::string> args = {"--user-data-dir=" + profile.string(),
                                   "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync", "--disable-quic",
                                   "--disable-default-apps", "--password-store=basic", "--disable-features=HttpsUpgrades",
                                   "--window-size=1024,700"};
  if (geteuid() == 0) {
    args.push_back("--no-sandbox");
    args.push_back("--test-type");
  }
  if (!std::getenv("DISPLAY")) args.push_back("--headless=new");
  return args;
}

// The bare peer: Chromium on its pipe, nothing intercepted, one page.
class BarePeer {
 public:
  BarePeer(const fs::path& profile, const std::string& url) {
    cdp_.on_event([this](const std::string& method, const json& params, const std::string&) {
      if (method != "Target.attachedToTarget" || params["targetInfo"].value("type", "") != "page") return;
      std::lock_guard lock(m_);
      if (session_.empty()) session_ = params.value("sessionId", "");
      cv_.notify_all();
    });
    auto args = engine_flags(profile);
    args.push_back(std::getenv("DISPLAY") ? "--app=" + url : url);
    if (auto r = cdp_.launch({deskview::detail::kDebianChromium, args, std::nullopt}); !r) fail(r.error().message);
    if (auto r = cdp_.call("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}}, {},
                           std::chrono::seconds(30));
        !r)
      fail(r.error().message);
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !session_.empty(); })) fail("the bare peer opened no page");
  }
  json evaluate(const std::string& expression) {
    auto r = cdp_.call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                       session_, std::chrono::seconds(60));
    if (!r) fail(r.error().message);
    if (r->contains("exceptionDetails")) fail("peer page: " + (*r)["exceptionDetails"].dump());
    return (*r)["result"].value("value", json(nullptr));
  }
  int pid() const { return cdp_.pid(); }
  ~BarePeer() { cdp_.close(std::chrono::milliseconds(2000)); }

 private:
  deskview::chromium::CdpConnection cdp_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string session_;
};

// The desktop's bundled-web path on the real engine, with its main loop on a thread.
class PackagedSide {
 public:
  explicit PackagedSide(const fs::path& profile) {
    deskview::ChromiumOptions options;
    options.headless = !std::getenv("DISPLAY");
    options.default_data_directory = profile;
    auto [backend, control] = deskview::make_chromium_backend_with_control(options);
    control_.emplace(control);
    deskview::AppBuilder builder;
    builder.backend(std::move(backend));
    builder.setup([](deskview::App& app) -> deskview::Result<void> {
      auto window = deskview::WindowBuilder(app, "main", "index.html").inner_size(1024, 700).build();
      if (!window) return std::unexpected(window.error());
      return wemlo::desktop::install_bundled_web(*window);
    });
    deskview::EmbeddedConfig config;
    config.product_name = "Bench";
    config.version = "0.0.0";
    config.identifier = "org.deskview.packaged-bench";
    config.assets = &bench_large_assets();
    auto built = builder.build(std::move(config));
    if (!built) fail(built.error().message);
    app_.emplace(std::move(*built));
  }
  // The main loop runs on the thread that calls this, the process's first as in the program, so
  // that answers are made where the program makes them (and meet its allocator's main heap).
  void run() { app_->run_until_exit(); }
  void exit() { app_->exit(0); }
  json evaluate(const std::string& expression) {
    auto r = control_->evaluate("main", expression);
    if (!r) return json("error: " + r.error().message);
    return *r;
  }
  int pid() const { return control_->browser_pid("main").value_or(-1); }

 private:
  std::optional<deskview::ChromiumControl> control_;
  std::optional<deskview::App> app_;
};

template <class Side>
void wait_ready(Side& side, const std::string& origin, const char* name) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    json v = side.evaluate("location.origin + '|' + document.readyState");
    if (v.is_string() && v.get<std::string>() == origin + "|complete") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fail(std::string(name) + " never showed " + origin);
}

std::string check_fetch(const std::string& path) {
  return "(async () => {\n"
         "  const r = await fetch('" + path + "', {cache: 'no-store'});\n"
         "  const b = await r.arrayBuffer();\n"
         "  const d = await crypto.subtle.digest('SHA-256', b);\n"
         "  return [b.byteLength, [...new Uint8Array(d)].map(x => x.toString(16).padStart(2, '0')).join(''),\n"
         "          r.headers.get('X-Wemlo-Desktop-Asset')];\n"
         "})()";
}
std::string timed_fetch(const std::string& path) {
  return "(async () => {\n"
         "  const t = performance.now();\n"
         "  const r = await fetch('" + path + "', {cache: 'no-store'});\n"
         "  const b = await r.arrayBuffer();\n"
         "  return [performance.now() - t, b.byteLength];\n"
         "})()";
}

// Minor page faults of this process so far (the packaged side's program half runs in it).
double own_faults() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 10 && fields >> field; ++i) {
  }
  return std::stod(field);  // field 10: minflt
}

template <class Side>
void check(Side& side, const char* name, const std::string& path, const std::string& bytes, bool packaged) {
  json v = side.evaluate(check_fetch(path));
  if (!v.is_array() || v[0] != bytes.size() || v[1] != sha256_hex(bytes))
    fail(std::string(name) + " fetched other bytes than the source file: " + v.dump());
  if (packaged && v[2] != "bundled") fail(std::string(name) + " was not answered from the package: " + v.dump());
  if (!packaged && v[2] == "bundled") fail(std::string(name) + " was answered from the package");
}

template <class Side>
std::pair<double, double> timed(Side& side, const std::string& path, std::size_t size) {
  int pid = side.pid();
  double cpu = cpu_ms(pid);
  json v = side.evaluate(timed_fetch(path));
  double used = cpu_ms(pid) - cpu;
  if (!v.is_array() || v[1] != size) fail("a timed fetch came back wrong: " + v.dump());
  return {v[0].get<double>(), used};
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One size: checks both sides' bytes, warms both, then times pairs and breaks the packaged side down.
void compare(PackagedSide& ours, BarePeer& peer, const char* script, int pairs) {
  const std::string path = std::string("/") + script;
  const fs::path source = fs::path(LARGE_EXPORT_DIR) / script;
  std::ifstream in(source, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 50'000) fail("the large export is missing: " + source.string());
  check(ours, "the packaged side", path, bytes, true);
  check(peer, "the peer", path, bytes, false);
  for (int i = 0; i < 2; ++i) {  // warm both
    timed(ours, path, bytes.size());
    timed(peer, path, bytes.size());
  }

  std::vector<double> a, b, ratio, a_cpu, b_cpu, faults;
  for (int i = 0; i < pairs; ++i) {
    const double f = own_faults();
    auto [x, xc] = timed(ours, path, bytes.size());
    faults.push_back(own_faults() - f);
    auto [y, yc] = timed(peer, path, bytes.size());
    a.push_back(x);
    b.push_back(y);
    a_cpu.push_back(xc);
    b_cpu.push_back(yc);
    ratio.push_back(x / y);
  }
  check(ours, "the packaged side", path, bytes, true);

  // The packaged side's own parts, measured in this process on the same file.
  const auto& assets = bench_large_assets();
  std::vector<double> decode, encode;
  std::optional<deskview::ResolvedAsset> resolved;
  for (int i = 0; i < pairs; ++i) {
    auto t = Clock::now();
    resolved = deskview::resolve_asset(assets, script, std::nullopt);
    decode.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!resolved || resolved->bytes.size() != bytes.size()) fail("resolve_asset gave other bytes");
    deskview::WebResourceResponse response;
    response.headers = wemlo::desktop::bundled_response_headers(resolved->mime_type);
    response.body = std::move(resolved->bytes);
    t = Clock::now();
    auto message =
        deskview::chromium::fulfil_request_command("0123456789ABCDEF0123456789ABCDEF", "interception-job-1.0", std::move(response));
    encode.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (message.body.size() != bytes.size()) fail("the answer message lost its body");
  }
  const double rest = stats(a).median - stats(decode).median - stats(encode).median;

  std::printf("%s (%zu bytes), %d pairs\n", script, bytes.size(), pairs);
  std::printf("  %-34s %9s %9s %9s\n", "", "min", "median", "max");
  print_row("packaged path, fetch", a, "ms");
  print_row("static server, fetch", b, "ms");
  print_row("ratio packaged / static (per pair)", ratio, "");
  print_row("decode (resolve_asset)", decode, "ms");
  print_row("encoding (the answer message)", encode, "ms");
  std::printf("  %-34s %9s %9.2f %9s ms\n", "transport and engine (the rest)", "", rest, "");
  print_row("program's page faults per fetch", faults, "");
  print_row("browser process CPU, packaged", a_cpu, "ms per fetch");
  print_row("browser process CPU, static", b_cpu, "ms per fetch");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const fs::path work = fs::temp_directory_path() / ("wemlo-packaged-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  StaticServer server(LARGE_EXPORT_DIR);
  const std::string peer_origin = "http://127.0.0.1:" + std::to_string(server.port());
  PackagedSide ours(work / "packaged-profile");
  std::thread measure([&] {
    BarePeer peer(work / "peer-profile", peer_origin + "/");
    wait_ready(ours, "https://" + std::string(wemlo::desktop::kConnectedHost), "the packaged side");
    wait_ready(peer, peer_origin, "the peer");
    std::printf("Packaged scripts fetched by the page, %s; load average %s\n",
                std::getenv("DISPLAY") ? "headful" : "headless", load_average().c_str());
    for (const char* script : {"assets/size-100k.js", "assets/vendor-large.js", "assets/size-10m.js", "assets/size-50m.js"})
      compare(ours, peer, script, pairs);
    std::printf("load average at the end %s\n", load_average().c_str());
    ours.exit();
  });
  ours.run();
  measure.join();
  fs::remove_all(work);
  return 0;
}
