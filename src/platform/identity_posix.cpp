/*
 * Fills buffers from getrandom, with /dev/urandom as the fallback, and reads the host name through
 * gethostname.
 */
#include <cerrno>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/identity.hpp"

namespace morvek::platform {

bool randomBytes(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::getrandom(p + done, len - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == len) return true;
  // Kernels without getrandom still have the device.
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Goes on from done: bytes that getrandom delivered are kept and the device supplies only the
  // rest.
  while (done < len) {
    const ssize_t n = ::read(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == len;
}

std::optional<std::string> hostName() {
  char buf[256 + 1] = {};
  // The last byte is kept from the call and stays zero, so even a name that fills the other 256
  // ends properly.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace morvek::platform
