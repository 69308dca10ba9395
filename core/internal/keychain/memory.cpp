/*
 * An in-memory Backend that keeps items in a map keyed by the (service, account) pair, with one
 * mutex over all its state. Get, Set and Delete each pass through Enter first. Enter waits while
 * Hold is in effect, records the call, applies the refusal rule and runs the OnCall hook. Only
 * after that does the operation take the lock again to work on the map. Refuse, RefuseIf, Hold,
 * Release and OnCall change what later calls meet, and Items, Calls and Put let a test read the
 * state or seed it directly.
 */
#include "internal/keychain/memory.hpp"

namespace qor::keychain {

Status MemoryBackend::Enter(const std::string& op, const std::string& service, const std::string& account) {
  // The hook is copied under the lock and run after the lock is dropped, so a hook can call back
  // into this backend (Release, Items, Calls) without deadlocking on the non-recursive mu_.
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Blocks while held_ is set, until Release clears it and notifies.
    cv_.wait(lock, [this] { return !held_; });
    // The call is recorded even if it is refused next; only the account is kept, so Set("s", "a",
    // v) records "set a".
    calls_.push_back(op + " " + account);
    if (refuse_) {
      // A refused call neither runs the hook nor touches the map.
      if (auto err = refuse_(op, account)) return Fail(*err);
    }
    hook = on_call_;
  }
  if (hook) hook(op, account);
  return OK();
}

Result<std::string> MemoryBackend::Get(const std::string& service, const std::string& account) {
  QOR_RETURN_IF_ERROR(Enter("get", service, account));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find({service, account});
  // A missing pair is ErrNotFound, the same sentinel the system backends give.
  if (it == items_.end()) return Fail(ErrNotFound);
  return it->second;
}

Status MemoryBackend::Set(const std::string& service, const std::string& account, const std::string& value) {
  QOR_RETURN_IF_ERROR(Enter("set", service, account));
  std::lock_guard<std::mutex> lock(mu_);
  items_[{service, account}] = value;
  return OK();
}

Status MemoryBackend::Delete(const std::string& service, const std::string& account) {
  QOR_RETURN_IF_ERROR(Enter("delete", service, account));
  std::lock_guard<std::mutex> lock(mu_);
  // erase returns the number removed, so 0 means no such pair.
  if (items_.erase({service, account}) == 0) return Fail(ErrNotFound);
  return OK();
}

void MemoryBackend::Refuse(std::optional<Error> err) {
  // nullopt clears the rule; any other error becomes a rule that returns a copy of it whatever the
  // operation and account.
  if (!err) return RefuseIf(nullptr);
  RefuseIf([err = *err](const std::string&, const std::string&) -> std::optional<Error> { return err; });
}

void MemoryBackend::RefuseIf(std::function<std::optional<Error>(const std::string&, const std::string&)> rule) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_ = std::move(rule);
}

void MemoryBackend::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = true;
}

void MemoryBackend::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }
  // Notifies after unlocking, so the woken callers can take mu_ at once.
  cv_.notify_all();
}

void MemoryBackend::OnCall(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  on_call_ = std::move(fn);
}

std::map<std::string, std::string> MemoryBackend::Items() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : items_) {
    // Only items of kService are listed, keyed by account alone.
    if (key.first == kService) out[key.second] = value;
  }
  return out;
}

std::vector<std::string> MemoryBackend::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void MemoryBackend::Put(const std::string& account, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  // Goes straight to the map, with no hold, refusal, record or hook.
  items_[{std::string(kService), account}] = value;
}

}  // namespace qor::keychain
