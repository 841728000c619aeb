#!/bin/sh
# tolvo-auto.service under a real systemd: each case boots a throw-away copy
# of a Debian root in a container, installs the package there and drives the
# service as an administrator would. The root is made once with mmdebstrap
# and kept in CACHE_DIR, named by a hash of its packages and apt sources.
# A machine that cannot make or boot the container skips the test (77), with
# the reason on a line "SKIP: REASON". Under CI (CI=true), which installs
# every tool and reaches the apt sources, only a machine without root or
# without the namespaces of a container skips: any other skip fails there.
# Usage: systemd_service_test.sh PACKAGE_DIR SCRATCH_DIR CACHE_DIR
set -u

# Descriptors that the caller left open would reach every program here, and
# Debian 12's mmdebstrap hands apt a "cat >&N" for each, which sh cannot run
# for N of 10 and above. The script runs again with none open but 0 to 2;
# bash closes them, as sh cannot name those above 9.
if [ -z "${TOLVO_TEST_DESCRIPTORS_CLOSED:-}" ]; then
  exec env TOLVO_TEST_DESCRIPTORS_CLOSED=1 bash -c '
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      # Not the directory that the list was read from, closed by now.
      [ "$fd" -gt 2 ] && [ -e "/proc/self/fd/$fd" ] && eval "exec $fd>&-"
    done
    exec sh "$0" "$@"' "$0" "$@"
fi
unset TOLVO_TEST_DESCRIPTORS_CLOSED

package_dir=$1
scratch=$2
cache=$3
failed=0

fail() {
  echo "FAIL: $*"
  failed=1
}
# A skip for what this machine does not allow.
skip_machine() {
  echo "SKIP: $*"
  exit 77
}
# A skip for what CI provides: the tools (scripts/deps installs them), the
# apt sources that a root is made from, a machine that boots containers.
# Under CI such a skip hides a fault, and fails.
skip() {
  [ "${CI:-}" != true ] || {
    echo "FAIL: $* (CI=true: where CI runs, this test must run)"
    exit 1
  }
  skip_machine "$@"
}

[ "$(id -u)" = 0 ] || skip_machine "making and booting a container needs root"
for tool in mmdebstrap:mmdebstrap systemd-nspawn:systemd-container nsenter:util-linux \
  setsid:util-linux dpkg-deb:dpkg flock:util-linux unshare:util-linux; do
  command -v "${tool%%:*}" >/dev/null 2>&1 ||
    skip "${tool%%:*} is not installed (Debian package ${tool#*:})"
done
# A container runs in namespaces of its own, which a machine may deny even to
# root: inside a container without the privilege to make them, say.
namespaces=$(unshare --mount --pid --uts --ipc --fork true 2>&1) ||
  skip_machine "this machine cannot make the namespaces of a container: $namespaces"

set -- "$package_dir"/tolvo_*.deb
[ $# = 1 ] && [ -f "$1" ] || { echo "FAIL: no single package in $package_dir: $*"; exit 1; }
deb=$1
rm -rf "$scratch"
mkdir -p "$scratch" "$cache"

# The root: systemd, dbus and what the package depends on (first of each
# alternative, without versions), from the host's apt sources.
packages=$( (echo systemd; echo dbus; dpkg-deb -f "$deb" Depends | tr ',' '\n' |
  sed 's/|.*//; s/(.*)//; s/[[:space:]]//g') | grep . | sort -u | tr '\n' ',' | sed 's/,$//')
sources=$(ls /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
  2>/dev/null)
[ -n "$sources" ] || sources=http://deb.debian.org/debian
key=$( (echo "$packages"; for source in $sources; do cat "$source" 2>/dev/null || echo "$source"; done) |
  sha256sum | cut -c1-16)
root="$cache/bookworm-$key"
# A run holds a shared lock on its root's lock file until it ends, so that a
# run of another checkout, with other packages, never removes a root in use.
exec 8>>"$root.lock"
(
  flock 9
  if [ ! -d "$root" ]; then
    rm -rf "$root.new"
    # shellcheck disable=SC2086 # one argument per sources file
    mmdebstrap --variant=minbase --include="$packages" bookworm "$root.new" $sources \
      >"$scratch/mmdebstrap.log" 2>&1 8>&- 9>&- && mv "$root.new" "$root" || exit 0
  fi
  # Taken while no other run can look for roots to remove.
  flock -s 8
  # Roots of other package lists or sources are not booted again, once no run uses them.
  for old in "$cache"/bookworm-*; do
    case $old in "$root" | "$root".* | *.lock) continue ;; esac
    flock -n "$old.lock" rm -rf "$old" && rm -f "$old.lock"
  done
) 9>"$cache/lock"
[ -d "$root" ] || {
  tail -n 20 "$scratch/mmdebstrap.log"
  skip "mmdebstrap could not make a Debian root (log above)"
}
# systemd-nspawn shares mounts with a container through this directory.
mkdir -p /run/systemd/nspawn/propagate

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds.
wait_for() {
  deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
nspawn_pid=""
container_pid=""
# Runs a command inside the container, in a session of its own so that a
# signal to its process group never reaches this script.
inside() {
  setsid -w nsenter -t "$container_pid" -a "$@" </dev/null
}
halt() {
  [ -n "$nspawn_pid" ] || return 0
  kill -TERM "$nspawn_pid" 2>/dev/null
  wait_for 10 nspawn_ended ||
    {
      # A systemd still starting ignores the request to halt: ending the
      # container's init ends the container, and systemd-nspawn then removes
      # its copy of the root.
      [ -n "$container_pid" ] && kill -KILL "$container_pid" 2>/dev/null
      wait_for 10 nspawn_ended || kill -KILL "$nspawn_pid" 2>/dev/null
    }
  wait "$nspawn_pid" 2>/dev/null
  nspawn_pid=""
}
nspawn_ended() { ! kill -0 "$nspawn_pid" 2>/dev/null; }
trap halt EXIT
trap 'exit 1' INT TERM

# boot NAME: an ephemeral copy of the root, the package's directory bound
# read-only at /mnt/tolvo; returns once its systemd has finished starting.
boot() {
  log="$scratch/$1.log"
  systemd-nspawn -q -x -b --register=no --keep-unit --console=passive -D "$root" \
    --bind-ro="$(realpath "$package_dir"):/mnt/tolvo" </dev/null >"$log" 2>&1 &
  nspawn_pid=$!
  container_pid=""
  tries=0
  while [ -z "$container_pid" ] && [ $tries -lt 300 ] && kill -0 "$nspawn_pid" 2>/dev/null; do
    sleep 0.1
    tries=$((tries + 1))
    # Its init: the child of systemd-nspawn once that has become systemd.
    child=$(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null | tr -d ' ')
    [ -n "$child" ] && [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && container_pid=$child
  done
  [ -n "$container_pid" ] || return 1
  # systemctl fails until systemd has its private socket up.
  wait_for 30 system_started
  [ "$state" = running ] || [ "$state" = degraded ] || { echo "system state: $state" >>"$log"; return 1; }
}
system_started() {
  state=$(inside systemctl is-system-running --wait 2>/dev/null)
  # "offline": systemd has not yet made /run/systemd/system, early in its start.
  [ -n "$state" ] && [ "$state" != offline ]
}
boot_or_skip() {
  boot "$1" && return 0
  cat "$scratch/$1.log"
  halt
  [ "$1" = run ] && skip "this machine cannot boot a systemd container (log above)"
  echo "FAIL: the container of case $1 did not boot"
  exit 1
}

# show PROPERTY: the service's property, as systemctl show gives it.
show() { inside systemctl show -p "$1" --value tolvo-auto.service; }
journal_has() { inside journalctl -b -o cat --no-pager | grep -Fxq -- "$1"; }
connections() { inside journalctl -b -u tolvo-auto.service -o cat --no-pager | grep -c -Fx -- "* Connecting to Vekta board"; }
connected_times() { [ "$(connections)" -ge "$1" ]; }
is_state() { [ "$(show ActiveState)" = "$1" ]; }
restarted() { [ "$(show NRestarts)" = 1 ] && is_state active; }
etc() { echo "/proc/$container_pid/root/etc/$1"; }

install_package() {
  inside dpkg -i "/mnt/tolvo/${deb##*/}" >>"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log"; fail "dpkg -i"; }
}
# configure SCENARIO_HEAD [UNIT_LINES]: the simulated library's scenario in
# /etc/tolvo, the Vekta board calibrated 100 ms after each start, and a
# drop-in that hands it and a trace to the service.
configure() {
  cat >"$(etc tolvo/scenario.conf)" <<END
$1
devices = (
  { id = 0x0B8C000E; address = 0x1A; name = "Vekta board";
    motion = { count = 0; interval_us = 10000; }; }
);
settings_updates = (
  { after = 100; id = 0x0B8C000E; name = "Vekta board";
    calibration = [ 1.0625, 0.0, 0.015625, 0.0, 0.9375, -0.03125, 0.0, 0.0 ]; }
);
END
  mkdir -p "$(etc systemd/system/tolvo-auto.service.d)"
  cat >"$(etc systemd/system/tolvo-auto.service.d/test.conf)" <<END
[Service]
Environment=TOLVO_SIM_SCENARIO=/etc/tolvo/scenario.conf TOLVO_SIM_TRACE=/etc/tolvo/trace
${2:-}
END
  inside systemctl daemon-reload
}
# The lines of the trace from the first that equals $1 on.
trace_from() { sed -n "/^$1\$/,\$p" "$(etc tolvo/trace)"; }
check_exit() {
  [ "$(show Result)" = success ] || fail "$1: result $(show Result)"
  # Code 1 (CLD_EXITED): the program exited, and was not ended by a signal.
  [ "$(show ExecMainCode)/$(show ExecMainStatus)" = 1/0 ] ||
    fail "$1: exit code/status $(show ExecMainCode)/$(show ExecMainStatus)"
  [ "$(show NRestarts)" = 0 ] || fail "$1: restarted $(show NRestarts) times"
}

# Start, stop, save; a second start loads the save; SIGHUP stops in order.
boot_or_skip run
install_package
configure ""
# Enabled, the unit stays loaded when it stops, with its exit status to read.
inside systemctl enable tolvo-auto.service >/dev/null 2>&1 || fail "systemctl enable"
inside systemctl start tolvo-auto.service || fail "systemctl start"
wait_for 10 connected_times 1 || fail "no '* Connecting to Vekta board' in the journal"
sleep 1
before=$(now_ms)
inside systemctl stop tolvo-auto.service || fail "systemctl stop"
took=$(($(now_ms) - before))
[ "$took" -lt 3000 ] || fail "systemctl stop took $took ms"
check_exit "stop"
grep -q 'calibration = \[ 1.0625, 0.0, 0.015625, 0.0, 0.9375, -0.03125, 0.0, 0.0 \]' \
  "$(etc tolvo/settings.conf)" || fail "the stop saved: $(cat "$(etc tolvo/settings.conf)")"
: >"$(etc tolvo/trace)"
inside systemctl start tolvo-auto.service || fail "second systemctl start"
wait_for 10 connected_times 2 || fail "the second start connected no device"
[ "$(sed -n 's/^set_settings //p' "$(etc tolvo/trace)")" = 1 ] ||
  fail "the second start loaded: $(cat "$(etc tolvo/trace)")"
# A save renames a new file into place: the inode tells that it was written
# (removing the file instead would count as an administrator's edit).
inode_before=$(stat -c %i "$(etc tolvo/settings.conf)")
inside systemctl kill -s HUP tolvo-auto.service
wait_for 10 is_state inactive || fail "SIGHUP left the service $(show ActiveState)"
check_exit "SIGHUP"
[ "$(stat -c %i "$(etc tolvo/settings.conf)")" != "$inode_before" ] || fail "SIGHUP saved no settings"
[ "$(trace_from 'stop 0xb8c000e 0x1a.*' | sed 's/ .*//' | grep -v '^idle$' | tr '\n' ' ')" = \
  "stop get_settings ~InputHandler shutdown ~Core " ] ||
  fail "the run ended by SIGHUP traced: $(cat "$(etc tolvo/trace)")"
halt

# systemctl start returns once the service is ready, with the device named in
# its status; the watchdog leaves a healthy run alone and restarts a frozen one.
boot_or_skip watchdog
install_package
configure "init_delay_ms = 2000;" "WatchdogSec=3"
before=$(now_ms)
inside systemctl start tolvo-auto.service || fail "systemctl start with a slow init"
took=$(($(now_ms) - before))
[ "$took" -ge 2000 ] || fail "systemctl start returned after $took ms, before the init's 2 s"
[ "$(show StatusText)" = "Running Vekta board (id b8c000e, address 1a)" ] ||
  fail "status when started: '$(show StatusText)'"
first_pid=$(show MainPID)
sleep 5
[ "$(show MainPID)" = "$first_pid" ] && [ "$(show NRestarts)" = 0 ] && is_state active ||
  fail "a healthy run under a 3 s watchdog: pid $(show MainPID), $(show NRestarts) restarts"
inside systemctl kill -s STOP --kill-whom=main tolvo-auto.service
wait_for 30 restarted || fail "the frozen run was not restarted: $(show ActiveState), $(show NRestarts)"
[ "$(show MainPID)" != "$first_pid" ] || fail "the restarted run has the frozen one's pid"
journal_has "tolvo-auto.service: Watchdog timeout (limit 3s)!" ||
  fail "the journal names no watchdog timeout"
halt

# An upgrade keeps an administrator's enable; a purge while the service runs
# leaves no process, unit or settings directory.
boot_or_skip purge
install_package
inside systemctl enable --now tolvo-auto.service >/dev/null 2>&1 || fail "systemctl enable --now"
install_package
[ "$(inside systemctl is-enabled tolvo-auto.service)" = enabled ] || fail "the upgrade disabled the service"
is_state active || fail "the service is $(show ActiveState) after the upgrade"
inside dpkg -P tolvo >>"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -P"; }
[ -z "$(inside sh -c 'grep -lx tolvo-cli /proc/[0-9]*/comm' 2>/dev/null)" ] ||
  fail "a tolvo-cli runs after the purge"
[ "$(show LoadState)" = not-found ] || fail "after the purge the unit is $(show LoadState)"
[ -z "$(find "$(etc systemd)" -name 'tolvo-auto.service*')" ] ||
  fail "after the purge: $(find "$(etc systemd)" -name 'tolvo-auto.service*')"
[ ! -e "$(etc tolvo)" ] || fail "after the purge /etc/tolvo holds: $(ls -A "$(etc tolvo)")"
halt

[ "$failed" = 0 ] && echo "PASS"
exit $failed
