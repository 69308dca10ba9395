// An owning file descriptor: closed when its owner ends, moved but never
// copied, so a descriptor has one owner and is closed once. Release hands
// it to code that closes it itself.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/error.hpp"

namespace qor {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes fd (may be -1: owns nothing).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return Valid(); }

  // The descriptor, now the caller's to close; this owns nothing after.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (its error lost) and takes fd.
  void Reset(int fd = -1) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }
  // Closes now and says how it went: 0, or the errno of close, which is
  // where some file systems report a failed write. Owns nothing after,
  // even on failure (Linux has released the number either way).
  [[nodiscard]] int Close() noexcept {
    int old = std::exchange(fd_, -1);
    if (old < 0) return 0;
    return ::close(old) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Both ends of a pipe: bytes written to write come out of read.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A new pipe whose ends are close-on-exec, and non-blocking when asked.
Result<Pipe> MakePipe(bool non_blocking = false);

}  // namespace qor
