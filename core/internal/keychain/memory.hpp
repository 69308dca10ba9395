// An in-memory keychain for tests, with switches that make it refuse or
// hold its answers.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/keychain/keychain.hpp"

namespace qor::keychain {

class MemoryBackend final : public Backend {
 public:
  Result<std::string> Get(const std::string& service, const std::string& account) override;
  Status Set(const std::string& service, const std::string& account, const std::string& value) override;
  Status Delete(const std::string& service, const std::string& account) override;

  // Every later call fails with err (until Refuse(nullopt)).
  void Refuse(std::optional<Error> err);
  // Later calls fail with the error rule gives for their operation ("get",
  // "set", "delete") and account, if any.
  void RefuseIf(std::function<std::optional<Error>(const std::string& op, const std::string& account)> rule);
  // Calls wait until Release (a keychain waiting to be unlocked).
  void Hold();
  void Release();
  // Runs before every call with the operation ("get", "set", "delete") and
  // the account, on the worker thread.
  void OnCall(std::function<void(const std::string& op, const std::string& account)> fn);

  // The stored items by account (service "qorvane" only) and the calls made.
  std::map<std::string, std::string> Items() const;
  std::vector<std::string> Calls() const;  // "set <account>", …
  void Put(const std::string& account, const std::string& value);

 private:
  Status Enter(const std::string& op, const std::string& service, const std::string& account);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::function<std::optional<Error>(const std::string&, const std::string&)> refuse_;
  std::function<void(const std::string&, const std::string&)> on_call_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::vector<std::string> calls_;
};

}  // namespace qor::keychain
