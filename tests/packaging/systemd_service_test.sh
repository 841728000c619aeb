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
. "$(dirname "$0")/prelude.sh"

# prelude.sh's skip is for what this machine does not allow. This one is for
# what CI provides: the tools (scripts/deps installs them), the apt sources
# that a root is made from, a machine that boots containers. Under CI such a
# skip hides a fault, and fails.
skip_outside_ci() {
  [ "${CI:-}" != true ] || fail_now "$* (CI=true: where CI runs, this test must run)"
  skip "$@"
}

[ "$(id -u)" = 0 ] || skip "making and booting a container needs root"
for tool in mmdebstrap:mmdebstrap systemd-nspawn:systemd-container nsenter:util-linux \
  setsid:util-linux dpkg-deb:dpkg flock:util-linux unshare:util-linux; do
  command -v "${tool%%:*}" >/dev/null 2>&1 ||
    skip_outside_ci "${tool%%:*} is not installed (Debian package ${tool#*:})"
done
# A container runs in namespaces of its own, which a machine may deny even to
# root: inside a container without the privilege to make them, say.
namespaces=$(unshare --mount --pid --uts --ipc --fork true 2>&1) ||
  skip "this machine cannot make the namespaces of a container: $namespaces"

set -- "$package_dir"/tolvo_*.deb
[ $# = 1 ] && [ -f "$1" ] || fail_now "no single package in $package_dir: $*"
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
  skip_outside_ci "mmdebstrap could not make a Debian root (log above)"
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
  [ "$1" = run ] && skip_outside_ci "this machine cannot boot a systemd container (log above)"
  fail_now "the container of case $1 did not boot"
}

# show PROPERTY: the service's property, as systemctl show gives it.
show() { inside systemctl show -p "$1" --value tolvo-auto.service; }
journal_has() { inside journalctl -b -o cat --no-pager | grep -Fxq -- "$1"; }
connections() { inside journalctl -b -u tolvo-auto.service -o cat --no-pager | grep -c -Fx -- "* Connecting to Vekta board"; }
connected_times() { [ "$(connections)" -ge "$1" ]; }
is_state() { [ "$(show ActiveState)" = "$1" ]; }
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

# restarted_times N: systemd has restarted the service N times, and it runs.
restarted_times() { [ "$(show NRestarts)" = "$1" ] && is_state active; }
# The main process's exits as systemd logged them.
exits() { inside journalctl -b -u tolvo-auto.service -o cat --no-pager | grep -c -F -- "$1"; }
# edit_settings VALUE: an administrator's editor sets the calibration's first
# value in the settings file (a new file renamed over it).
edit_settings() {
  sed "s/calibration = \[ [0-9.]*,/calibration = [ $1,/" "$(etc tolvo/settings.conf)" \
    >"$(etc tolvo/settings.conf.edit)"
  mv "$(etc tolvo/settings.conf.edit)" "$(etc tolvo/settings.conf)"
}
edited() { grep -q "calibration = \[ $1, " "$(etc tolvo/settings.conf)"; }

# Start, stop, save; a second start loads the save; ten restarts by hand all
# succeed; a signal sent by hand ends the run in order and the service comes
# back; an edit during the run is kept, status 5, no failure. Meanwhile a
# copy of the unit whose library fails at once loops until the start limit
# stops it, within about a minute: the cases below fill that minute.
boot_or_skip run
install_package
# A reload forgets the start limit's count: the environment of the later
# cases comes from a file, read at each start, and the watchdog is short
# from the first (a healthy run feeds it every second).
configure "" "EnvironmentFile=-/etc/tolvo-test/environment
WatchdogSec=3"
mkdir -p "$(etc tolvo-test)"
echo 'devices = ( { id = 1; } );' >"$(etc tolvo-test/broken.scenario)"
cp "/proc/$container_pid/root$(inside systemctl show -p FragmentPath --value tolvo-auto.service)" \
  "$(etc systemd/system/tolvo-crash.service)"
mkdir -p "$(etc systemd/system/tolvo-crash.service.d)"
printf '[Service]\nEnvironment=TOLVO_SIM_SCENARIO=/etc/tolvo-test/broken.scenario\n' \
  >"$(etc systemd/system/tolvo-crash.service.d/test.conf)"
inside systemctl daemon-reload
# Enabled, the unit stays loaded when it stops, with its exit status to read.
inside systemctl enable tolvo-auto.service >/dev/null 2>&1 || fail "systemctl enable"
crash_started=$(date +%s)
inside systemctl start --no-block tolvo-crash.service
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
# An administrator's edit-and-restart rounds: the start limit counts them.
for round in 1 2 3 4 5 6 7 8 9 10; do
  inside systemctl restart tolvo-auto.service || fail "systemctl restart number $round"
done
is_state active || fail "after ten restarts the service is $(show ActiveState)"
wait_for 10 connected_times 12 || fail "ten restarts connected $(($(connections) - 2)) times"
# Each signal by hand: the run ends in order and saves (a save renames a new
# file into place, so the inode tells that it was written), and the service
# is back. Before SIGTERM the administrator edits the file: that run keeps
# the edit, and the service is back as well.
restarts=0
for signal in HUP INT TERM; do
  inode_before=$(stat -c %i "$(etc tolvo/settings.conf)")
  [ $signal = TERM ] && edit_settings 1.125
  : >"$(etc tolvo/trace)"
  inside systemctl kill -s $signal tolvo-auto.service
  restarts=$((restarts + 1))
  wait_for 20 restarted_times $restarts ||
    fail "SIG$signal by hand: $(show ActiveState), restarted $(show NRestarts) times"
  [ "$(trace_from 'stop 0xb8c000e 0x1a.*' | sed 's/ .*//' | grep -v '^idle$' | head -n 5 | tr '\n' ' ')" = \
    "stop get_settings ~InputHandler shutdown ~Core " ] ||
    fail "the run ended by SIG$signal traced: $(cat "$(etc tolvo/trace)")"
  if [ $signal = TERM ]; then
    edited 1.125 || fail "the edit was not kept: $(cat "$(etc tolvo/settings.conf)")"
    # The library calibrated as the loaded file says: the run changed nothing,
    # so no copy of its settings goes beside the edit.
    set -- "$(etc tolvo)"/settings.conf.new*
    [ ! -e "$1" ] || fail "a run that changed nothing left $1 beside the edit"
  else
    [ "$(stat -c %i "$(etc tolvo/settings.conf)")" != "$inode_before" ] || fail "SIG$signal saved no settings"
  fi
done
# Stopped after an edit: status 5, and the unit is not failed.
wait_for 10 connected_times 15 || fail "the run after the edit connected no device"
# Past the calibration that the library makes 100 ms after the start, so that
# the run has changed what it loaded and its settings go beside the edit.
sleep 1
edit_settings 1.25
inside systemctl stop tolvo-auto.service || fail "systemctl stop after an edit"
[ "$(show ExecMainStatus)" = 5 ] || fail "stopped after an edit: status $(show ExecMainStatus)"
[ "$(show Result)" = success ] && is_state inactive ||
  fail "stopped after an edit: $(show ActiveState), result $(show Result)"
inside systemctl --failed --no-legend --plain | grep -q tolvo-auto && fail "listed by systemctl --failed"
edited 1.25 || fail "the edit before the stop was not kept: $(cat "$(etc tolvo/settings.conf)")"
# Then a read-only root without the settings directory: the service starts,
# the device runs, and tolvo-cli reports the directory. systemctl start
# returns once the service is ready, with the device named in its status;
# the watchdog leaves a healthy run alone, and restarts a frozen one even
# when its ordered stop cannot save (status 1). The start limit's count
# begins again here, as after an administrator's reset-failed.
inside systemctl reset-failed tolvo-auto.service
mv "$(etc tolvo/scenario.conf)" "$(etc tolvo-test/scenario.conf)"
sed -i 's/^devices = ($/init_delay_ms = 2000;\n&/' "$(etc tolvo-test/scenario.conf)"
printf 'TOLVO_SIM_SCENARIO=/etc/tolvo-test/scenario.conf\nTOLVO_SIM_TRACE=\n' >"$(etc tolvo-test/environment)"
rm -r "$(etc tolvo)"
inside mount --bind /etc /etc && inside mount -o remount,bind,ro /etc || fail "making /etc read-only"
before=$(now_ms)
inside systemctl start tolvo-auto.service || fail "systemctl start with a slow init"
took=$(($(now_ms) - before))
[ "$took" -ge 2000 ] || fail "systemctl start returned after $took ms, before the init's 2 s"
[ "$(show StatusText)" = "Running Vekta board (id b8c000e, address 1a)" ] ||
  fail "status when started: '$(show StatusText)'"
journal_has "* Error locking settings file /etc/tolvo/settings.conf: cannot create directory /etc/tolvo: Read-only file system" ||
  fail "the journal does not report the directory: $(inside journalctl -b -u tolvo-auto.service -o cat --no-pager)"
first_pid=$(show MainPID)
sleep 5
[ "$(show MainPID)" = "$first_pid" ] && [ "$(show NRestarts)" = 0 ] && is_state active ||
  fail "a healthy run under a 3 s watchdog: pid $(show MainPID), $(show NRestarts) restarts"
# Frozen until the watchdog asks it to stop, then thawed: it stops in order
# and its save fails.
inside systemctl kill -s STOP --kill-whom=main tolvo-auto.service
wait_for 10 journal_has "tolvo-auto.service: Watchdog timeout (limit 3s)!" ||
  fail "the journal names no watchdog timeout"
inside systemctl kill -s CONT --kill-whom=main tolvo-auto.service
wait_for 30 restarted_times 1 || fail "the frozen run was not restarted: $(show ActiveState), $(show NRestarts)"
[ "$(show MainPID)" != "$first_pid" ] || fail "the restarted run has the frozen one's pid"
[ "$(exits 'Main process exited, code=exited, status=1/FAILURE')" = 1 ] ||
  fail "the frozen run's end: $(inside journalctl -b -u tolvo-auto.service -o cat --no-pager | grep 'Main process')"
journal_has "* Error saving settings file /etc/tolvo/settings.conf: cannot create directory /etc/tolvo: Read-only file system" ||
  fail "the journal does not report the failed save"
# By now the crash loop has met the start limit; it must within 90 s.
crash_stopped() {
  inside journalctl -b -u tolvo-crash.service -o cat --no-pager |
    grep -Fxq "tolvo-crash.service: Start request repeated too quickly."
}
wait_for 90 crash_stopped ||
  fail "the crash loop still runs: $(inside systemctl show -p NRestarts tolvo-crash.service)"
[ "$(inside systemctl show -p ActiveState --value tolvo-crash.service)" = failed ] ||
  fail "the crash loop is $(inside systemctl show -p ActiveState --value tolvo-crash.service)"
ended=$(date -d "$(inside systemctl show -p InactiveEnterTimestamp --value tolvo-crash.service)" +%s)
took=$((ended - crash_started))
[ "$took" -ge 30 ] && [ "$took" -le 90 ] || fail "the crash loop stopped after $took s"
halt

# An upgrade keeps an administrator's enable, and so do a removal and a
# reinstall, which runs the service again; a purge removes what tolvo-cli
# wrote in /etc/tolvo, and nothing of the administrator's, and forgets the
# enable, with no process or unit left.
boot_or_skip purge
install_package
inside systemctl enable --now tolvo-auto.service >/dev/null 2>&1 || fail "systemctl enable --now"
install_package
[ "$(inside systemctl is-enabled tolvo-auto.service)" = enabled ] || fail "the upgrade disabled the service"
is_state active || fail "the service is $(show ActiveState) after the upgrade"
no_tolvo_cli() { [ -z "$(inside sh -c 'grep -lx tolvo-cli /proc/[0-9]*/comm' 2>/dev/null)" ]; }
inside dpkg -r tolvo >"$scratch/dpkg.last" 2>&1 || { cat "$scratch/dpkg.last"; fail "dpkg -r"; }
no_tolvo_cli || fail "a tolvo-cli runs after the removal"
[ -L "$(etc systemd/system/multi-user.target.wants/tolvo-auto.service)" ] ||
  fail "the removal disabled the service"
install_package
[ "$(inside systemctl is-enabled tolvo-auto.service)" = enabled ] || fail "the reinstall: $(inside systemctl is-enabled tolvo-auto.service)"
wait_for 10 is_state active || fail "the service is $(show ActiveState) after the reinstall"
inside dpkg -r tolvo >"$scratch/dpkg.last" 2>&1 || { cat "$scratch/dpkg.last"; fail "dpkg -r"; }
[ -f "$(etc tolvo/settings.conf)" ] || fail "the removal kept no settings file"
for leftover in settings.conf.new-a1B2c3 settings.conf.new-run settings.conf.tmp-Z9y8x7 notes; do
  : >"$(etc tolvo/$leftover)"
done
inside dpkg -P tolvo >"$scratch/dpkg.last" 2>&1 || { cat "$scratch/dpkg.last"; fail "dpkg -P"; }
grep -i warning "$scratch/dpkg.last" && fail "dpkg -P warns"
no_tolvo_cli || fail "a tolvo-cli runs after the purge"
[ "$(show LoadState)" = not-found ] || fail "after the purge the unit is $(show LoadState)"
[ -z "$(find "$(etc systemd)" -name 'tolvo-auto.service*')" ] ||
  fail "after the purge: $(find "$(etc systemd)" -name 'tolvo-auto.service*')"
[ "$(ls -A "$(etc tolvo)" | tr '\n' ' ')" = "notes " ] ||
  fail "after the purge /etc/tolvo holds: $(ls -A "$(etc tolvo)")"
halt

# In the journal each line has its priority, its kind's MESSAGE_ID and the
# device's fields; the catalog that the package installs explains it.
boot_or_skip journal
install_package
configure ""
cat >"$(etc tolvo/scenario.conf)" <<END
devices = (
  { id = 0x0B8C000E; address = 0x1A; name = "Vekta board";
    presence = ( { at = 0; status = 1; }, { at = 1500; status = 0; }, { at = 2800; absent = true; } ); }
);
END
# Not libconfig: an error line at the start.
echo 'version = ' >"$(etc tolvo/settings.conf)"
unit_journal() { inside journalctl -b -u tolvo-auto.service --no-pager "$@"; }
disconnected() { unit_journal -o cat | grep -Fxq '* Disconnected!'; }
inside systemctl start tolvo-auto.service || fail "systemctl start (journal)"
wait_for 15 disconnected || fail "no '* Disconnected!' in the journal"
inside systemctl stop tolvo-auto.service || fail "systemctl stop (journal)"
# entry MESSAGE FIELD...: the JSON entry of the line MESSAGE holds each
# "NAME":"value" given.
entry() {
  line=$(unit_journal -o json | grep -F "\"MESSAGE\":\"$1\"" | head -n 1)
  [ -n "$line" ] || { fail "no journal entry '$1'"; return; }
  shift
  for field in "$@"; do
    case $line in *"$field"*) ;; *) fail "the entry lacks $field: $line" ;; esac
  done
}
device_fields='"TOLVO_DEVICE_ID":"b8c000e" "TOLVO_DEVICE_ADDRESS":"1a" "TOLVO_DEVICE_NAME":"Vekta board"'
# shellcheck disable=SC2086
entry "* Connecting to Vekta board" '"PRIORITY":"6"' \
  '"MESSAGE_ID":"c383e1268cc145df81a1477aa7a1dda6"' '"SYSLOG_IDENTIFIER":"tolvo-cli"' $device_fields
# shellcheck disable=SC2086
entry "* Disconnected!" '"PRIORITY":"4"' '"MESSAGE_ID":"90171fdac06d440882f66354dc73a97e"' \
  $device_fields
entry "* Error parsing config file" '"PRIORITY":"3"' \
  '"MESSAGE_ID":"dcc37f7ef5574072af9a0955cd86b3c2"'
warnings=$(unit_journal -p warning -o cat)
case $warnings in
  *"* Error parsing config file"*"* Disconnected!"*) ;;
  *) fail "journalctl -p warning shows: $warnings" ;;
esac
case $warnings in *"* Connecting to"*) fail "an info line at -p warning: $warnings" ;; esac
unit_journal -x | grep -Fq "Subject: The running device is disconnected" ||
  fail "journalctl -x explains no '* Disconnected!'"
# The save's echo, the last lines before the exit, still count as the unit's.
rm "$(etc tolvo/settings.conf)"
cat >"$(etc tolvo/scenario.conf)" <<END
devices = ( { id = 0x0B8C000E; address = 0x1A; name = "Vekta board"; } );
settings_updates = ( { after = 100; id = 0x0B8C000E; params = ( { name = "x.gain"; value = 3; } ); } );
END
inside systemctl start tolvo-auto.service || fail "second systemctl start (journal)"
sleep 1
inside systemctl stop tolvo-auto.service || fail "second systemctl stop (journal)"
sleep 1
entry "* name:x.gain value:3" '"PRIORITY":"6"' '"MESSAGE_ID":"87f116b5f77e4c3ba1d4014422e7a3eb"' \
  '"_SYSTEMD_UNIT":"tolvo-auto.service"'
halt

finish
