#include "platform/dpi.hpp"

namespace morvek::platform {

// X11 reports physical pixels already.
void enableDPI() {}

}  // namespace morvek::platform
