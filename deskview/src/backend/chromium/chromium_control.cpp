// The handle a test or tool keeps on the backend (ChromiumControl): the trays and menus the
// program made, clicks played where no tray exists, and the window's page evaluated, captured
// and counted.
#include <cstdint>

#include "chromium_backend.h"
#include "deskview/base64.h"

namespace deskview {

using json = nlohmann::json;
using chromium::array_member;
using chromium::object_member;
using chromium::text_member;

namespace {

// Looks up the window under the shared lock and copies out its browser handle and page session, so
// callers can talk to the browser after the lock is released; a window that is unknown or has an
// empty session is an error.
Result<std::pair<std::shared_ptr<ChromiumBrowser>, std::string>> top_session(ChromiumShared& shared, const std::string& label) {
  std::lock_guard lock(shared.mutex);
  auto it = shared.windows.find(label);
  if (it == shared.windows.end() || it->second->session.empty()) return make_error("no window labelled " + label);
  return std::make_pair(it->second->browser, it->second->session);
}

}  // namespace

ChromiumControl::ChromiumControl(std::shared_ptr<ChromiumShared> shared) : shared_(std::move(shared)) {}

// Answers a copy taken under the lock, or nullopt for an unknown id.
std::optional<ChromiumTray> ChromiumControl::tray(const std::string& id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->trays.find(id);
  if (it == shared_->trays.end()) return std::nullopt;
  return it->second;
}

// Copies the list under the lock, so the caller may keep it while the program changes menus.
std::vector<Menu> ChromiumControl::menus() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->menus;
}

// Plays the click straight into the sink, as a tray would; with no sink set, the event is dropped
// without an error.
void ChromiumControl::tray_event(const TrayIconEvent& event) {
  if (EventSink* sink = shared_->sink) sink->tray_event(event);
}

void ChromiumControl::menu_event(const std::string& tray_id, const std::string& item_id) {
  if (EventSink* sink = shared_->sink) sink->menu_event(tray_id, MenuEvent{item_id});
}

std::vector<std::pair<std::string, std::string>> ChromiumControl::notifications() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->notifications;
}

// Runs in the window's page session and waits for a returned promise to settle, so the answer is
// the settled value.
Result<nlohmann::json> ChromiumControl::evaluate(const std::string& label, const std::string& expression) {
  auto top = top_session(*shared_, label);
  if (!top) return std::unexpected(top.error());
  auto r = top->first->cdp->call("Runtime.evaluate",
                                 {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                                 top->second, shared_->options.timeout);
  if (!r) return std::unexpected(r.error());
  // The message is the exception's description, else the details' text, else "exception", but only
  // when there is no exception object; an exception with both texts empty gives an empty message.
  if (r->contains("exceptionDetails")) {
    const json& d = object_member(*r, "exceptionDetails");
    std::string text = d.contains("exception") ? text_member(object_member(d, "exception"), "description") : "";
    if (text.empty()) text = text_member(d, "text");
    if (text.empty() && !d.contains("exception")) text = "exception";
    return make_error(text);
  }
  const json& result = object_member(*r, "result");
  const auto value = result.find("value");
  // A result without a value, such as undefined, answers null.
  return value != result.end() ? *value : json(nullptr);
}

Result<void> ChromiumControl::crash_page(const std::string& label) {
  auto top = top_session(*shared_, label);
  if (!top) return std::unexpected(top.error());
  // Not awaited: the process that would answer is the one that dies.
  top->first->cdp->send("Page.crash", json::object(), top->second);
  return {};
}

Result<std::vector<std::uint8_t>> ChromiumControl::screenshot(const std::string& label) {
  auto top = top_session(*shared_, label);
  if (!top) return std::unexpected(top.error());
  // The image comes back as base64 text in "data" and is decoded into PNG bytes.
  auto r = top->first->cdp->call("Page.captureScreenshot", {{"format", "png"}}, top->second, shared_->options.timeout);
  if (!r) return std::unexpected(r.error());
  return base64_decode(text_member(*r, "data"));
}

Result<int> ChromiumControl::browser_pid(const std::string& label) const {
  auto top = top_session(*shared_, label);
  if (!top) return std::unexpected(top.error());
  // Answers the process id held by the browser's connection, not one read from the page.
  return top->first->cdp->pid();
}

namespace {

Result<json> targets_of(ChromiumShared& shared, const std::string& label) {
  auto top = top_session(shared, label);
  if (!top) return std::unexpected(top.error());
  // Sent with an empty session instead of the window's, so the answer lists the browser's targets.
  auto r = top->first->cdp->call("Target.getTargets", json::object(), {}, shared.options.timeout);
  if (!r) return std::unexpected(r.error());
  return array_member(*r, "targetInfos");
}

}  // namespace

// Counts only targets of type "page"; for example, targets typed page, page and service_worker
// give 2.
Result<int> ChromiumControl::page_count(const std::string& label) {
  auto targets = targets_of(*shared_, label);
  if (!targets) return std::unexpected(targets.error());
  int pages = 0;
  for (const auto& info : *targets)
    if (text_member(info, "type") == "page") ++pages;
  return pages;
}

// Lists the url of every target, whatever its type, in the order the browser gave them.
Result<std::vector<std::string>> ChromiumControl::target_urls(const std::string& label) {
  auto targets = targets_of(*shared_, label);
  if (!targets) return std::unexpected(targets.error());
  std::vector<std::string> urls;
  for (const auto& info : *targets) urls.push_back(text_member(info, "url"));
  return urls;
}

}  // namespace deskview
