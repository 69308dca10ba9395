// Secret items in the operating system's keychain, addressed by service
// "qorvane" and an account "<name> @ <scope>".
//
// Every operation is bounded: the caller waits at most 30 seconds for the
// system's answer. Operations run one after another on one worker thread,
// so a late answer can never overtake a later change. QOR_KEYCHAIN=off
// (read once, at start) makes every operation fail at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace qor::keychain {

inline const Error ErrNotFound = Error::Sentinel("not in the OS keychain");
inline const Error ErrUnavailable = Error::Sentinel("the OS keychain is not available");
inline const Error ErrNoAnswer = Error::Sentinel("no answer from the OS keychain (is it waiting to be unlocked?)");

inline constexpr std::string_view kService = "qorvane";
inline constexpr Duration kWait = std::chrono::seconds(30);

// "<name> @ <scope>".
std::string Account(std::string_view scope, std::string_view name);

// The stored text; ErrNotFound when there is no item; otherwise failures
// are ErrUnavailable joined with the cause (ErrNoAnswer after the wait).
Result<std::string> Get(std::string_view scope, std::string_view name);
// Stores the text, replacing an existing item.
Status Set(std::string_view scope, std::string_view name, std::string_view value);
// Removes the item; a missing item counts as success.
Status Delete(std::string_view scope, std::string_view name);

// Queue a change behind every operation already waiting, without waiting
// for its answer (used to put back values after a failed save).
void SetQueued(std::string_view scope, std::string_view name, std::string_view value);
void DeleteQueued(std::string_view scope, std::string_view name);

// A store of secret items. Calls may block; they run on the worker thread
// only. A missing item is reported as ErrNotFound.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::string> Get(const std::string& service, const std::string& account) = 0;
  virtual Status Set(const std::string& service, const std::string& account, const std::string& value) = 0;
  virtual Status Delete(const std::string& service, const std::string& account) = 0;
};

// The system's keychain: the Secret Service on Linux, the Security
// framework on macOS.
std::shared_ptr<Backend> SystemBackend();

// Whether a QOR_KEYCHAIN value turns the keychain off: exactly "off".
bool OffSwitch(const char* value);

// Replaces the process's keychain and the wait bound while it lives
// (tests). A null backend is the off switch.
class ScopedBackend {
 public:
  explicit ScopedBackend(std::shared_ptr<Backend> backend, Duration wait = kWait);
  ~ScopedBackend();
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  std::shared_ptr<Backend> prev_backend_;
  bool prev_off_;
  Duration prev_wait_;
};

// The Security framework's status codes as errors: success, ErrNotFound for
// a missing item, otherwise an error naming the status. Pure, so it is
// tested on every system.
Status MapSecurityStatus(int32_t status);

}  // namespace qor::keychain
