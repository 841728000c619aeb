#!/bin/bash
# The ways systemd_service_test.sh skips, each with its reason on a line of its
# own, and the skips that fail under CI=true instead. The tools it needs are
# stubbed on PATH: a missing one is left out, mmdebstrap and systemd-nspawn
# fail as they would where they cannot work. A row may hold descriptors 3 to
# 20 open, which Debian 12's mmdebstrap breaks on; its stub fails whenever
# any descriptor but 0 to 2 reaches it.
# Usage: systemd_skip_test.sh SYSTEMD_SERVICE_TEST SCRATCH_DIR
set -u
script=$1
scratch=$2
. "$(dirname "$0")/prelude.sh"
# The script's own check of root aside, every row gets past it.
[ "$(id -u)" = 0 ] || skip "the rows need root, as the script does"
rm -rf "$scratch"
mkdir -p "$scratch/package"
: >"$scratch/package/tolvo_0.1.0_amd64.deb"

# stubs DIR: every program on the usual PATH, and stubs in place of those
# that the rows change.
stubs() {
  mkdir -p "$1"
  for dir in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
    [ -d "$dir" ] && ln -s "$dir"/* "$1"/ 2>/dev/null
  done
  stub "$1" dpkg-deb 'echo "libc6 (>= 2.34)"'
  stub "$1" mmdebstrap '
    inherited=$(ls -l /proc/self/fd | awk '\''NR > 1 && $9 > 2 && $11 !~ /^\/proc\// { print $9 }'\'')
    [ -z "$inherited" ] || { echo "E: cat >&N failed for the descriptors" $inherited; exit 1; }
    mkdir -p "$4"'
  stub "$1" systemd-nspawn 'echo "Failed to boot: stubbed"; exit 1'
}
# stub DIR NAME BODY: NAME, a shell script of BODY.
stub() {
  rm -f "$1/$2"
  printf '#!/bin/sh\n%s\n' "$3" >"$1/$2"
  chmod +x "$1/$2"
}

# row NAME EXIT LINE CI DESCRIPTORS SETUP: runs the script with stubs that
# SETUP changes (in the stubs' directory $bin), under CI=true when CI is
# "ci", with descriptors 3 to 20 open when DESCRIPTORS is "open"; it must
# exit with EXIT and print LINE.
row() {
  local name=$1 expected=$2 line=$3 ci=$4 descriptors=$5 setup=$6
  local bin="$scratch/$name/bin" output status
  stubs "$bin"
  (cd "$bin" && eval "$setup")
  output=$(
    [ "$descriptors" = open ] && for fd in $(seq 3 20); do eval "exec $fd>>\"\$scratch/held\""; done
    env -u TOLVO_TEST_DESCRIPTORS_CLOSED -u CI ${ci:+CI=true} PATH="$bin" \
      sh "$script" "$scratch/package" "$scratch/$name/scratch" "$scratch/$name/cache" 2>&1
  )
  status=$?
  if [ "$status" != "$expected" ] || ! printf '%s\n' "$output" | grep -Fxq -- "$line"; then
    fail "$name: exit status $status (expected $expected), output:"
    printf '%s\n' "$output" | sed 's/^/  /'
    echo "  expected the line: $line"
  fi
}

root="making and booting a container needs root"
no_tool="mmdebstrap is not installed (Debian package mmdebstrap)"
no_root_made="mmdebstrap could not make a Debian root (log above)"
no_boot="this machine cannot boot a systemd container (log above)"
ci=" (CI=true: where CI runs, this test must run)"
#   name                exit line                             CI  descriptors  setup
row not-root            77 "SKIP: $root"                      ""  ""     "stub . id 'echo 1000'"
row not-root-ci         77 "SKIP: $root"                      ci  ""     "stub . id 'echo 1000'"
row no-mmdebstrap       77 "SKIP: $no_tool"                   ""  ""     "rm mmdebstrap"
row no-mmdebstrap-ci    1  "FAIL: $no_tool$ci"                ci  ""     "rm mmdebstrap"
row no-namespaces       77 "SKIP: this machine cannot make the namespaces of a container: unshare: Operation not permitted" \
                              ""  ""     "stub . unshare 'echo \"unshare: Operation not permitted\" >&2; exit 1'"
row no-namespaces-ci    77 "SKIP: this machine cannot make the namespaces of a container: unshare: Operation not permitted" \
                              ci  ""     "stub . unshare 'echo \"unshare: Operation not permitted\" >&2; exit 1'"
row no-root-made        77 "SKIP: $no_root_made"              ""  ""     "stub . mmdebstrap 'echo E: no network; exit 1'"
row no-root-made-ci     1  "FAIL: $no_root_made$ci"           ci  ""     "stub . mmdebstrap 'echo E: no network; exit 1'"
row no-boot             77 "SKIP: $no_boot"                   ""  ""     ":"
row no-boot-ci          1  "FAIL: $no_boot$ci"                ci  ""     ":"
row descriptors-3-to-20 77 "SKIP: $no_boot"                   ""  open   ":"

# The root made for other packages goes, unless a run holds it: no run
# removes the root that another boots.
cache="$scratch/no-boot/cache"
mkdir -p "$cache/bookworm-idle" "$cache/bookworm-held"
(flock -s 7 && exec sleep 60) 7>>"$cache/bookworm-held.lock" >/dev/null 2>&1 &
holder=$!
for _ in $(seq 100); do
  flock -n "$cache/bookworm-held.lock" true || break
  sleep 0.1
done
PATH="$scratch/no-boot/bin" sh "$script" "$scratch/package" "$scratch/no-boot/scratch" "$cache" \
  >"$scratch/evicting.log" 2>&1
[ ! -e "$cache/bookworm-idle" ] || fail "the root no run holds was kept"
[ -d "$cache/bookworm-held" ] || fail "the root that a run holds was removed"
kill "$holder"
wait "$holder" 2>/dev/null

finish
