/*
 * Reads small files whole and replaces files by way of a temporary one, through Win32 handles.
 * Both functions keep their file in a Handle, which closes it on every early return, and word
 * their system errors through failure. The replacement has to write, flush, close and rename in
 * that order, so that the final name is not given to content still on its way to the disk.
 */
#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/text_win.hpp"

namespace morvek::platform {

namespace {

std::string failure(const char* op, const std::string& path, DWORD err) {
  return std::string(op) + " " + path + ": " + win::errorText(err);
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes,
                                         std::string& out) {
  out.clear();
  Handle f{::CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return failure("open", path, ::GetLastError());
  // CreateFileW also opens devices and pipes by name, so the kind is checked before the size is
  // asked for.
  if (::GetFileType(f.h) != FILE_TYPE_DISK) return "read " + path + ": not a regular file";
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(f.h, &size)) return failure("stat", path, ::GetLastError());
  if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > maxBytes) {
    return "read " + path + ": file too large";
  }
  // One byte more than the limit, so that a file that grew after the size check is noticed: with
  // maxBytes 100, a got of 101 means too large.
  out.resize(maxBytes + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    // ReadFile counts in a 32-bit DWORD, so one request asks for at most 1 MiB.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1 << 20));
    if (!::ReadFile(f.h, out.data() + got, want, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      out.clear();
      return failure("read", path, err);
    }
    if (n == 0) break;
    got += n;
  }
  if (got > maxBytes) {
    out.clear();
    return "read " + path + ": file too large";
  }
  out.resize(got);
  return std::nullopt;
}

std::optional<std::string> replaceFile(const std::string& tmpPath, const std::string& path,
                                       std::string_view data) {
  const std::wstring wtmp = win::widen(tmpPath);
  Handle f{::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return failure("open", tmpPath, ::GetLastError());
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
    if (!::WriteFile(f.h, data.data() + done, want, &n, nullptr)) {
      return failure("write", tmpPath, ::GetLastError());
    }
    done += n;
  }
  if (!::FlushFileBuffers(f.h)) return failure("sync", tmpPath, ::GetLastError());
  // Closed by hand to see the result, and because the file was opened without sharing, which would
  // make the rename fail. The handle is then marked invalid, or the destructor would close it a
  // second time.
  if (!::CloseHandle(f.h)) {
    f.h = INVALID_HANDLE_VALUE;
    return failure("close", tmpPath, ::GetLastError());
  }
  f.h = INVALID_HANDLE_VALUE;
  if (!::MoveFileExW(wtmp.c_str(), win::widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failure("rename", tmpPath, ::GetLastError());
  }
  return std::nullopt;
}

}  // namespace morvek::platform
