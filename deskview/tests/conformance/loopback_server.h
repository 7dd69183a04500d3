#pragma once
// A plain HTTP server on 127.0.0.1 that answers every GET with a small page and logs the path of
// every request it receives: what a test shows never left the engine is absent from its log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace conformance {

inline std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Each connection is read until its request is whole, however long the engine takes to send
  // it: the engine opens connections ahead of its requests, and on a busy machine writes into
  // them seconds later. A connection is answered only once it has asked something.
  void serve() {
    std::vector<pollfd> watched{{listener_, POLLIN, 0}};
    std::vector<std::string> heads{std::string()};
    while (!stop_) {
      if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
      if (watched[0].revents & POLLIN) {
        if (int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); client >= 0) {
          watched.push_back({client, POLLIN, 0});
          heads.emplace_back();
        }
      }
      for (std::size_t i = 1; i < watched.size();) {
        bool done = false;
        if (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buffer[4096];
          const ssize_t n = ::read(watched[i].fd, buffer, sizeof buffer);
          if (n <= 0) {
            done = true;
          } else {
            heads[i].append(buffer, static_cast<std::size_t>(n));
            if (heads[i].find("\r\n\r\n") != std::string::npos) {
              answer(watched[i].fd, heads[i]);
              done = true;
            }
          }
        }
        if (done) {
          ::close(watched[i].fd);
          watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
          heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
    for (std::size_t i = 1; i < watched.size(); ++i) ::close(watched[i].fd);
  }

  void answer(int client, const std::string& head) {
    auto first = head.substr(0, head.find("\r\n"));
    auto start = first.find(' '), end = first.rfind(' ');
    if (start == std::string::npos || end <= start) return;
    const std::string path = first.substr(start + 1, end - start - 1);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(path);
    }
    // The page names its icon in itself: an engine that shows it asks the server for nothing
    // else (no /favicon.ico), so the log holds only what was navigated to.
    // A page asked for with ?top=<address> sends the top document there as it loads, as a
    // frame of another site may; one asked for with ?frame=<address> (any number of them)
    // shows each address in a frame.
    const std::string body =
        "<!doctype html><title>loopback</title><link rel=icon href=\"data:,\">"
        "<script>const asked = new URLSearchParams(location.search); const to = asked.get('top'); if (to) top.location = to;"
        " for (const f of asked.getAll('frame')) { const e = document.createElement('iframe'); e.src = f;"
        " document.documentElement.append(e); }</script>";
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
    // A path asked for with ?redirect=<address> is answered with a redirect there.
    if (auto at = path.find("?redirect="); at != std::string::npos)
      answer = "HTTP/1.1 302 Found\r\nLocation: " + percent_decoded(path.substr(at + 10)) +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(client, answer.data(), answer.size());
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace conformance
