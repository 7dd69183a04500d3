#pragma once
// Files the build compiles into the installer as constant bytes.
#include <cstddef>

namespace wemlo::setup::embedded {

// The desktop application's icon group file, which the installer shows as its own.
extern const unsigned char icon_ico[];
extern const std::size_t icon_ico_size;

}  // namespace wemlo::setup::embedded
