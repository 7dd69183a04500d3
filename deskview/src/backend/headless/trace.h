#pragma once
// The headless backend's own trace (trace.cpp). Internal to the backend.
#include <iosfwd>
#include <memory>

#include "deskview/backend.h"

namespace deskview {

// Whether the environment asks for the trace (DESKVIEW_HEADLESS_TRACE=1).
bool headless_trace_wanted();

// `headless` telling what it does on `out`.
std::unique_ptr<Backend> with_trace(std::unique_ptr<Backend> headless, std::ostream& out);

}  // namespace deskview
