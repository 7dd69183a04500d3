#include "deskview/os/signals.h"

namespace deskview::os {

// Windows has neither: a write into a closed pipe fails with ERROR_NO_DATA, and a process's exit
// code stays with its handle however long nobody asks.
void set_signal_dispositions() {}

}  // namespace deskview::os
