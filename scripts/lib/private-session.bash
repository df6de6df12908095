# A private D-Bus session bus for scripts/with-keyring and scripts/with-session (sourced by both).
#
# The bus, the keyring started here and whatever the bus starts on demand (the services it activates
# and their children) carry a mark in their environment. When the script that started the session ends,
# however it ends (even killed with SIGKILL), a watcher ends every process with that mark and removes
# the session's folder; on a normal end the script waits for that, so nothing of its session outlives
# it. The bus and everything it starts write to a log in that folder, never to the script's own output:
# no leftover can keep a reader of that output waiting for its end.
#
# The bus and the keyring run in a session of their own (setsid), away from the terminal's signals: a
# Ctrl-C reaches the program, which may still use the keyring while it stops.

obx_session_lib="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The name the messages start with (the sourcing script's).
obx_session_name="${obx_session_name:-session}"
# The session's folder (mode 0700): bus socket, logs, keyring control socket.
obx_session_dir=""
obx_session_mark=""
obx_session_watcher_pid=""
obx_session_lifeline=""
obx_session_child=""
obx_session_pending=""

# Whether a process is there and not a zombie.
obx_session_running() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  # The state follows the command name, which is in parentheses.
  stat="${stat##*) }"
  [[ "$stat" != Z* ]]
}

obx_session_say() { echo "$obx_session_name: $*" >&2; }

# Prints the session's logs (bus and keyring) to stderr, indented.
obx_session_show_logs() {
  local log
  for log in "$obx_session_dir"/*.log; do
    [ -s "$log" ] || continue
    echo "  ${log##*/}:" >&2
    sed 's/^/    /' "$log" >&2
  done
}

# Starts the watcher and the bus, and exports DBUS_SESSION_BUS_ADDRESS. Fails (with the reason and the
# bus's log on stderr) when the bus does not come up within 20 s.
obx_session_start() {
  obx_session_dir="$(mktemp -d "${TMPDIR:-/tmp}/obx-session.XXXXXXXXXX")"
  obx_session_mark="OBX_SESSION_MARK=$obx_session_dir"
  # The watcher runs in a process session of its own, so that signals for the script's process group
  # (a SIGKILL for all of it) do not reach it. A coprocess's pipe ends are closed in every program the
  # script starts: only this script (and its own subshells, while they last) holds its input open.
  coproc obx_session_watcher {
    exec setsid "$obx_session_lib/session-watcher" "$obx_session_dir" "$obx_session_mark"
  } 2>/dev/null
  # shellcheck disable=SC2154 # set by coproc
  obx_session_watcher_pid="$obx_session_watcher_PID"
  obx_session_lifeline="${obx_session_watcher[1]}"
  trap obx_session_end EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM

  env "$obx_session_mark" setsid dbus-daemon --session --nofork --nopidfile \
    --address="unix:path=$obx_session_dir/bus" --print-address=3 \
    3>"$obx_session_dir/address" </dev/null >>"$obx_session_dir/bus.log" 2>&1 &
  local bus_pid=$! address="" _
  for _ in $(seq 200); do
    if [ -s "$obx_session_dir/address" ]; then
      read -r address <"$obx_session_dir/address" || true
      [ -n "$address" ] && break
    fi
    if ! obx_session_running "$bus_pid"; then break; fi
    sleep 0.1
  done
  if [ -z "$address" ]; then
    obx_session_say "the private D-Bus session bus did not start"
    obx_session_show_logs
    return 1
  fi
  export DBUS_SESSION_BUS_ADDRESS="$address"
  unset DBUS_SESSION_BUS_PID DBUS_SESSION_BUS_WINDOWID DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE
}

# obx_session_keyring <keyring data folder> <password>: starts gnome-keyring's Secret Service on the
# session bus, its login keyring in <keyring data folder>/keyrings unlocked (made, the first time)
# with the password, which reaches the daemon through a pipe only. Returns once the daemon owns
# org.freedesktop.secrets; fails (with the reason on stderr) when it ends or has not taken the name
# within 20 s. The name is never asked for before: the bus would start a second keyring for it.
obx_session_keyring() {
  local data_home="$1" pid owned _
  printf '%s' "$2" |
    env "$obx_session_mark" XDG_DATA_HOME="$data_home" XDG_RUNTIME_DIR="$obx_session_dir" \
      setsid gnome-keyring-daemon --foreground --unlock --components=secrets >>"$obx_session_dir/keyring.log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    owned="$(dbus-send --session --print-reply --reply-timeout=5000 --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null || true)"
    if [[ "$owned" == *"boolean true"* ]]; then return 0; fi
    if ! obx_session_running "$pid"; then
      obx_session_say "gnome-keyring-daemon ended before it answered on the bus"
      obx_session_show_logs
      return 1
    fi
    sleep 0.1
  done
  obx_session_say "gnome-keyring-daemon did not answer on the bus within 20 s"
  obx_session_show_logs
  return 1
}

# Passes a signal on to the command of obx_session_run, or keeps it for the command about to start.
obx_session_forward() {
  if [ -n "$obx_session_child" ]; then
    kill -s "$1" "$obx_session_child" 2>/dev/null || true
  else
    obx_session_pending="$1"
  fi
}

# obx_session_run <command> [arguments...]: runs the command in the session (with this script's
# standard input, and Ctrl-C and Ctrl-\ as usual) and returns its exit status. SIGTERM, SIGINT and
# SIGHUP sent to the script go on to the command, which the script waits for.
obx_session_run() {
  trap 'obx_session_forward TERM' TERM
  trap 'obx_session_forward INT' INT
  trap 'obx_session_forward HUP' HUP
  (
    trap - INT QUIT TERM HUP
    exec "$@"
  ) <&0 &
  obx_session_child=$!
  if [ -n "$obx_session_pending" ]; then obx_session_forward "$obx_session_pending"; fi
  local status
  while :; do
    status=0
    wait "$obx_session_child" || status=$?
    # A signal for the script ends the wait early; the command is still there (or not yet reaped).
    kill -0 "$obx_session_child" 2>/dev/null || break
  done
  obx_session_child=""
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  return "$status"
}

# The EXIT trap: closes the watcher's pipe and waits for it to end the session.
obx_session_end() {
  if [ -n "$obx_session_lifeline" ]; then
    exec {obx_session_lifeline}>&-
    obx_session_lifeline=""
    wait "$obx_session_watcher_pid" 2>/dev/null || true
  fi
}
