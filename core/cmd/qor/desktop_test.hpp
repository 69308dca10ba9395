// The desktop that qor's window commands and serve record from in tests: a
// throw-away session on a private session bus, and the fake shell running
// qor's installed extension.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/base/error.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/connectors/window/gnome_extension.hpp"
#include "testing/gnome/fake_shell.hpp"
#include "testing/gnome/private_bus.hpp"
#include "testing/gnome/session_env.hpp"

namespace qor::cmd {

// Starts the session and its bus (the session's DBUS_SESSION_BUS_ADDRESS).
inline void StartSession(std::unique_ptr<gnometest::SessionEnv>& env, std::unique_ptr<gnometest::PrivateBus>& bus) {
  auto started = gnometest::SessionEnv::Start();
  ASSERT_TRUE(started.has_value()) << ErrText(started);
  env = std::move(*started);
  auto on = gnometest::PrivateBus::Start();
  ASSERT_TRUE(on.has_value()) << ErrText(on);
  bus = std::move(*on);
  env->Set("DBUS_SESSION_BUS_ADDRESS", bus->Address());
}

// Starts the shell on bus once `qor gnome-extension install` ended as
// installed says, with the token the extension was installed with.
inline void StartShell(const childproc::Output& installed, const gnometest::PrivateBus& bus,
                       std::unique_ptr<gnometest::FakeShell>& shell) {
  ASSERT_EQ(installed.status.code, 0) << installed.err;
  auto dir = window::GnomeExtensionDir();
  ASSERT_TRUE(dir.has_value());
  auto started = gnometest::FakeShell::Start({.BusAddress = bus.Address(), .TokenPath = *dir + "/token"});
  ASSERT_TRUE(started.has_value()) << ErrText(started);
  shell = std::move(*started);
}

}  // namespace qor::cmd
