// The idle source and the power source for runtime tests that want neither
// to matter: no idle time known, always on mains power.
#pragma once

#include "internal/base/error.hpp"
#include "internal/idle/idle.hpp"
#include "internal/power/power.hpp"

namespace qor::runtime::fakes {

class NoIdle : public idle::Detector {
 public:
  qor::Status Close() override { return OK(); }
  Result<Duration> Since(const Context&) override { return Fail(idle::ErrUnsupported); }
};

class PluggedIn : public power::Reader {
 public:
  Result<power::State> Read(const Context&) override { return power::State{true, false, 80}; }
};

}  // namespace qor::runtime::fakes
