/*
 * Takes and gives up the single-instance lock. Acquire creates the directory and the lock file,
 * then tries a non-blocking exclusive flock and hands the descriptor to a Lock. The Lock's
 * Release, or its destructor, unlocks the file and closes it.
 */
#include "internal/lock/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.hpp"

namespace qor::lock {

void Lock::Release() {
  // Once the descriptor is reset, later calls, the destructor's included, do nothing.
  if (!fd_) return;
  (void)::flock(fd_.Get(), LOCK_UN);
  fd_.Reset();
}

Result<std::unique_ptr<Lock>> Acquire(const std::string& path) {
  // The directory is made with mode 0700, and the file gets 0600 only when open creates it.
  QOR_RETURN_IF_ERROR(MakeDirs(DirName(path), 0700));
  // O_CLOEXEC: a child process must never inherit (and so keep) the lock.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Fail(Wrap(SysError("open", path, errno), "lock {}", path));
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    // Contention becomes the sentinel, so callers can tell another instance from a real failure,
    // which is wrapped with the path.
    if (errno == EWOULDBLOCK) return Fail(ErrAlreadyRunning);
    return Fail(Wrap(SysError("flock", path, errno), "lock {}", path));
  }
  return std::make_unique<Lock>(std::move(fd));
}

}  // namespace qor::lock
