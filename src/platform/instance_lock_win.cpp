#include "platform/instance_lock.hpp"

#include "platform/log.hpp"
#include "platform/text_win.hpp"
#include "platform/win32_api.hpp"

namespace morvek::platform {

namespace {

// The named mutex "Local\MorvekRemote" (per logon session). Every instance
// keeps its handle until the process ends, the second one too, so the name
// exists for as long as any instance runs. It is never waited on, owned,
// released or closed.
HANDLE instanceMutex = nullptr;

}  // namespace

bool acquirePrimary() {
  HANDLE h = win32::CreateMutexW(nullptr, FALSE, L"Local\\MorvekRemote");
  const DWORD err = ::GetLastError();
  if (!h) {
    logLine({"mutex:", win::errorText(err)});
    return true;
  }
  instanceMutex = h;
  return err != ERROR_ALREADY_EXISTS;
}

}  // namespace morvek::platform
