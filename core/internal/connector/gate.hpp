// The recording gate a capturing connector asks before each capture, and
// the ability to be handed one. Apart from connector.hpp so that the gate's
// implementation (recording) needs none of the connector contract's types.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.hpp"

namespace qor::connector {

// The user's pause, the exclusions and whether the user is away. Asked from
// the connector's own threads, so implementations are safe for concurrent
// use.
class Gate {
 public:
  virtual ~Gate() = default;
  virtual bool Away(const Context& ctx) = 0;
  virtual bool Excluded(const std::string& app, const std::string& title) = 0;
  virtual bool Paused() = 0;
};

class GateSetter {
 public:
  virtual ~GateSetter() = default;
  virtual void SetGate(std::shared_ptr<Gate> gate) = 0;
};

}  // namespace qor::connector
