// The recording gate as the window connector asks it before each capture.
#pragma once

#include <string>

#include "internal/base/context.hpp"

namespace qor::window {

class Gate {
 public:
  virtual ~Gate() = default;
  virtual bool Away(const Context& ctx) = 0;
  virtual bool Excluded(const std::string& app, const std::string& title) = 0;
  virtual bool Paused() = 0;
};

}  // namespace qor::window
