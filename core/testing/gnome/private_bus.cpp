/*
 * Runs a dbus-daemon of the test's own on a socket in a fresh temporary folder and stops it on
 * destruction. Start makes the folder, writes a session-type config that listens there with a
 * policy allowing every send and every name, runs the daemon with --fork, and reads its address
 * and pid back from its stdout. The destructor signals that pid and removes the folder. Any early
 * Fail drops bus, so whatever was already set up is undone by the destructor.
 */
#include "testing/gnome/private_bus.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "internal/base/context.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"

namespace qor::gnometest {

Result<std::unique_ptr<PrivateBus>> PrivateBus::Start() {
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  std::string tmpl = (std::filesystem::temp_directory_path() / "qor-bus-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so tmpl itself becomes the folder's path; on failure
  // dir_ is still empty and the destructor removes nothing.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(SysError("mkdtemp", tmpl, errno));
  bus->dir_ = tmpl;

  std::string config = JoinPath(bus->dir_, "bus.conf");
  QOR_RETURN_IF_ERROR(WriteFile(config,
                                fmt::format(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                            bus->dir_),
                                0600));

  // Both --print options write to stdout; the parsing below takes the first line as the address
  // and the second as the pid.
  childproc::Command cmd{
      .path = "dbus-daemon",
      .args = {"--config-file=" + config, "--fork", "--print-address=1", "--print-pid=1"}};
  // The ten-second bound covers only this run, and cancel is called as soon as Run has returned.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  QOR_ASSIGN_OR_RETURN(auto out, childproc::Run(ctx, cmd));
  cancel();
  if (!out.status.Success()) {
    return Fail(fmt::format("dbus-daemon: {}: {}", out.status.String(), TrimSpace(out.err)));
  }
  auto lines = Split(TrimSpace(out.out), "\n");
  if (lines.size() < 2) return Fail(fmt::format("dbus-daemon printed {}", Quote(out.out)));
  bus->address_ = std::string(TrimSpace(lines[0]));
  std::string_view pid_text = TrimSpace(lines[1]);
  auto [_, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), bus->pid_);
  // A pid that fails to parse, or is 0 or negative, is reset to -1 so the destructor sends no
  // signal: kill with 0 or -1 would reach a whole process group or every process.
  if (ec != std::errc() || bus->pid_ <= 0) {
    bus->pid_ = -1;
    return Fail(fmt::format("dbus-daemon printed pid {}", Quote(pid_text)));
  }
  return bus;
}

PrivateBus::~PrivateBus() {
  // The daemon forked away from us, so it is no child to reap: its pid is
  // only ever the one it printed.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  // remove_all with an error_code does not throw here, and a failed removal is ignored.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace qor::gnometest
