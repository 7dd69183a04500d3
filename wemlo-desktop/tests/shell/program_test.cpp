// The built wemlo-desktop executable as a user starts it, on the in-memory backend: what it writes
// on its standard streams.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <deskview/os/process.h>

namespace {

namespace fs = std::filesystem;
using deskview::os::Process;
using deskview::os::ProcessOptions;
using deskview::os::StdStream;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Folder {
 public:
  Folder() {
    std::random_device random;
    do root_ = fs::temp_directory_path() / ("wemlo-program-" + std::to_string(random()));
    while (!fs::create_directory(root_));
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

struct Launch {
  Process process;
  fs::path out, err;
};

// Two launches of the program; one becomes the running instance, the other hands over to it and
// ends with 0. Which one is which depends on who claims first; the instance is left running.
struct Instance {
  Launch launch;
  bool ok = false;
};

Launch start(const Folder& folder, const std::string& name, const std::string& trace) {
  ProcessOptions o;
  o.program = WEMLO_DESKTOP_EXE;
  o.environment = {{"DESKVIEW_BACKEND", "headless"},
                   {"DESKVIEW_HEADLESS_TRACE", trace},
                   {"XDG_RUNTIME_DIR", (folder.root() / "run").string()},
                   {"XDG_DATA_HOME", (folder.root() / "data").string()},
                   {"DESKVIEW_REGISTRY_DIR", (folder.root() / "registry").string()}};
  o.std_in = StdStream::null();
  Launch l;
  l.out = folder.root() / (name + ".out");
  l.err = folder.root() / (name + ".err");
  o.std_out = StdStream::to_file(l.out);
  o.std_err = StdStream::to_file(l.err);
  auto p = deskview::os::start_process(o);
  EXPECT_TRUE(p.has_value()) << p.error();
  if (p) l.process = std::move(*p);
  return l;
}

Instance running_instance(const Folder& folder, const std::string& trace) {
  Launch first = start(folder, "first", trace);
  Launch second = start(folder, "second", trace);
  // Whichever ends first is the later launch.
  for (int i = 0; i < 600; ++i) {
    if (auto s = second.process.try_wait()) {
      EXPECT_EQ(s->code, 0) << read_all(second.err);
      return {std::move(first), s->success()};
    }
    if (auto s = first.process.try_wait()) {
      EXPECT_EQ(s->code, 0) << read_all(first.err);
      return {std::move(second), s->success()};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "neither launch ended";
  (void)first.process.kill();
  (void)second.process.kill();
  return {};
}

bool eventually_holds(const fs::path& file, const std::string& text) {
  for (int i = 0; i < 400; ++i) {
    if (read_all(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A GUI program has no console: nothing of its own goes to standard output, and the backend's
// trace is there only when a test asks for it.
TEST(DesktopProgram, TellsWhatItDoesOnlyWhenTheTraceIsAskedFor) {
  {
    Folder folder;
    Instance instance = running_instance(folder, "");
    ASSERT_TRUE(instance.ok);
    (void)instance.launch.process.kill();
    instance.launch.process.wait();
    EXPECT_EQ(read_all(instance.launch.out), "");
    EXPECT_EQ(read_all(instance.launch.err).find("[deskview headless]"), std::string::npos)
        << read_all(instance.launch.err);
  }
  {
    Folder folder;
    Instance instance = running_instance(folder, "1");
    ASSERT_TRUE(instance.ok);
    const bool traced = eventually_holds(instance.launch.err, "[deskview headless] window main");
    (void)instance.launch.process.kill();
    instance.launch.process.wait();
    EXPECT_TRUE(traced) << read_all(instance.launch.err);
    EXPECT_EQ(read_all(instance.launch.out), "");
  }
}

}  // namespace
