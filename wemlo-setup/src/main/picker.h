#pragma once
// The install-folder picker: the one asynchronous page command. The body runs on the runtime,
// hands the dialog to the blocking pool, which opens it on a dedicated thread, and answers the
// page with the chosen folder (the product folder appended where needed) or null.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "deskview/app.h"
#include "deskview/backend.h"
#include "deskview/error.h"
#include "deskview/invoke.h"
#include "deskview/window.h"

namespace wemlo::setup {

// A chosen folder (Windows path text), none when the user cancelled, or an error text.
using DialogResult = deskview::Result<std::optional<std::string>>;

void choose_install_directory_body(deskview::App app, deskview::Window window, std::string path,
                                   deskview::Responder responder);

// Opens the dialog on a thread of its own and waits for it. Throws when that thread cannot be
// started, which the body reports as a failed task.
DialogResult pick_folder_on_thread(deskview::Backend& backend, const std::string& path,
                                   const std::string& owner);

DialogResult show_folder_dialog(deskview::Backend& backend, const std::string& path,
                                const std::string& owner);

// The folder the dialog opens in: `path` or its nearest ancestor that is an existing folder.
std::optional<std::string> nearest_existing_folder(std::string_view path);

// The chosen folder as answered: unchanged when its last component is "Wemlo" in any ASCII case,
// else with "Wemlo" appended as a new last component.
std::string apply_product_folder_rule(std::string_view folder);

}  // namespace wemlo::setup
