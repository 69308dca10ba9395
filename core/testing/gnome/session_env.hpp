// A throw-away user session for tests: a temporary home with its XDG
// folders, GSettings on the keyfile backend with a compiled schema of the
// shell's two keys, and no session bus unless a test sets one. Every variable
// it changes is restored when it is destroyed.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace qor::gnometest {

class SessionEnv {
 public:
  static Result<std::unique_ptr<SessionEnv>> Start();
  ~SessionEnv();
  SessionEnv(const SessionEnv&) = delete;
  SessionEnv& operator=(const SessionEnv&) = delete;

  const std::string& Root() const { return root_; }
  const std::string& Home() const { return home_; }
  const std::string& DataHome() const { return data_home_; }

  // Sets (or, with nullopt, removes) a variable until the end of the session.
  void Set(const std::string& name, const std::optional<std::string>& value);

  // The real gsettings on this session's settings, stdout trimmed.
  Result<std::string> Gsettings(const std::vector<std::string>& args);

 private:
  SessionEnv() = default;
  std::string root_, home_, data_home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qor::gnometest
