// wemlo-desktop takes no options: a later launch hands its arguments to the running instance,
// which ignores them.
#include <deskview/os/signals.h>

#include "main/run_app.h"

int main() {
  deskview::os::set_signal_dispositions();
  wemlo::desktop::run_app();
}
