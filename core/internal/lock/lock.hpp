// The single-instance lock: an exclusive advisory lock on qor.lock, tried
// without blocking, released when the holder ends.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/unique_fd.hpp"

namespace qor::lock {

inline const Error ErrAlreadyRunning =
    Error::Sentinel("another qor instance is already running for this data directory");

class Lock {
 public:
  // Takes the descriptor that holds the lock.
  explicit Lock(UniqueFd fd) : fd_(std::move(fd)) {}
  ~Lock() { Release(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Unlocks and closes the file; the file itself stays on disk.
  void Release();

 private:
  UniqueFd fd_;
};

Result<std::unique_ptr<Lock>> Acquire(const std::string& path);

}  // namespace qor::lock
