// A session bus of a test's own: a dbus-daemon on a socket in a temporary
// folder, ended when the PrivateBus is destroyed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/base/error.hpp"

namespace qor::gnometest {

class PrivateBus {
 public:
  static Result<std::unique_ptr<PrivateBus>> Start();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The address to connect to, as DBUS_SESSION_BUS_ADDRESS holds it.
  const std::string& Address() const { return address_; }

 private:
  PrivateBus() = default;
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace qor::gnometest
