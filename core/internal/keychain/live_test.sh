#!/bin/sh
# Runs the live keychain tests (gtest filter Live*) of the test binary given
# as $1 inside a private session bus with its own gnome-keyring daemon, in a
# temporary HOME that is removed afterwards. The user's own keyring and
# session bus are never touched.
set -u
bin=$1
for tool in dbus-run-session gnome-keyring-daemon secret-tool timeout; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "live keychain tests skipped: $tool is not installed"
    exit 77
  fi
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qor-keychain-live.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home/.local/share" "$tmp/home/.config" "$tmp/home/.cache" "$tmp/run"
chmod 700 "$tmp/home" "$tmp/run"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/.local/share" \
  XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache"
# The password on stdin makes and unlocks the login collection.
timeout -k 5 150 dbus-run-session -- sh -c '
  printf %s qor-live-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  QOR_KEYCHAIN_LIVE=1 "$0" --gtest_filter="Live*"' "$bin"
