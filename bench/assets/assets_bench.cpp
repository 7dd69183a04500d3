// Decodes the desktop table's largest assets together, and each of the large export's scripts of
// 100 KB, 1.5, 10 and 50 MB on its own, through lookup_asset, and the same streams with a one-shot
// decode into a buffer of the known size (BrotliDecoderDecompress: the library's limit on this
// CPU) and with Debian's `brotli -d`, one of each per round, and prints min / median / max of the
// throughput of each and of the ratios of time per decoded byte taken round by round (ours /
// peer; below 1 is faster). lookup_asset keeps its 4,096-byte pieces; the ratio to the one-shot
// decode shows what that costs. Before timing, every decoded asset is compared with its source
// file. `brotli -d` runs as one process per file; its start-up, measured on an empty stream, is
// taken off, so on small files its figure is noisy.
//
//   wemlo_assets_bench [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include "bench_large_assets.h"
#include "deskview/os/memory.h"
#include "wemlo_desktop_assets.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Sample {
  std::string path;
  std::span<const std::uint8_t> stream;
  std::size_t decoded = 0;
  fs::path file;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_row(const char* name, const std::vector<double>& v, const char* unit) {
  auto sorted = v;
  std::sort(sorted.begin(), sorted.end());
  std::printf("  %-30s %9.2f %9.2f %9.2f %s\n", name, sorted.front(), sorted[sorted.size() / 2], sorted.back(), unit);
}

// The library's one-shot decode of the whole stream into a buffer of the decoded size.
double run_one_shot(const std::vector<Sample>& samples, int repetitions) {
  const auto start = Clock::now();
  for (int r = 0; r < repetitions; ++r) {
    for (const Sample& s : samples) {
      std::vector<std::uint8_t> out(s.decoded);
      std::size_t size = out.size();
      if (BrotliDecoderDecompress(s.stream.size(), s.stream.data(), &size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
          size != s.decoded) {
        std::fprintf(stderr, "one-shot decode failed on %s\n", s.path.c_str());
        std::exit(1);
      }
      benchmark::DoNotOptimize(out);
    }
  }
  return seconds_since(start);
}

// One `brotli -d -c FILE` process (this brotli takes one file per process with -c).
double run_brotli(const fs::path& file) {
  std::string arg0 = "brotli", arg1 = "-d", arg2 = "-c", arg3 = file.string();
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "brotli", &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start brotli (apt-get install brotli)\n");
    std::exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "brotli -d failed on %s\n", file.c_str());
    std::exit(1);
  }
  return elapsed;
}

double run_ours(const deskview::EmbeddedAssets& assets, const std::vector<Sample>& samples, int repetitions) {
  const auto start = Clock::now();
  for (int r = 0; r < repetitions; ++r) {
    for (const Sample& s : samples) {
      auto bytes = deskview::lookup_asset(assets, s.path);
      benchmark::DoNotOptimize(bytes);
    }
  }
  return seconds_since(start);
}

// Checks every sample against its source file and writes its stream where `brotli -d` reads it.
std::vector<Sample> prepare(const char* name, const deskview::EmbeddedAssets& assets, std::vector<Sample> samples,
                            const fs::path& source, const fs::path& work) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    Sample& s = samples[i];
    const auto bytes = deskview::lookup_asset(assets, s.path);
    const fs::path file = source / s.path.substr(1);
    std::ifstream in(file, std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), {});
    if (!bytes || !fs::is_regular_file(file) || std::string(bytes->begin(), bytes->end()) != original) {
      std::fprintf(stderr, "%s: %s does not decode to its source file\n", name, s.path.c_str());
      std::exit(1);
    }
    s.decoded = bytes->size();
    s.file = work / (std::string(name) + "-" + std::to_string(i) + ".br");
    std::ofstream(s.file, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.stream.data()), static_cast<std::streamsize>(s.stream.size()));
  }
  return samples;
}

void measure(const std::string& name, const deskview::EmbeddedAssets& assets, const std::vector<Sample>& samples,
             int rounds, const fs::path& work) {
  std::size_t decoded = 0;
  for (const Sample& s : samples) decoded += s.decoded;
  // The peer's process start-up, measured on an empty stream, is taken off each of its runs.
  const fs::path empty = work / "empty.br";
  std::ofstream(empty, std::ios::binary).put('\x06');
  const int repetitions = static_cast<int>(std::clamp<std::size_t>(20'000'000 / std::max<std::size_t>(decoded, 1), 3, 500));

  std::vector<double> ours, shot, peer, to_shot, to_peer;
  run_ours(assets, samples, 1);  // warm-up
  run_one_shot(samples, 1);
  // A process decodes a few kilobytes in less time than its start-up varies by: no peer then.
  const bool with_peer = decoded >= 100'000;
  if (with_peer) {
    for (const Sample& s : samples) run_brotli(s.file);
  }
  const double mb = static_cast<double>(decoded) / 1e6;
  for (int round = 0; round < rounds; ++round) {
    const double a = run_ours(assets, samples, repetitions) / repetitions;
    const double o = run_one_shot(samples, repetitions) / repetitions;
    ours.push_back(mb / a);
    shot.push_back(mb / o);
    to_shot.push_back(a / o);
    if (!with_peer) continue;
    std::vector<double> startup;
    for (int i = 0; i < 5; ++i) startup.push_back(run_brotli(empty));
    const double base = median(startup);
    double b = 0;
    for (const Sample& s : samples) {
      std::vector<double> runs;
      for (int i = 0; i < 3; ++i) runs.push_back(run_brotli(s.file));
      b += std::max(0.0, median(runs) - base);
    }
    peer.push_back(b > 0 ? mb / b : 0);
    to_peer.push_back(b > 0 ? a / b : 0);
  }
  std::printf("%s: %zu asset(s) (checked against their source files), %.3f MB decoded per pass, "
              "%d passes per round, %d rounds\n", name.c_str(), samples.size(), mb, repetitions, rounds);
  std::printf("  %-30s %9s %9s %9s\n", "", "min", "median", "max");
  print_row("lookup_asset", ours, "MB/s");
  print_row("one-shot decode (library)", shot, "MB/s");
  print_row("ratio lookup / one-shot", to_shot, "(time per byte)");
  if (!with_peer) {
    std::printf("  brotli -d: files too small to time against a process start-up; no ratio\n");
    return;
  }
  print_row("brotli -d (start-up taken off)", peer, "MB/s");
  print_row("ratio lookup / brotli -d", to_peer, "(time per byte)");
}

// The table's eight largest assets together.
void compare_largest(const char* name, const deskview::EmbeddedAssets& assets, const fs::path& source, int rounds,
                     const fs::path& work) {
  std::vector<Sample> samples;
  for (const deskview::AssetEntry& e : deskview::list_assets(assets)) {
    samples.push_back({std::string(e.path), e.stream, 0, {}});
  }
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.stream.size() > b.stream.size(); });
  samples.resize(std::min<std::size_t>(samples.size(), 8));
  measure(name, assets, prepare(name, assets, std::move(samples), source, work), rounds, work);
}

// One asset on its own, for each size the packaged-content benchmark fetches.
void compare_each(const char* name, const deskview::EmbeddedAssets& assets, const fs::path& source,
                  const std::vector<std::string>& paths, int rounds, const fs::path& work) {
  for (const std::string& path : paths) {
    std::vector<Sample> samples;
    for (const deskview::AssetEntry& e : deskview::list_assets(assets)) {
      if (e.path == path) samples.push_back({std::string(e.path), e.stream, 0, {}});
    }
    if (samples.empty()) {
      std::fprintf(stderr, "%s: no asset %s\n", name, path.c_str());
      std::exit(1);
    }
    measure(std::string(name) + " " + path, assets, prepare(name, assets, std::move(samples), source, work), rounds,
            work);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the programs do at start (AppBuilder::build), so that decoding meets the allocator they run with.
  deskview::os::reuse_large_allocations();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path work = fs::temp_directory_path() / ("wemlo-assets-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  compare_largest("desktop table", wemlo_desktop_assets(), fs::path(WEMLO_SOURCE_DIR) / "connected-web", rounds, work);
  compare_each("large export", bench_large_assets(), LARGE_EXPORT_DIR,
               {"/assets/size-100k.js", "/assets/vendor-large.js", "/assets/size-10m.js", "/assets/size-50m.js"},
               rounds, work);
  fs::remove_all(work);
  return 0;
}
