#include "internal/lock/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.hpp"

namespace qor::lock {

void Lock::Release() {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<std::unique_ptr<Lock>> Acquire(const std::string& path) {
  QOR_RETURN_IF_ERROR(MakeDirs(DirName(path), 0700));
  // O_CLOEXEC: a child process must never inherit (and so keep) the lock.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Wrap(SysError("open", path, errno), "lock {}", path));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Fail(ErrAlreadyRunning);
    return Fail(Wrap(SysError("flock", path, e), "lock {}", path));
  }
  return std::make_unique<Lock>(fd);
}

}  // namespace qor::lock
