// wemlo-desktop takes no options: a later launch hands its arguments to the running instance,
// which ignores them.
#include "main/run_app.h"

int main() { wemlo::desktop::run_app(); }
