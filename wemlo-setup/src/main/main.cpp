/*
 * Sets signal dispositions first, then runs the installer; returns 0 after.
 */
#include "deskview/os/signals.h"
#include "startup.h"

int main() {
  deskview::os::set_signal_dispositions();
  wemlo::setup::run_installer();
  return 0;
}
