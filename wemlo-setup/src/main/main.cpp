#include "startup.h"

int main() {
  wemlo::setup::run_installer();
  return 0;
}
