#!/bin/sh
# Runs a command against a real Secret Service of its own: call it under dbus-run-session, which
# gives it a private session bus. gnome-keyring-daemon starts on that bus with a new, unlocked
# login keyring in a temporary home, so that nothing of the user's own keyring is touched.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
# The keyring's own password, on standard input only; the test's keyring is thrown away.
printf '%s' "kestrel-test-keyring" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
"$@"
