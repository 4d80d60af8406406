// Windows system functions bound by name at run time.
//
// The screen, input and start-up code call user32, gdi32 and kernel32, and the
// random source and interface list bcrypt and iphlpapi, through this table
// rather than through import entries: an imported library that is not a known
// system library is looked for in the program's own folder first, where
// anyone who can write there (a downloads folder) could plant one. Each
// function below is looked up in its library, loaded from the system folder
// only, on its first call, and the address is kept for the life of the
// process (the library is never unloaded). A function that cannot be found
// returns its "failed" value (0, null or FALSE; for those that return a
// status, the status of a missing procedure) with ERROR_PROC_NOT_FOUND as the
// thread's last error.
//
// Functions that are looked up again at every use (DPI awareness, the console,
// message boxes) go through `lookup`.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

struct _IP_ADAPTER_ADDRESSES_LH;

namespace morvek::platform::win32 {

// Looks `name` up in the system library `dll` ("user32.dll") now, loading the
// library from the system folder if the process has not loaded it yet.
// Returns null when either is missing.
FARPROC lookupProc(const wchar_t* dll, const char* name);

// `lookupProc` cast to the function's own pointer type.
template <typename Fn>
Fn lookup(const wchar_t* dll, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(lookupProc(dll, name)));
}

// user32
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
int GetSystemMetrics(int index);
BOOL GetCursorInfo(PCURSORINFO info);
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT step,
                HBRUSH flicker, UINT flags);
UINT SendInput(UINT count, LPINPUT inputs, int size);

// gdi32
HDC CreateCompatibleDC(HDC dc);
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
BOOL DeleteDC(HDC dc);
BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC src, int srcX, int srcY,
                int srcWidth, int srcHeight, DWORD rop);
int SetStretchBltMode(HDC dc, int mode);
int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, LPVOID bits, LPBITMAPINFO info,
              UINT usage);

// kernel32
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);

// bcrypt. An NTSTATUS: 0 on success; STATUS_PROCEDURE_NOT_FOUND when missing.
LONG BCryptGenRandom(PVOID algorithm, PUCHAR buffer, ULONG size, ULONG flags);

// iphlpapi. A Windows error code: NO_ERROR on success; ERROR_PROC_NOT_FOUND
// when missing.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                           ::_IP_ADAPTER_ADDRESSES_LH* addresses, PULONG size);

}  // namespace morvek::platform::win32
