#pragma once
// Signal handling a program relies on, set at its start whatever its parent left it with:
// - a write to a pipe nobody reads any more (standard error into a closed pipe) fails with an
//   error instead of ending the process;
// - ended children stay until the program asks for their exit code.
// On Windows there is nothing to set.
namespace deskview::os {

void set_signal_dispositions();

}  // namespace deskview::os
