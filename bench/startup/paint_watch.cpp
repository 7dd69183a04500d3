// Starts a command in a session of its own on the X display and watches the root window: the
// time from the start until the screen shows its final picture (99 % of the pixels that the
// program changes are as they finally are), then, at a fixed time after the start, the memory
// and the number of the session's processes, and ends the session.
//
//   paint_watch WATCH_SECONDS MEMORY_SECONDS -- COMMAND [ARG ...]
//
// Prints one JSON object: painted_s, changed_pixels (of the final picture against the empty
// screen), frames (distinct pictures seen), processes, pss_mib (sum of the proportional set size
// of the session's processes: shared pages counted once), cpu_s (user + system time of the
// session's processes alive at that moment).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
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

std::vector<int> session_processes(int session) {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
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
    if (sid == session && state != "Z") found.push_back(pid);
  }
  closedir(proc);
  return found;
}

double pss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4);
  return 0;
}

double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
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
  double painted = -1;
  for (const Frame& f : frames) {
    std::size_t off = 0;
    for (std::size_t i = 0; i < final_frame.size(); ++i) off += f.pixels[i] != final_frame[i];
    if (changed > 0 && static_cast<double>(off) <= 0.01 * static_cast<double>(changed)) {
      painted = f.at;
      break;
    }
  }

  while (since() < memory_at) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto processes = session_processes(child);
  double pss = 0, cpu = 0;
  for (int pid : processes) {
    pss += pss_kib(pid);
    cpu += cpu_seconds(pid);
  }
  // The whole session goes: the program and everything it started.
  for (int pid : processes) kill(pid, SIGTERM);
  for (int i = 0; i < 100 && !session_processes(child).empty(); ++i) {
    waitpid(child, nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  for (int pid : session_processes(child)) kill(pid, SIGKILL);
  waitpid(child, nullptr, 0);

  std::printf("{\"painted_s\": %.4f, \"changed_pixels\": %zu, \"screen_pixels\": %zu, \"frames\": %zu, "
              "\"processes\": %zu, \"pss_mib\": %.1f, \"cpu_s\": %.2f}\n",
              painted, changed, final_frame.size(), frames.size(), processes.size(), pss / 1024.0, cpu);
  XCloseDisplay(display);
  return 0;
}
