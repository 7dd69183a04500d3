#pragma once
// The setup hook's update step: with valid updater settings, take updater.lock in the data
// folder's `updates` folder (kept as managed state), install a staged update if one waits, and
// start the update thread. Skipped silently when the settings are invalid or the folder or lock
// cannot be had.
#include <deskview/app.h>

namespace wemlo::desktop {

void setup_updates(deskview::App& app);

}  // namespace wemlo::desktop
