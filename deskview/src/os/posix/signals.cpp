/*
 * Ignores SIGPIPE, so writes to closed pipes fail rather than kill the process, and restores
 * default SIGCHLD.
 */
#include "deskview/os/signals.h"

#include <csignal>

namespace deskview::os {

void set_signal_dispositions() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &defaults, nullptr);
}

}  // namespace deskview::os
