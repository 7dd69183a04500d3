#pragma once
// One browser process and its DevTools pipe: commands go out on the child's fd 3, answers and
// events come back on its fd 4, each message in the protocol's binary form (cdp_cbor.h). Callers
// see JSON values either way.
//
// A writer thread owns the outgoing pipe so that no caller ever blocks on a full pipe, and a
// reader thread owns the incoming one. Answers complete their command's callback on the reader
// thread; events go to the event handler on the reader thread too. Neither handler may wait for
// another answer: they only send.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp_cbor.h"
#include "deskview/error.h"
#include "fulfil_message.h"

namespace deskview::chromium {

using json = nlohmann::json;

// What the engine sent, once read: the answer to a command, or an event. The engine is trusted
// less than this program, so nothing is taken on trust: a member of the wrong type never throws,
// and a message that is neither form is no message at all.
struct EngineAnswer {
  long id = 0;
  Result<json> answer;  // the result object, or the protocol's error message
};
struct EngineEvent {
  std::string method;
  json params;          // always an object
  std::string session;  // empty for the browser's own events
};
using EngineMessage = std::variant<EngineAnswer, EngineEvent>;

// One decoded message as an answer or an event; nullopt for anything else. An answer whose error
// or result is of the wrong shape still answers its command (with an error), so that nobody
// waits for an answer that already came.
std::optional<EngineMessage> read_engine_message(const json& message);

// The bytes of the pipe from the engine as messages: takes what one read gave, in whatever
// pieces it came, and hands every complete message to `take`. A message that does not decode,
// or is neither an answer nor an event, is dropped; false once the bytes are no message
// envelope at all, when nothing after them can be read.
//
// What is held stays bounded whatever the engine sends, as a page can make it send anything
// (a call of its own through the engine's binding, of any length). A message of up to
// kWholeMessageBytes is read whole. A longer one is skimmed as it streams (cbor::MessageSkimmer):
// its texts keep only what shows them longer than anything a page may send (a page's call then
// reads as the oversized call it is, and is answered so), and its binary fields as long as the
// message fits kWholeMessageBytes. An answer that lost any of its content answers its command
// with an error; an event that lost a binary field is dropped, with one line on standard error.
class EngineStream {
 public:
  static constexpr std::size_t kWholeMessageBytes = std::size_t{32} << 20;
  bool feed(std::string_view bytes, const std::function<void(EngineMessage)>& take);
  // The bytes of unfinished messages held now.
  std::size_t held() const { return buffer_.size() + (skim_ ? skim_->held() : 0); }

 private:
  void finish_skim(const std::function<void(EngineMessage)>& take);

  std::string buffer_;
  std::optional<cbor::MessageSkimmer> skim_;
};

// Members of what the engine sent, read as the type they must have: a member that is missing, or
// of another type, answers nothing (the empty text, false, an empty object or array), as does an
// `object` that is no object.
std::string text_member(const json& object, std::string_view key);
std::optional<long> integer_member(const json& object, std::string_view key);
bool flag_member(const json& object, std::string_view key);
const json& object_member(const json& object, std::string_view key);
const json& array_member(const json& object, std::string_view key);

struct LaunchSpec {
  std::filesystem::path executable;
  // The pipe's own argument is added by launch().
  std::vector<std::string> arguments;
  std::optional<std::filesystem::path> log;
  // A folder of programs the engine finds before those beside it.
  std::optional<std::filesystem::path> helpers;
};

class CdpConnection {
 public:
  // Answer of one command: the result object, or the protocol's error message.
  using Callback = std::function<void(Result<json>)>;
  using EventHandler = std::function<void(const std::string& method, const json& params, const std::string& session)>;
  using ClosedHandler = std::function<void()>;

  CdpConnection() = default;
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  // Handlers must be set before launch.
  void on_event(EventHandler handler) { event_handler_ = std::move(handler); }
  void on_closed(ClosedHandler handler) { closed_handler_ = std::move(handler); }

  Result<void> launch(const LaunchSpec& spec);
  int pid() const { return pid_; }
  bool alive() const;

  // Sends without waiting; `done` (optional) runs on the reader thread with the answer, or with
  // an error when the browser goes away first.
  void send(const std::string& method, json params = json::object(), const std::string& session = {},
            Callback done = {});
  // Sends a command the caller wrote in the binary form: the members of its map after the id,
  // and the map's end (see fulfil_message.h). The bytes go to the pipe as they are, the
  // command's body straight from its own buffer.
  void send_prebuilt(PrebuiltCommand command, Callback done = {});
  // Sends and waits for the answer, at most `limit`. Never call from the reader thread.
  Result<json> call(const std::string& method, json params, const std::string& session,
                    std::chrono::milliseconds limit);

  // Asks the browser to close, waits up to `grace`, then kills the process group. Joins threads.
  void close(std::chrono::milliseconds grace);

 private:
  void reader_loop();
  void writer_loop();
  void fail_pending(const std::string& why);
  void enqueue(PrebuiltCommand rest, Callback done);

  EventHandler event_handler_;
  ClosedHandler closed_handler_;
  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable writer_wake_;
  // A message goes out as its id prefix and the rest, written together.
  struct Outgoing {
    std::string id;
    PrebuiltCommand rest;
  };
  std::deque<Outgoing> outgoing_;
  bool stopping_ = false;
  bool broken_ = false;
  long next_id_ = 1;
  std::map<long, Callback> pending_;
  std::thread reader_;
  std::thread writer_;
  std::once_flag reaped_;
  bool exited_ = false;
};

}  // namespace deskview::chromium
