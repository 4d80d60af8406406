#include "platform/files.hpp"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvek::platform {

namespace {

std::string failure(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result: a failed close can be a lost write.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::string parentOf(const std::string& path) {
  const auto cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes,
                                         std::string& out) {
  out.clear();
  // Non-blocking, so that a pipe or device put in the file's place cannot
  // hold the open; such files are refused right after.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return failure("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return "read " + path + ": not a regular file";
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) {
    return "read " + path + ": file too large";
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    // One byte of room beyond the limit tells a file that grew meanwhile.
    if (got == out.size()) out.resize(std::min(maxBytes + 1, got + 4096));
    if (got == out.size()) break;
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.clear();
      return failure("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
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
  // A fresh file every time: whatever stands at the temporary name (an old
  // leftover with other permissions, a link to somewhere else) is removed,
  // never written through.
  if (::unlink(tmpPath.c_str()) != 0 && errno != ENOENT) return failure("remove", tmpPath, errno);
  Fd fd(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failure("open", tmpPath, errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("write", tmpPath, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return failure("sync", tmpPath, errno);
  if (fd.close() != 0) return failure("close", tmpPath, errno);
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) return failure("rename", tmpPath, errno);
  // Make the rename itself durable. The new content is in place already, so
  // a folder that cannot be synced is no failure of the save.
  Fd dir(::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return std::nullopt;
}

}  // namespace morvek::platform
