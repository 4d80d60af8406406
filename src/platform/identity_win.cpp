/*
 * Draws random bytes from the system's preferred generator and asks for the host name in two
 * calls, size first.
 */
#include <windows.h>

#include <bcrypt.h>

#include "platform/identity.hpp"
#include "platform/text_win.hpp"
#include "platform/win32_api.hpp"

namespace morvek::platform {

bool randomBytes(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // The length parameter is 32 bits wide, so larger buffers are filled in pieces of at most 256
    // MiB.
    const ULONG n = static_cast<ULONG>(len > 0x10000000 ? 0x10000000 : len);
    if (win32::BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    p += n;
    len -= n;
  }
  return true;
}

std::optional<std::string> hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return std::nullopt;
  }
  // The first size counted the terminating null, the second does not: for "host", 5 becomes 4.
  name.resize(size);
  return win::narrow(name);
}

}  // namespace morvek::platform
