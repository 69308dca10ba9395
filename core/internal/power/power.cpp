#include "internal/power/power.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"

namespace qor::power {

OrderedJson ToJSON(const State& s) {
  OrderedJson j = OrderedJson::object();
  j["known"] = s.Known;
  j["on_battery"] = s.OnBattery;
  j["percent"] = s.Percent;
  return j;
}

namespace {

const RE2& PercentPattern() {
  static const RE2 re("(\\d{1,3})%", RE2::Quiet);
  return re;
}

// A whole number 0 to 100 from text, else -1.
int ParsePercent(std::string_view text) {
  int v = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 100) return -1;
  return v;
}

class Pmset final : public Reader {
 public:
  explicit Pmset(std::string program) : program_(std::move(program)) {}

  // Fails with the start error, "exit status N", "signal: <name>", or ctx's
  // error when it ended. The program leads a group of its own, so a helper it
  // leaves behind holding the pipe dies with it when ctx ends.
  Result<State> Read(const Context& ctx) override {
    QOR_ASSIGN_OR_RETURN(
        childproc::Output got,
        childproc::Run(ctx, {.path = program_, .args = {"-g", "batt"}, .process_group = true}));
    if (ctx.Done()) return Fail(ctx.Err().error());
    QOR_RETURN_IF_ERROR(got.status.Err());
    return ParsePmset(got.out);
  }

 private:
  std::string program_;
};

// One attribute file of a supply, trimmed; "" when it cannot be read.
std::string Attr(const std::string& dir, const char* name) {
  auto text = ReadFileLimited(JoinPath(dir, name), 4096);
  return text.has_value() ? std::string(TrimSpace(*text)) : std::string();
}

class Sysfs final : public Reader {
 public:
  explicit Sysfs(std::string root) : root_(std::move(root)) {}

  Result<State> Read(const Context& ctx) override {
    QOR_RETURN_IF_ERROR(ctx.Err());
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(root_, ec);
    if (ec == std::errc::no_such_file_or_directory) return State{};  // no supplies at all
    if (ec) return Fail(SysError("open", root_, ec.value()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return Fail(SysError("readdirent", root_, ec.value()));
    // Name order, so the first battery (BAT0 before BAT1) gives the percent.
    std::sort(names.begin(), names.end());

    bool mains = false, mains_online = false, battery = false, discharging = false;
    int percent = -1;
    for (const auto& name : names) {
      const std::string dir = JoinPath(root_, name);
      if (Attr(dir, "scope") == "Device") continue;  // a mouse or a headset
      const std::string type = Attr(dir, "type");
      if (type == "Mains") {
        mains = true;
        if (Attr(dir, "online") == "1") mains_online = true;
      } else if (type == "Battery") {
        battery = true;
        if (Attr(dir, "status") == "Discharging") discharging = true;
        if (percent < 0) percent = ParsePercent(Attr(dir, "capacity"));
      }
    }
    State s;
    s.Known = mains || battery;
    s.OnBattery = !mains_online && discharging;
    s.Percent = percent;
    return s;
  }

 private:
  std::string root_;
};

}  // namespace

State ParsePmset(std::string_view text) {
  State s;
  const bool battery_power = text.find("'Battery Power'") != std::string_view::npos;
  s.OnBattery = battery_power;
  s.Known = battery_power || text.find("'AC Power'") != std::string_view::npos ||
            text.find("'UPS Power'") != std::string_view::npos;
  s.Percent = -1;
  if (text.find("InternalBattery") != std::string_view::npos) {
    int v = 0;
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), PercentPattern(), &v) &&
        v <= 100) {
      s.Percent = v;
    }
  }
  return s;
}

std::unique_ptr<Reader> NewPmset(std::string program) {
  return std::make_unique<Pmset>(std::move(program));
}

std::unique_ptr<Reader> NewSysfs(std::string root) {
  return std::make_unique<Sysfs>(std::move(root));
}

std::unique_ptr<Reader> New() {
#if defined(__APPLE__)
  return NewPmset();
#else
  return NewSysfs();
#endif
}

}  // namespace qor::power
