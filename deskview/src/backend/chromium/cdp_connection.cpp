/*
 * Runs the browser engine as a child process and speaks the binary DevTools protocol with it over
 * two pipes. launch spawns it and starts two threads: a writer that drains a queue of enveloped
 * commands into one pipe, and a reader that splits the other pipe into messages through
 * EngineStream. The reader routes each answer to the callback registered under its id and each
 * event to event_handler_. mutex_ guards the queue, the pending callbacks and the state flags
 * shared by the threads and callers. close stops the child, joins the threads and fails whatever
 * is still pending.
 */
#include "cdp_connection.h"

#include "cdp_cbor.h"
#include "deskview/page_call.h"
#include "engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

extern char** environ;

namespace deskview::chromium {

namespace {

// Moves a descriptor above the range the child uses (0..4), so that the dup2 of the spawn never
// meets a source that already sits on its target and keeps its close-on-exec flag.
int lift(int fd) {
  // F_DUPFD_CLOEXEC gives the lowest free descriptor from 10 up. The original is closed either
  // way, so a failure leaves -1.
  int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return lifted;
}

// DESKVIEW_CDP_TRACE=1 writes every message (shortened) to standard error, for debugging.
bool trace() {
  // The environment is read on the first call only.
  static const bool on = [] {
    const char* v = std::getenv("DESKVIEW_CDP_TRACE");
    return v && *v && std::string(v) != "0";
  }();
  return on;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

CdpConnection::~CdpConnection() { close(std::chrono::milliseconds(0)); }

bool CdpConnection::alive() const {
  std::lock_guard lock(mutex_);
  return pid_ > 0 && !broken_ && !exited_;
}

namespace {

// The engine finds its own helpers beside it and no other program: a page can never reach one
// through the engine (xdg-open, xdg-email for a mailto: link), whatever slips past the filters.
//
// A TMPDIR naming no folder is left out: the engine refuses to start in it, and takes the
// system's own temporary folder without it.
std::vector<std::string> engine_environment(const std::filesystem::path& executable,
                                            const std::optional<std::filesystem::path>& helpers = std::nullopt) {
  std::vector<std::string> env;
  std::error_code ec;
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR counts as usable and is passed on as it is.
  const bool tmp_usable = !tmp || !*tmp || std::filesystem::is_directory(tmp, ec);
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "PATH=", 5) == 0) continue;
    if (!tmp_usable && std::strncmp(*e, "TMPDIR=", 7) == 0) continue;
    env.emplace_back(*e);
  }
  // Example: helpers /opt/helpers and an engine at /opt/engine/bin/engine give
  // PATH=/opt/helpers:/opt/engine/bin; the caller's own PATH is never passed on.
  env.push_back("PATH=" + (helpers ? helpers->string() + ":" : std::string()) + executable.parent_path().string());
  return env;
}

}  // namespace

// The child gets the read end of commands and the write end of events, and the parent keeps the
// other two. The parent closes the child's ends after the spawn whether or not it succeeded.
Result<void> CdpConnection::launch(const LaunchSpec& spec) {
  int commands[2], events[2];
  if (pipe2(commands, O_CLOEXEC) != 0) return make_error(errno_text("pipe"));
  if (pipe2(events, O_CLOEXEC) != 0) {
    ::close(commands[0]);
    ::close(commands[1]);
    return make_error(errno_text("pipe"));
  }
  for (int* fd : {&commands[0], &commands[1], &events[0], &events[1]}) *fd = lift(*fd);

  std::vector<std::string> args;
  args.push_back(spec.executable.string());
  // The pipe speaks the protocol's binary form (see cdp_cbor.h).
  args.push_back("--remote-debugging-pipe=cbor");
  args.insert(args.end(), spec.arguments.begin(), spec.arguments.end());
  auto child = spawn_engine(spec.executable, args, engine_environment(spec.executable, spec.helpers), spec.log, commands[0], events[1]);
  ::close(commands[0]);
  ::close(events[1]);
  if (!child) {
    ::close(commands[1]);
    ::close(events[0]);
    return make_error("cannot start " + spec.executable.string() + ": " + child.error().message);
  }
  pid_t pid = *child;
  pid_ = pid;
  to_child_ = commands[1];
  from_child_ = events[0];
  // The threads start last, once pid_ and the descriptors they use are in place.
  reader_ = std::thread([this] { reader_loop(); });
  writer_ = std::thread([this] { writer_loop(); });
  return {};
}

// Only the map's members after the id and its stop byte are written here; enqueue adds the
// envelope, the map's opening and the id, which it assigns. Params that are not an object go as an
// empty object.
void CdpConnection::send(const std::string& method, json params, const std::string& session, Callback done) {
  std::string rest;
  cbor::append_text(rest, "method");
  cbor::append_text(rest, method);
  if (!session.empty()) {
    cbor::append_text(rest, "sessionId");
    cbor::append_text(rest, session);
  }
  cbor::append_text(rest, "params");
  cbor::append_value(rest, params.is_object() ? params : json::object());
  cbor::close_container(rest);
  if (trace()) std::fprintf(stderr, "[cdp %d >] %s %.300s\n", pid_, method.c_str(), params.dump().c_str());
  enqueue({std::move(rest), {}, {}}, std::move(done));
}

// The caller's head, body and tail together stand where send's rest would, as the members after
// the id and the stop byte; nothing here checks them.
void CdpConnection::send_prebuilt(PrebuiltCommand command, Callback done) {
  if (trace())
    std::fprintf(stderr, "[cdp %d >] (%zu bytes written by the caller)\n", pid_,
                 command.head.size() + command.body.size() + command.tail.size());
  enqueue(std::move(command), std::move(done));
}

// Ids rise by one and are assigned under mutex_, so the queue holds them in order. A command
// without a callback gets an id but no pending entry, so its answer is ignored. When the
// connection is broken, stopping or never launched, the callback fails at once, outside the lock.
void CdpConnection::enqueue(PrebuiltCommand rest, Callback done) {
  std::unique_lock lock(mutex_);
  if (broken_ || stopping_ || pid_ <= 0) {
    lock.unlock();
    if (done) done(make_error("the browser is gone"));
    return;
  }
  long id = next_id_++;
  if (done) pending_.emplace(id, std::move(done));
  // The envelope and the map's first member, the id; the rest follows as the caller wrote it.
  std::string head;
  const auto opened = cbor::open_envelope(head);
  cbor::open_map(head);
  cbor::append_text(head, "id");
  cbor::append_int(head, id);
  // following counts the caller's pieces, which the writer sends after head without them being
  // copied into it.
  cbor::close_envelope(head, opened, rest.head.size() + rest.body.size() + rest.tail.size());
  outgoing_.push_back({std::move(head), std::move(rest)});
  writer_wake_.notify_one();
}

Result<json> CdpConnection::call(const std::string& method, json params, const std::string& session,
                                 std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<Result<json>>>();
  auto future = promise->get_future();
  // The promise is shared with the callback, so an answer arriving after the limit still has a
  // promise to fill, and that late answer is discarded.
  send(method, std::move(params), session, [promise](Result<json> answer) { promise->set_value(std::move(answer)); });
  if (future.wait_for(limit) != std::future_status::ready)
    return make_error(method + ": the browser did not answer in time");
  return future.get();
}

// Each message is written as up to four pieces with writev, and a partial write resumes where it
// stopped. Example: with pieces of 12, 30, 5000 and 1 bytes and 2000 written, the first two are
// skipped and the body starts at its byte 1958.
void CdpConnection::writer_loop() {
  // A browser that died must not kill us with SIGPIPE: the write then fails with EPIPE instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  for (;;) {
    Outgoing message;
    {
      std::unique_lock lock(mutex_);
      writer_wake_.wait(lock, [&] { return stopping_ || !outgoing_.empty(); });
      // Returns only when stopping and the queue is empty, so queued commands are drained first.
      if (outgoing_.empty()) return;
      message = std::move(outgoing_.front());
      outgoing_.pop_front();
    }
    const std::pair<const void*, std::size_t> pieces[] = {
        {message.id.data(), message.id.size()},
        {message.rest.head.data(), message.rest.head.size()},
        {message.rest.body.data(), message.rest.body.size()},
        {message.rest.tail.data(), message.rest.tail.size()},
    };
    std::size_t done = 0, total = 0;
    for (const auto& [data, size] : pieces) total += size;
    while (done < total) {
      iovec parts[4];
      int count = 0;
      std::size_t start = 0;
      for (const auto& [data, size] : pieces) {
        if (done < start + size) {
          const std::size_t skip = done > start ? done - start : 0;
          parts[count++] = {const_cast<char*>(static_cast<const char*>(data)) + skip, size - skip};
        }
        start += size;
      }
      ssize_t n = ::writev(to_child_, parts, count);
      if (n < 0 && errno == EINTR) continue;
      // A failed or zero write marks the connection broken and drops the queue; pending callbacks
      // are failed later by reader_loop or close.
      if (n <= 0) {
        std::lock_guard lock(mutex_);
        broken_ = true;
        outgoing_.clear();
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
}

namespace {

// The type test comes as a member-function pointer such as &json::is_string; nullptr when the
// member is missing or fails it, and for a non-object.
const json* typed_member(const json& object, std::string_view key, bool (json::*is)() const noexcept) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && ((*it).*is)() ? &*it : nullptr;
}

}  // namespace

// Each accessor answers a default (empty text, nullopt, false, or an empty object or array) when
// the member is missing or of another type.
std::string text_member(const json& object, std::string_view key) {
  const json* member = typed_member(object, key, &json::is_string);
  return member ? member->get<std::string>() : std::string();
}

std::optional<long> integer_member(const json& object, std::string_view key) {
  const json* member = typed_member(object, key, &json::is_number_integer);
  return member ? std::optional<long>(member->get<long>()) : std::nullopt;
}

bool flag_member(const json& object, std::string_view key) {
  const json* member = typed_member(object, key, &json::is_boolean);
  return member && member->get<bool>();
}

// The empty defaults are statics, so the returned references stay valid after the call.
const json& object_member(const json& object, std::string_view key) {
  static const json empty = json::object();
  const json* member = typed_member(object, key, &json::is_object);
  return member ? *member : empty;
}

const json& array_member(const json& object, std::string_view key) {
  static const json empty = json::array();
  const json* member = typed_member(object, key, &json::is_array);
  return member ? *member : empty;
}

// An id makes it an answer: an error's message becomes the failure, a missing result an empty
// object, and a non-object result a failure. Without an id it is an event needing a text method.
// Present params must be an object and a present sessionId a text, or nothing is returned.
std::optional<EngineMessage> read_engine_message(const json& message) {
  if (!message.is_object()) return std::nullopt;
  if (auto id = message.find("id"); id != message.end()) {
    if (!id->is_number_integer()) return std::nullopt;
    EngineAnswer answer;
    answer.id = id->get<long>();
    if (auto error = message.find("error"); error != message.end()) {
      auto text = error->is_object() ? error->find("message") : error->end();
      answer.answer = make_error(error->is_object() && text != error->end() && text->is_string()
                                     ? text->get<std::string>()
                                     : std::string("protocol error"));
    } else if (auto result = message.find("result"); result == message.end()) {
      answer.answer = json::object();
    } else if (result->is_object()) {
      answer.answer = *result;
    } else {
      answer.answer = make_error("the browser's answer is malformed");
    }
    return answer;
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return std::nullopt;
  EngineEvent event;
  event.method = method->get<std::string>();
  if (auto params = message.find("params"); params != message.end()) {
    if (!params->is_object()) return std::nullopt;
    event.params = *params;
  } else {
    event.params = json::object();
  }
  if (auto session = message.find("sessionId"); session != message.end()) {
    if (!session->is_string()) return std::nullopt;
    event.session = session->get<std::string>();
  }
  return event;
}

// Hands each message found to take. A message announced above kWholeMessageBytes goes through a
// MessageSkimmer instead of being buffered, and an unfinished skim takes the next bytes first.
// Answers false only when the bytes at a message boundary are no envelope.
bool EngineStream::feed(std::string_view bytes, const std::function<void(EngineMessage)>& take) {
  if (skim_) {
    bytes.remove_prefix(skim_->take(bytes));
    if (!skim_->done()) return true;
    finish_skim(take);
  }
  buffer_.append(bytes);
  std::size_t start = 0;
  bool in_step = true;
  for (;;) {
    const auto rest = std::string_view(buffer_).substr(start);
    const auto announced = cbor::announced_length(rest);
    if (!announced) {
      in_step = false;
      break;
    }
    if (*announced > kWholeMessageBytes) {
      // A text over kMaxPageCallBytes + 1 bytes is shortened but still reads as longer than
      // kMaxPageCallBytes.
      skim_.emplace(*announced, kWholeMessageBytes, kMaxPageCallBytes + 1);
      // The skimmer takes at most the message's own bytes, so start lands on the next message
      // whether or not the skim is done.
      start += skim_->take(rest);
      if (!skim_->done()) break;
      finish_skim(take);
      continue;
    }
    // 0 means even the header is incomplete; either way the bytes wait in buffer_ for the next
    // read.
    if (*announced == 0 || *announced > rest.size()) break;
    auto decoded = cbor::decode(rest.substr(0, *announced));
    start += *announced;
    // A message that does not decode, or is neither an answer nor an event, is skipped; its length
    // was known, so the stream stays in step.
    if (!decoded) continue;
    if (auto message = read_engine_message(*decoded)) take(std::move(*message));
  }
  buffer_.erase(0, start);
  // The room a long message needed is given back once it is read.
  if (buffer_.capacity() > (std::size_t{1} << 20) && buffer_.size() < buffer_.capacity() / 4) buffer_.shrink_to_fit();
  return in_step;
}

// An answer that lost any text or binary field becomes an error naming its size, so no caller gets
// a shortened result. An event with a shortened text is delivered, but one with a field left out
// is dropped with a note. An unreadable message is dropped with a note on standard error.
void EngineStream::finish_skim(const std::function<void(EngineMessage)>& take) {
  const std::size_t total = skim_->total();
  const bool cut = skim_->cut(), left_out = skim_->left_out();
  auto kept = std::move(*skim_).result();
  skim_.reset();
  std::optional<EngineMessage> message;
  if (kept)
    if (auto decoded = cbor::decode(*kept)) message = read_engine_message(*decoded);
  if (!message) {
    std::fprintf(stderr, "deskview: an engine message of %zu bytes could not be read and was dropped\n", total);
    return;
  }
  if (auto* answer = std::get_if<EngineAnswer>(&*message)) {
    if (cut || left_out) answer->answer = make_error("the browser's answer of " + std::to_string(total) + " bytes is too large");
  } else if (left_out) {
    std::fprintf(stderr, "deskview: an engine event of %zu bytes (%s) was too large and was dropped\n", total,
                 std::get<EngineEvent>(*message).method.c_str());
    return;
  }
  take(std::move(*message));
}

void CdpConnection::reader_loop() {
  EngineStream stream;
  char chunk[65536];
  // The callback is taken out of pending_ under the lock and run after it is released, so it may
  // send further commands. An answer whose id has no entry is ignored.
  auto take = [this](EngineMessage message) {
    if (auto* answer = std::get_if<EngineAnswer>(&message)) {
      if (trace()) std::fprintf(stderr, "[cdp %d <] answer %ld\n", pid_, answer->id);
      Callback done;
      {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(answer->id);
        if (it == pending_.end()) return;
        done = std::move(it->second);
        pending_.erase(it);
      }
      done(std::move(answer->answer));
      return;
    }
    auto& event = std::get<EngineEvent>(message);
    if (trace()) std::fprintf(stderr, "[cdp %d <] %s %.300s\n", pid_, event.method.c_str(), event.params.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    if (event_handler_) event_handler_(event.method, event.params, event.session);
  };
  for (;;) {
    // Polled with a short limit: a helper process that still holds the pipe open must not keep
    // this thread (and the close() that joins it) waiting once we are stopping.
    pollfd p{from_child_, POLLIN, 0};
    int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      continue;
    }
    ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error means the engine's side of the pipe is gone.
    if (n <= 0) break;
    // Out of step with the engine: nothing after this can be read.
    if (!stream.feed(std::string_view(chunk, static_cast<std::size_t>(n)), take)) break;
  }
  {
    // Whatever ended the loop, the connection is marked broken and the writer is woken to stop.
    // Then every pending callback fails and closed_handler_ runs, on this thread.
    std::lock_guard lock(mutex_);
    broken_ = true;
    outgoing_.clear();
    writer_wake_.notify_all();
  }
  fail_pending("the browser is gone");
  if (closed_handler_) closed_handler_();
}

// The callbacks run after the map is swapped out, with mutex_ released.
void CdpConnection::fail_pending(const std::string& why) {
  std::map<long, Callback> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
  }
  for (auto& [id, done] : pending) done(make_error(why));
}

// With a positive grace, asks the browser to close and polls waitpid every 10 ms until it exits or
// grace runs out; with zero, as from the destructor, the group is killed after one check. pid_
// becomes -1 at the end, so a second call returns at once.
void CdpConnection::close(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (grace.count() > 0 && alive()) send("Browser.close");
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  bool reaped = false;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // ECHILD: there is no such child left to wait for.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Helpers of the browser may outlive it for a moment; they go with the group.
  ::kill(-pid_, SIGKILL);
  if (!reaped) waitpid(pid_, &status, 0);
  {
    std::lock_guard lock(mutex_);
    exited_ = true;
    stopping_ = true;
    writer_wake_.notify_all();
  }
  // The writer is joined before to_child_ is closed, so it does not write to a closed descriptor.
  if (writer_.joinable()) writer_.join();
  if (to_child_ >= 0) ::close(to_child_);
  to_child_ = -1;
  if (reader_.joinable()) {
    // close may run on the reader thread itself, from a callback or closed_handler_; a thread
    // cannot join itself, so it is detached then.
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
  if (from_child_ >= 0) ::close(from_child_);
  from_child_ = -1;
  fail_pending("the browser is gone");
  pid_ = -1;
}

}  // namespace deskview::chromium
