#!/bin/sh
# The installed tolvo-auto.service: systemd-analyze verifies it, rates its
# confinement at most 2.5 (OK), and it keeps the service's behaviour
# (readiness and a watchdog, stop by SIGTERM with time for the save, a
# restart after every end not asked for, status 5 a success, a start limit
# that a crash loop meets and an administrator's restarts do not, the
# settings directory writable, device nodes reachable).
# Usage: service_unit_test.sh BUILD_DIR SCRATCH_DIR SETTINGS_FILE
set -u
build_dir=$1
scratch=$2
settings_file=$3
. "$(dirname "$0")/prelude.sh"

need_tool systemd-analyze systemd

rm -rf "$scratch"
mkdir -p "$scratch"
stage="$scratch/stage"
DESTDIR="$stage" cmake --install "$build_dir" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail_now "cmake --install failed"; }
unit=$(find "$stage" -name tolvo-auto.service)
[ -n "$unit" ] || fail_now "no tolvo-auto.service installed"

# The one writable place: the settings directory, made before the confined
# run when it can be, and neither line fails the start when it cannot.
settings_dir=${settings_file%/*}
setting() { grep "^$1=" "$unit"; }
for line in Type=notify WatchdogSec=10 TimeoutAbortSec=5 KillSignal=SIGTERM TimeoutStopSec=15 \
  Restart=always RestartSec=3 SuccessExitStatus=5 StartLimitIntervalSec=120 StartLimitBurst=20 \
  "ExecStartPre=-+/bin/mkdir -p $settings_dir" "ReadWritePaths=-$settings_dir" ProtectSystem=strict; do
  [ "$(setting "${line%%=*}")" = "$line" ] || fail "unit has '$(setting "${line%%=*}")', not '$line'"
done
# Every end not asked for restarts; a directory that cannot be made must not
# fail the start (ConfigurationDirectory= does).
for key in RestartPreventExitStatus ConfigurationDirectory StateDirectory; do
  [ -z "$(setting "$key")" ] || fail "unit has $(setting "$key")"
done
# ProtectClock= closes the device policy on systemd before 252.
for key in PrivateDevices DevicePolicy DeviceAllow ProtectClock; do
  [ -z "$(setting "$key")" ] || fail "unit restricts devices: $(setting "$key")"
done

# systemd-analyze checks that ExecStart is executable and that the man page
# named by Documentation= exists: point both into the staging directory.
mkdir -p "$scratch/verify"
sed "s|^ExecStart=/usr/bin/|ExecStart=$stage/usr/bin/|" "$unit" >"$scratch/verify/tolvo-auto.service"
verdict=$(MANPATH="$stage/usr/share/man" systemd-analyze verify "$scratch/verify/tolvo-auto.service" 2>&1)
status=$?
if [ $status != 0 ] || [ -n "$verdict" ]; then
  fail "systemd-analyze verify ($status): $verdict"
fi

report=$(systemd-analyze security --offline=true --no-pager "$scratch/verify/tolvo-auto.service" 2>&1)
rating=$(printf '%s\n' "$report" | sed -n 's/.*Overall exposure level for tolvo-auto.service: \([0-9.]*\) .*/\1/p')
if [ -z "$rating" ]; then
  fail "systemd-analyze security gave no rating: $report"
elif ! awk -v rating="$rating" 'BEGIN { exit !(rating <= 2.5) }'; then
  fail "exposure $rating, above 2.5:
$report"
fi

finish
