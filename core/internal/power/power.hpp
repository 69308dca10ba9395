// Whether the machine runs on battery and how full the battery is.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"

namespace qor::power {

struct State {
  bool Known = false;      // the system named the power source
  bool OnBattery = false;  // the machine draws from its battery
  int Percent = -1;        // 0 to 100; -1 without an internal battery charge
  bool operator==(const State&) const = default;
};

// {"known":…,"on_battery":…,"percent":…}
OrderedJson ToJSON(const State& s);

// The power-source reader. A failed Read means the unknown State{} (known
// false, on battery false, percent -1) together with the error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<State> Read(const Context& ctx) = 0;
};

inline constexpr const char* kPmsetPath = "/usr/bin/pmset";
inline constexpr const char* kPowerSupplyRoot = "/sys/class/power_supply";

// macOS: runs `<program> -g batt` and reads its output with ParsePmset.
std::unique_ptr<Reader> NewPmset(std::string program = kPmsetPath);
// Linux: the supplies under root. Known when a mains supply or a system
// battery exists; on battery when no mains supply is online and a battery
// discharges; peripheral batteries (scope "Device") are ignored.
std::unique_ptr<Reader> NewSysfs(std::string root = kPowerSupplyRoot);
// The reader of this platform: pmset on macOS, sysfs elsewhere.
std::unique_ptr<Reader> New();

// The State described by the text `pmset -g batt` prints.
State ParsePmset(std::string_view text);

}  // namespace qor::power
