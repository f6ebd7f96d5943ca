#pragma once
#include <cstdint>
#include <string>

namespace files {

// "%d B" below 1024 (negatives too), else one decimal with KB, MB or GB
// (powers of 1024), rounded half to even.
std::string HumanSize(int64_t bytes);

}  // namespace files
