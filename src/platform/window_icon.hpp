// The images of the program's icon for the application window, as encoded
// files (ICO or PNG) that the window's image loader reads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morvek::platform {

std::vector<std::span<const std::uint8_t>> windowIconImages();

}  // namespace morvek::platform
