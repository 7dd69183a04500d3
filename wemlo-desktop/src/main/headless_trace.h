#pragma once
// Until a real engine is in use, the program tells on standard output what it does: windows made,
// pages navigated to, requests answered, page calls, tray icons and notifications. On the
// headless backend this is on by default; WEMLO_HEADLESS_TRACE=0 turns it off, and
// WEMLO_HEADLESS_TRACE=1 turns it on for any backend. Diagnostics stay on standard error.
#include <iosfwd>
#include <memory>

#include <deskview/backend.h>

namespace wemlo::desktop {

// `backend` wrapped in a tracer when the environment asks for one, else `backend` itself.
std::unique_ptr<deskview::Backend> with_headless_trace(std::unique_ptr<deskview::Backend> backend);

// The tracer itself, writing to `out`.
std::unique_ptr<deskview::Backend> make_tracing_backend(std::unique_ptr<deskview::Backend> inner, std::ostream& out);

}  // namespace wemlo::desktop
