// Starts a command in a session of its own on the X display and watches the root window: the
// time from the start until the screen shows its final content and stays there (from that
// picture on, at most 0.1 % of the pixels the program changes differ from the last picture
// seen: a blinking caret, not an animation still running), then, at a fixed time after the start,
// the memory and the number of all the command's processes, and ends them.
//
//   paint_watch WATCH_SECONDS MEMORY_SECONDS -- COMMAND [ARG ...]
//
// Prints one JSON object: painted_s, changed_pixels (of the final picture against the empty
// screen), frames (distinct pictures seen), processes (every descendant of the command, those that
// left their parent or session too, such as the engine's crash handler: this program adopts them
// as their subreaper), memory_mib (the physical pages of all those processes counted once each,
// read from their page maps: a page that two of them share counts once, a page of another program
// not at all), pss_mib (the sum of their proportional set sizes, for comparison with older
// figures: it moves with whatever else shares the same libraries), cpu_s (user + system time of
// those processes alive at that moment).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <algorithm>
#include <map>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

struct Frame {
  double at = 0;
  std::vector<std::uint32_t> pixels;
};

std::vector<std::uint32_t> grab(Display* display, Window root, int width, int height) {
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  if (!image) return pixels;
  for (int y = 0; y < height; ++y)
    std::memcpy(&pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width)],
                image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line, static_cast<std::size_t>(width) * 4);
  XDestroyImage(image);
  for (auto& p : pixels) p &= 0xFFFFFF;
  return pixels;
}

// The command's session and every descendant of this program (orphans come to it as subreaper).
// With `zombies`, those that ended and wait to be reaped as well.
std::vector<int> session_processes(int session, bool zombies = false) {
  std::map<int, std::pair<int, int>> all;  // pid: parent, session
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  while (dirent* entry = readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid, pgrp, sid;
    rest >> state >> ppid >> pgrp >> sid;
    if (zombies || state != "Z") all[pid] = {static_cast<int>(ppid), static_cast<int>(sid)};
  }
  closedir(proc);
  const int self = getpid();
  std::vector<int> found;
  for (const auto& [pid, about] : all) {
    bool ours = about.second == session;
    for (int up = about.first, steps = 0; !ours && up > 1 && steps < 64; ++steps) {
      if (up == self) ours = true;
      auto it = all.find(up);
      if (it == all.end()) break;
      up = it->second.first;
    }
    if (ours) found.push_back(pid);
  }
  return found;
}

// The physical pages mapped by any of `pids`, each counted once (needs the right to read page
// frame numbers, which root has; 0 otherwise). Only mappings with resident pages are read, in
// pieces: the engine reserves gigabytes of address space it never touches.
double unique_mib(const std::vector<int>& pids) {
  std::vector<std::uint64_t> frames;
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<std::uint64_t> entries(1 << 16);
  for (int pid : pids) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    const int pagemap = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY);
    if (pagemap < 0) continue;
    std::string line;
    unsigned long from = 0, to = 0;
    while (std::getline(smaps, line)) {
      unsigned long a = 0, b = 0;
      if (line.find('-') < line.find(' ') && std::sscanf(line.c_str(), "%lx-%lx", &a, &b) == 2) {
        from = a;
        to = line.find("[vsyscall]") == std::string::npos ? b : a;
        continue;
      }
      if (line.rfind("Rss:", 0) != 0 || std::atol(line.c_str() + 4) == 0) continue;
      for (std::uint64_t at = from / page; at < to / page;) {
        const std::uint64_t count = std::min<std::uint64_t>(entries.size(), to / page - at);
        const ssize_t got = pread(pagemap, entries.data(), count * 8, static_cast<off_t>(at * 8));
        if (got <= 0) break;
        for (ssize_t i = 0; i < got / 8; ++i) {
          const std::uint64_t e = entries[static_cast<std::size_t>(i)];
          const std::uint64_t frame = e & ((std::uint64_t{1} << 55) - 1);
          if ((e >> 63) & 1 && frame != 0) frames.push_back(frame);
        }
        at += static_cast<std::uint64_t>(got / 8);
      }
    }
    close(pagemap);
  }
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return static_cast<double>(frames.size() * page) / (1024.0 * 1024.0);
}

double pss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4);
  return 0;
}

// User + system time of a process, with that of its children it has waited for (a short-lived
// helper the program or the engine started and reaped counts too).
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 17 && rest >> field; ++i)
    if (i >= 14) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What a process is, for the CPU breakdown: the engine's process type (browser when it has
// none, the utility's sub-type for a utility), or the program's own name.
std::string process_kind(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The engine's child processes rewrite their command line into one text, spaces between.
  std::replace(text.begin(), text.end(), '\0', ' ');
  std::vector<std::string> args;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (args.empty()) {  // ended: its name is all that is left
    std::ifstream stat("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(stat, name);
    return "ended " + name;
  }
  std::string name = args[0].substr(args[0].rfind('/') + 1);
  if (name.find("crashpad") != std::string::npos) return "crashpad";
  if (name.find("chrom") == std::string::npos) return name;
  std::string type = "browser", sub;
  for (const auto& a : args) {
    if (a.rfind("--type=", 0) == 0) type = a.substr(7);
    if (a.rfind("--utility-sub-type=", 0) == 0) sub = a.substr(a.rfind('.') + 1);
    if (a == "--extension-process") sub = "extension";
  }
  return sub.empty() ? type : type + ":" + sub;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: paint_watch WATCH_SECONDS MEMORY_SECONDS -- COMMAND [ARG ...]\n");
    return 2;
  }
  const double watch = std::atof(argv[1]);
  const double memory_at = std::atof(argv[2]);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "paint_watch: no X display\n");
    return 2;
  }
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  const int width = attributes.width, height = attributes.height;
  const auto empty = grab(display, root, width, height);

  // Processes that leave their parent (a double fork, as the engine's crash handler does) come
  // here instead of to init, so that they are still counted.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const auto start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    setsid();
    execvp(argv[4], argv + 4);
    _exit(127);
  }
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  std::vector<Frame> frames;
  frames.push_back({0, empty});
  while (since() < watch) {
    auto pixels = grab(display, root, width, height);
    if (pixels != frames.back().pixels) frames.push_back({since(), std::move(pixels)});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // PAINT_WATCH_FRAMES=<folder>: every distinct picture as <seconds>.ppm, to see what changed when.
  if (const char* dump = std::getenv("PAINT_WATCH_FRAMES"); dump && *dump) {
    for (const Frame& f : frames) {
      char name[64];
      std::snprintf(name, sizeof name, "/%08.4f.ppm", f.at);
      std::ofstream out(std::string(dump) + name, std::ios::binary);
      out << "P6\n" << width << " " << height << "\n255\n";
      for (std::uint32_t p : f.pixels) {
        const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
        out.write(rgb, 3);
      }
    }
  }

  const auto& final_frame = frames.back().pixels;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < final_frame.size(); ++i) changed += final_frame[i] != empty[i];
  // Painted: the first picture from which on the screen stays at its final content.
  double painted = -1;
  for (std::size_t k = frames.size(); k-- > 0;) {
    std::size_t off = 0;
    for (std::size_t i = 0; i < final_frame.size(); ++i) off += frames[k].pixels[i] != final_frame[i];
    if (changed == 0 || static_cast<double>(off) > 0.001 * static_cast<double>(changed)) break;
    painted = frames[k].at;
  }

  while (since() < memory_at) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto processes = session_processes(child);
  const double memory = unique_mib(processes);
  double pss = 0, cpu = 0;
  std::map<std::string, std::pair<double, int>> cpu_by_kind;
  for (int pid : processes) pss += pss_kib(pid);
  // CPU of the ended ones too: their time stays readable until they are reaped.
  for (int pid : session_processes(child, true)) {
    const double used = cpu_seconds(pid);
    cpu += used;
    if (std::getenv("PAINT_WATCH_LIST")) {  // each process on standard error
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      std::istringstream fields(line.substr(line.rfind(')') + 2));
      std::string f[16];
      for (auto& x : f) fields >> x;
      std::fprintf(stderr, "%-30s %6.2f s  pid %d parent %s user %s system %s children %s + %s ticks\n", process_kind(pid).c_str(),
                   used, pid, f[1].c_str(), f[11].c_str(), f[12].c_str(), f[13].c_str(), f[14].c_str());
    }
    auto& kind = cpu_by_kind[process_kind(pid)];
    kind.first += used;
    kind.second += 1;
  }
  std::string breakdown;
  for (const auto& [kind, used] : cpu_by_kind) {
    char item[160];
    std::snprintf(item, sizeof item, "%s\"%s\": [%.2f, %d]", breakdown.empty() ? "" : ", ", kind.c_str(), used.first, used.second);
    breakdown += item;
  }
  // The whole session goes: the program and everything it started.
  for (int pid : processes) kill(pid, SIGTERM);
  for (int i = 0; i < 100 && !session_processes(child).empty(); ++i) {
    waitpid(child, nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  for (int pid : session_processes(child)) kill(pid, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0) {
  }

  std::printf("{\"painted_s\": %.4f, \"changed_pixels\": %zu, \"screen_pixels\": %zu, \"frames\": %zu, "
              "\"processes\": %zu, \"memory_mib\": %.1f, \"pss_mib\": %.1f, \"cpu_s\": %.2f, \"cpu_by_kind\": {%s}}\n",
              painted, changed, final_frame.size(), frames.size(), processes.size(), memory, pss / 1024.0, cpu,
              breakdown.c_str());
  XCloseDisplay(display);
  return 0;
}
