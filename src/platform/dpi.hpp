// Declares the process DPI-aware, so sizes and pointer positions are in
// physical pixels. Called first in every mode.
#pragma once

namespace morvek::platform {

void enableDPI();

}  // namespace morvek::platform
