#pragma once
// The backend of a machine where no window can be built: no webview engine is installed, or no
// screen to show one on. The application still builds and runs its event loop, so a program
// learns it where it asks for its first window, tray icon or menu: each answers `reason`, and a
// program whose start needs them ends there instead of running unseen.
#include <memory>
#include <string>

#include "deskview/backend.h"

namespace deskview {

std::unique_ptr<Backend> make_no_engine_backend(std::string reason);

}  // namespace deskview
