// Takes updater.lock in the folder named by argv[1], writes the file argv[2], and waits to be killed.
#include <fstream>
#include <thread>

#include "update_files.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto lock = wemlo::desktop::open_update_lock(argv[1]);
  if (!lock) return 1;
  std::ofstream(argv[2]) << "locked";
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
