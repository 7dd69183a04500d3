#pragma once
// The names of a single-instance key's system objects. Internal to the win32 sources (and their
// tests, which squat on them).
#include <string>
#include <string_view>

namespace deskview::os::win32 {

// The key as one object-name component.
std::wstring instance_object_stem(std::string_view key);

// The key's hand-over pipe in this logon session.
std::wstring instance_pipe_name(std::string_view key);

}  // namespace deskview::os::win32
