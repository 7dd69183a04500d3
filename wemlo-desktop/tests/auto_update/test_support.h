// Real peers for the updater's tests: temporary folders, minisign key pairs and signatures, a
// CA and server certificate made with openssl, and a local HTTPS server in a child process.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "deskview/os/process.h"
#include "update_site.h"
#include "updater.h"

namespace wemlo::desktop::test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), std::streamsize(text.size()));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "wemlo-update-test-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct RunResult {
  int code = -1;
  std::string out;
};

// Runs a program to its end; standard output and error are captured together.
inline RunResult run(const std::vector<std::string>& argv, const fs::path& scratch) {
  deskview::os::ProcessOptions o;
  o.program = argv.at(0);
  o.arguments.assign(argv.begin() + 1, argv.end());
  fs::path out = scratch / ("run-" + std::to_string(std::random_device{}()) + ".out");
  o.std_out = deskview::os::StdStream::to_file(out);
  o.std_err = deskview::os::StdStream::append_to(out);
  o.std_in = deskview::os::StdStream::null();
  auto p = deskview::os::start_process(o);
  if (!p) return {-1, p.error().message};
  RunResult r;
  r.code = p->wait().code;
  r.out = read_text(out);
  fs::remove(out);
  return r;
}

inline std::string base64_of_file(const fs::path& p, const fs::path& scratch) {
  auto r = run({"/usr/bin/base64", "-w0", p.string()}, scratch);
  EXPECT_EQ(r.code, 0) << r.out;
  return r.out;
}

struct KeyPair {
  fs::path pub, key;
  std::string pub_base64;  // as the settings carry it
};

inline KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  auto r = run({"/usr/bin/minisign", "-G", "-f", "-W", "-p", k.pub.string(), "-s", k.key.string()}, dir);
  EXPECT_EQ(r.code, 0) << r.out;
  k.pub_base64 = base64_of_file(k.pub, dir);
  return k;
}

// Signs `file` with minisign; answers the Base64 of the signature file, as release records carry it.
inline std::string sign(const KeyPair& k, const fs::path& file, const std::string& trusted_comment,
                        bool legacy = false) {
  fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", k.key.string(), "-m", file.string(),
                                   "-x", sig.string(), "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  auto r = run(argv, file.parent_path());
  EXPECT_EQ(r.code, 0) << r.out;
  return base64_of_file(sig, file.parent_path());
}

inline std::string config_text_for(const KeyPair& k) {
  return "{\r\n  \"enabled\": true,\r\n  \"publicKey\": \"" + k.pub_base64 + "\",\r\n  \"endpoint\": \"" +
         std::string(UPDATE_MANIFEST_URL) + "\"\r\n}\r\n";
}

// A CA and a certificate for the update site's host, made once per test program in a folder of
// its own. The CAs' private keys are deleted as soon as the certificate is signed, and the folder
// goes when the program ends, whether its tests passed or not; one left by a program that was
// killed is removed by the next program that makes its own.
struct TlsFiles {
  fs::path dir, ca, cert, key;
  fs::path other_ca;  // a CA that issued nothing the server holds
  TlsFiles() = default;
  TlsFiles(TlsFiles&& other) noexcept
      : dir(std::exchange(other.dir, {})), ca(other.ca), cert(other.cert), key(other.key), other_ca(other.other_ca) {}
  TlsFiles& operator=(TlsFiles&&) = delete;
  ~TlsFiles() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

inline constexpr std::string_view tls_folder_prefix = "wemlo-update-tls-";

// Folders named prefix, process id, "-", random part, of this user's programs that have ended.
inline void remove_tls_folders_of_ended_programs() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(tls_folder_prefix)) continue;
    const std::string rest = name.substr(tls_folder_prefix.size());
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos ||
        rest.find_first_not_of("0123456789") != dash)
      continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    if (::kill(owner, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
  }
}

inline const TlsFiles& tls_files() {
  static const TlsFiles files = [] {
    remove_tls_folders_of_ended_programs();
    TlsFiles f;
    std::string templ =
        (fs::temp_directory_path() / (std::string(tls_folder_prefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return f;
    }
    f.dir = templ;
    f.ca = f.dir / "ca.pem";
    f.cert = f.dir / "server.pem";
    f.key = f.dir / "server.key";
    f.other_ca = f.dir / "other-ca.pem";
    auto ca_key = f.dir / "ca.key", other_ca_key = f.dir / "other-ca.key", csr = f.dir / "server.csr",
         ext = f.dir / "ext.cnf";
    std::string host(UPDATE_SITE_HOST);
    write_text(ext, "subjectAltName=DNS:" + host + "\nbasicConstraints=CA:FALSE\n");
    const std::string ssl = "/usr/bin/openssl";
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {ssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", ca_key.string(), "-out", f.ca.string(), "-days", "2", "-subj", "/CN=Wemlo test CA"},
             {ssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", other_ca_key.string(), "-out", f.other_ca.string(), "-days", "2", "-subj",
              "/CN=Unrelated CA"},
             {ssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              f.key.string(), "-out", csr.string(), "-subj", "/CN=" + host},
             {ssl, "x509", "-req", "-in", csr.string(), "-CA", f.ca.string(), "-CAkey", ca_key.string(),
              "-CAcreateserial", "-out", f.cert.string(), "-days", "2", "-extfile", ext.string()}}) {
      auto r = run(argv, f.dir);
      if (r.code != 0) ADD_FAILURE() << "openssl failed: " << r.out;
    }
    // Only the server's own key is needed from here on.
    for (const fs::path& spent : {ca_key, other_ca_key, csr, ext, f.dir / "ca.srl"}) fs::remove(spent);
    return f;
  }();
  return files;
}

inline fs::path source_file(std::string_view name) {
  return fs::path(WEMLO_SOURCE_DIR) / "wemlo-desktop/tests/auto_update" / name;
}

// Waits for a child to write its port number into `file`.
inline int wait_for_port(const fs::path& file, deskview::os::Process& child) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(file)) return std::stoi(read_text(file));
    if (child.try_wait()) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

inline int free_loopback_port() {
  // A port that was free a moment ago: bind to 0, read it, close.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The update site on loopback: python's HTTPS server answering from a routes file.
class UpdateSite {
 public:
  explicit UpdateSite(const fs::path& dir) : dir_(dir) {
    routes_ = dir / "routes.json";
    log_ = dir / "requests.log";
    set_routes(nlohmann::json::object());
    write_text(log_, "");
    const auto& tls = tls_files();
    deskview::os::ProcessOptions o;
    o.program = "/usr/bin/env";
    o.arguments = {"python3", source_file("update_server.py").string(), "--cert", tls.cert.string(), "--key",
                   tls.key.string(), "--routes", routes_.string(), "--log", log_.string(), "--port-file",
                   (dir / "port").string()};
    o.std_in = deskview::os::StdStream::null();
    auto p = deskview::os::start_process(o);
    EXPECT_TRUE(p) << p.error().message;
    if (p) child_ = std::move(*p);
    port_ = wait_for_port(dir / "port", child_);
    EXPECT_GT(port_, 0);
    seams_.network.ca_file = tls.ca.string();
    seams_.network.connect_to = {std::string(UPDATE_SITE_HOST) + ":443:127.0.0.1:" + std::to_string(port_)};
  }
  ~UpdateSite() {
    (void)child_.kill();
    child_.wait();
  }

  void set_routes(const nlohmann::json& routes) {
    write_text(dir_ / "routes.tmp", routes.dump());
    fs::rename(dir_ / "routes.tmp", routes_);
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_text(log_));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  int port() const { return port_; }
  UpdateTestSeams& seams() { return seams_; }

 private:
  fs::path dir_, routes_, log_;
  deskview::os::Process child_;
  int port_ = -1;
  UpdateTestSeams seams_;
};

// Sets or clears environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline ScopedEnv no_proxies() {
  return ScopedEnv{{"HTTPS_PROXY", nullptr}, {"https_proxy", nullptr}, {"ALL_PROXY", nullptr},
                   {"all_proxy", nullptr},   {"NO_PROXY", nullptr},    {"no_proxy", nullptr},
                   {"HTTP_PROXY", nullptr},  {"http_proxy", nullptr}};
}

}  // namespace wemlo::desktop::test
