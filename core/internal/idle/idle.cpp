/*
 * Picks the idle detector by platform at compile time; elsewhere Unsupported fails every Since
 * with ErrUnsupported and closes without error.
 */
#include "internal/idle/idle.hpp"

namespace qor::idle {

namespace {

class Unsupported final : public Detector {
 public:
  Status Close() override { return OK(); }
  Result<Duration> Since(const Context&) override { return Fail(ErrUnsupported); }
};

}  // namespace

std::unique_ptr<Detector> New() {
#if defined(__APPLE__)
  return NewMac();
#elif defined(__linux__)
  return NewGnome();
#else
  return std::make_unique<Unsupported>();
#endif
}

}  // namespace qor::idle
