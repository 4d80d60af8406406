#include "platform/dpi.hpp"

#include "platform/win32_api.hpp"

namespace morvek::platform {

// Per-monitor awareness (version 2) where the system has it, system-wide
// awareness on older systems. Both are looked up here, at the one place they
// are used; their results do not matter (the manifest may have set the same
// awareness already, which makes the call fail harmlessly).
void enableDPI() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  using SetAwareFn = BOOL(WINAPI*)();
  if (auto setContext = win32::lookup<SetContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext")) {
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    setContext(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
    return;
  }
  if (auto setAware = win32::lookup<SetAwareFn>(L"user32.dll", "SetProcessDPIAware")) setAware();
}

}  // namespace morvek::platform
