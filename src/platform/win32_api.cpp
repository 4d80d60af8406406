// iphlpapi's header needs winsock2's, which has to come before windows.h.
#include <winsock2.h>
#include <iphlpapi.h>

#include "platform/win32_api.hpp"

#include <bcrypt.h>

#include <utility>

namespace morvek::platform::win32 {

// A module already in the process is used as it is; otherwise the load takes a reference that
// nothing here gives back, which keeps the returned address valid for the statics that store it.
FARPROC lookupProc(const wchar_t* dll, const char* name) {
  HMODULE module = ::GetModuleHandleW(dll);
  if (!module) module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  return ::GetProcAddress(module, name);
}

namespace {

// Calls `fn`, or returns `failed` when the function was not found. Each `fn`
// is a function-local static of its wrapper: bound on the first call, kept.
template <typename Fn, typename Result, typename... Args>
Result callBound(Fn fn, Result failed, Args&&... args) {
  // A null pointer is stored like a found one, so a failed look-up is not tried again; the last
  // error is therefore set anew on each call, as other calls may have changed it since.
  if (!fn) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return failed;
  }
  // Nothing runs after the call, so the last error the function itself sets reaches the caller.
  return fn(std::forward<Args>(args)...);
}

constexpr const wchar_t* kUser32 = L"user32.dll";
constexpr const wchar_t* kGdi32 = L"gdi32.dll";
constexpr const wchar_t* kKernel32 = L"kernel32.dll";
constexpr const wchar_t* kBcrypt = L"bcrypt.dll";
constexpr const wchar_t* kIphlpapi = L"iphlpapi.dll";

// The cast makes the value negative, as NTSTATUS errors are, so a caller testing for 0 or for a
// non-negative status sees a failure.
constexpr LONG kStatusProcedureNotFound = static_cast<LONG>(0xC000007A);

}  // namespace

// `::fn` names the SDK's declaration, not the wrapper of the same name in this namespace; inside
// decltype it is not evaluated and needs no import. `#fn` makes the export name, so the argument
// must be spelled exactly as the library exports it. Initialising a local static is thread-safe,
// so concurrent first calls bind once.
#define MORVEK_BOUND(dll, fn) \
  static const auto bound = lookup<decltype(&::fn)>(dll, #fn)

HDC GetDC(HWND window) {
  MORVEK_BOUND(kUser32, GetDC);
  return callBound(bound, HDC{}, window);
}

int ReleaseDC(HWND window, HDC dc) {
  MORVEK_BOUND(kUser32, ReleaseDC);
  return callBound(bound, 0, window, dc);
}

// 0 can also be a genuine metric, such as the left edge of the virtual screen, so the result alone
// does not tell a missing function.
int GetSystemMetrics(int index) {
  MORVEK_BOUND(kUser32, GetSystemMetrics);
  return callBound(bound, 0, index);
}

// The type of the second argument becomes callBound's return type, hence `BOOL{FALSE}` rather than
// a bare constant.
BOOL GetCursorInfo(PCURSORINFO info) {
  MORVEK_BOUND(kUser32, GetCursorInfo);
  return callBound(bound, BOOL{FALSE}, info);
}

BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT step,
                HBRUSH flicker, UINT flags) {
  MORVEK_BOUND(kUser32, DrawIconEx);
  return callBound(bound, BOOL{FALSE}, dc, x, y, icon, width, height, step, flicker, flags);
}

// 0 reads as no events inserted, the same result as when the system blocks the input.
UINT SendInput(UINT count, LPINPUT inputs, int size) {
  MORVEK_BOUND(kUser32, SendInput);
  return callBound(bound, UINT{0}, count, inputs, size);
}

HDC CreateCompatibleDC(HDC dc) {
  MORVEK_BOUND(kGdi32, CreateCompatibleDC);
  return callBound(bound, HDC{}, dc);
}

HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height) {
  MORVEK_BOUND(kGdi32, CreateCompatibleBitmap);
  return callBound(bound, HBITMAP{}, dc, width, height);
}

// On success this is the object selected before, which callers put back before deleting their own.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  MORVEK_BOUND(kGdi32, SelectObject);
  return callBound(bound, HGDIOBJ{}, dc, object);
}

BOOL DeleteObject(HGDIOBJ object) {
  MORVEK_BOUND(kGdi32, DeleteObject);
  return callBound(bound, BOOL{FALSE}, object);
}

BOOL DeleteDC(HDC dc) {
  MORVEK_BOUND(kGdi32, DeleteDC);
  return callBound(bound, BOOL{FALSE}, dc);
}

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC src, int srcX, int srcY,
                int srcWidth, int srcHeight, DWORD rop) {
  MORVEK_BOUND(kGdi32, StretchBlt);
  return callBound(bound, BOOL{FALSE}, dest, x, y, width, height, src, srcX, srcY, srcWidth,
                   srcHeight, rop);
}

int SetStretchBltMode(HDC dc, int mode) {
  MORVEK_BOUND(kGdi32, SetStretchBltMode);
  return callBound(bound, 0, dc, mode);
}

int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, LPVOID bits, LPBITMAPINFO info,
              UINT usage) {
  MORVEK_BOUND(kGdi32, GetDIBits);
  return callBound(bound, 0, dc, bitmap, start, lines, bits, info, usage);
}

// The W is written out because plain CreateMutex is a header macro, not an exported name.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  MORVEK_BOUND(kKernel32, CreateMutexW);
  return callBound(bound, HANDLE{}, attributes, initialOwner, name);
}

LONG BCryptGenRandom(PVOID algorithm, PUCHAR buffer, ULONG size, ULONG flags) {
  MORVEK_BOUND(kBcrypt, BCryptGenRandom);
  return callBound(bound, kStatusProcedureNotFound, algorithm, buffer, size, flags);
}

// The failed value is the error code itself, since 0 would mean success here.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                           ::_IP_ADAPTER_ADDRESSES_LH* addresses, PULONG size) {
  MORVEK_BOUND(kIphlpapi, GetAdaptersAddresses);
  return callBound(bound, ULONG{ERROR_PROC_NOT_FOUND}, family, flags, reserved, addresses, size);
}

#undef MORVEK_BOUND

}  // namespace morvek::platform::win32
