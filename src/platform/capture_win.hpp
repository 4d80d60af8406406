// Windows pieces shared by the capture and input backends.
#pragma once

namespace morvek::platform {

// GetSystemMetrics(index): 0 when the call fails.
int metric(int index);

}  // namespace morvek::platform
