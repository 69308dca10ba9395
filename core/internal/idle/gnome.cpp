// Idle time on GNOME: Mutter's idle monitor answers GetIdletime on the
// session bus in milliseconds since the last user input.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/gio/dbus.hpp"
#include "internal/idle/idle.hpp"

namespace qor::idle {

namespace {

constexpr const char* kService = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kPath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char* kInterface = "org.gnome.Mutter.IdleMonitor";
// Mutter answers at once; a bus that does not is not worth waiting for.
constexpr Duration kCallTimeout = 2s;

Error Unsupported(const std::string& detail) {
  return Error::Wrapping(ErrUnsupported.Message() + " (" + detail + ")", {ErrUnsupported});
}

class Gnome final : public Detector {
 public:
  explicit Gnome(std::string address) : address_(std::move(address)) {}

  Status Close() override {
    std::lock_guard lock(mu_);
    bus_.reset();
    return OK();
  }

  Result<Duration> Since(const Context& ctx) override {
    QOR_RETURN_IF_ERROR(ctx.Err());
    Duration timeout = kCallTimeout;
    if (auto deadline = ctx.Deadline()) {
      timeout = std::min(timeout, std::chrono::duration_cast<Duration>(
                                      *deadline - std::chrono::steady_clock::now()));
      if (timeout <= Duration::zero()) return Fail(ErrDeadlineExceeded);
    }
    QOR_ASSIGN_OR_RETURN(std::shared_ptr<gio::Bus> bus, Connect());
    auto answer = bus->Call(kService, kPath, kInterface, "GetIdletime", nullptr, "(t)", timeout);
    if (!answer) {
      const gio::DBusError* why = answer.error().As<gio::DBusError>();
      // Start afresh next time: the bus may come back.
      if (why == nullptr || why->closed) Drop(bus);
      if (why != nullptr && (why->name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                             why->name == "org.freedesktop.DBus.Error.NameHasNoOwner")) {
        return Fail(Unsupported(std::string("no ") + kService + " on the session bus"));
      }
      return Fail(Errorf("GetIdletime: {}", answer.error().Message()));
    }
    uint64_t ms = answer->Uint64(0);
    return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(
        static_cast<int64_t>(std::min<uint64_t>(ms, uint64_t{INT64_MAX} / 1000000))));
  }

 private:
  // The connection, made on first use; calls on it need no lock.
  Result<std::shared_ptr<gio::Bus>> Connect() {
    std::lock_guard lock(mu_);
    if (bus_ != nullptr) return bus_;
    if (address_.empty()) {
      if (auto present = gio::SessionBusPresent(); !present) {
        return Fail(Unsupported("no session bus: " + present.error().Message()));
      }
    }
    auto api = gio::Load();
    if (!api) return Fail(Unsupported("cannot load the D-Bus library: " + api.error().Message()));
    auto bus = gio::Bus::Connect(**api, address_);
    if (!bus) return Fail(Unsupported("no session bus: " + bus.error().Message()));
    bus_ = *bus;
    return bus_;
  }

  void Drop(const std::shared_ptr<gio::Bus>& bus) {
    std::lock_guard lock(mu_);
    if (bus_ == bus) bus_.reset();
  }

  const std::string address_;
  std::mutex mu_;
  std::shared_ptr<gio::Bus> bus_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Detector> NewGnome(std::string bus_address) {
  return std::make_unique<Gnome>(std::move(bus_address));
}

}  // namespace qor::idle
