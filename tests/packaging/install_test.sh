#!/bin/sh
# Installs the build tree into a staging directory and checks what lands
# where: the programs find the simulated libtolvo in its private directory
# through their RUNPATH, the service unit names the installed tolvo-cli for
# any prefix, in the directory where systemd reads units for that prefix,
# the settings directory exists and holds no file, and none of the Debian
# package's own files (its copyright, changelog and lintian overrides) is
# installed.
# Usage: install_test.sh BUILD_DIR SCRATCH_DIR SETTINGS_FILE PRIVATE_LIBDIR
# (PRIVATE_LIBDIR relative to the prefix, e.g. lib/tolvo)
set -u
build_dir=$1
scratch=$2
settings_file=$3
private_libdir=$4
. "$(dirname "$0")/prelude.sh"

# stage PREFIX NAME: installs the build tree for PREFIX into $scratch/NAME and
# prints that directory.
stage() {
  dir="$scratch/$2"
  rm -rf "$dir"
  DESTDIR="$dir" cmake --install "$build_dir" --prefix "$1" >"$scratch/$2.log" 2>&1 ||
    { cat "$scratch/$2.log" >&2; return 1; }
  echo "$dir"
}

mkdir -p "$scratch"
unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null)
[ -n "$unit_dir" ] || unit_dir=/usr/lib/systemd/system
settings_dir=${settings_file%/*}

usr=$(stage /usr usr) || fail_now "cmake --install failed"

expected=$(sort <<END
$settings_dir/
$unit_dir/tolvo-auto.service
/usr/bin/tolvo-cli
/usr/bin/tolvo-record
/usr/bin/tolvo-sandbox
/usr/bin/tolvo-settings
/usr/$private_libdir/libtolvo.so
/usr/lib/systemd/catalog/tolvo.catalog
/usr/share/bash-completion/completions/tolvo-cli
/usr/share/bash-completion/completions/tolvo-record
/usr/share/bash-completion/completions/tolvo-settings
/usr/share/man/man1/tolvo-cli.1.gz
/usr/share/man/man1/tolvo-record.1.gz
/usr/share/man/man1/tolvo-sandbox.1.gz
/usr/share/man/man1/tolvo-settings.1.gz
/usr/share/doc/tolvo/LICENSE
/usr/share/doc/tolvo/README.md.gz
END
)
# Files, and directories that hold nothing.
actual=$(cd "$usr" && { find . -type f; find . -type d -empty -printf '%p/\n'; } | sed 's/^\.//' | sort)
[ "$actual" = "$expected" ] || fail "installed files differ:
$(printf '%s\n' "$expected" >"$scratch/expected"; printf '%s\n' "$actual" | diff "$scratch/expected" -)"

for program in tolvo-cli tolvo-sandbox tolvo-record; do
  runpath=$(readelf -d "$usr/usr/bin/$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  # Relative to the program, so that the installed tree can move.
  case $runpath in
    "\$ORIGIN/"*) ;;
    *) fail "$program has RUNPATH '$runpath'" ;;
  esac
  resolved=$(env -i LD_TRACE_LOADED_OBJECTS=1 "$usr/usr/bin/$program" | awk '$1 == "libtolvo.so" { print $3 }')
  [ "$(realpath -m "$resolved")" = "$usr/usr/$private_libdir/libtolvo.so" ] ||
    fail "$program loads libtolvo.so from '$resolved'"
done

listing=$(env -i "$usr/usr/bin/tolvo-cli" --list)
status=$?
[ $status = 0 ] || fail "installed tolvo-cli --list exits with $status"
[ "$(printf '%s\n' "$listing" | head -n 1)" = "* Available devices:" ] ||
  fail "installed tolvo-cli --list prints '$listing'"
# tolvo-settings loads no libtolvo, and so names no directory for it.
readelf -d "$usr/usr/bin/tolvo-settings" | grep -q 'R.*PATH' && fail "tolvo-settings has a RUNPATH"
version=$(env -i "$usr/usr/bin/tolvo-settings" --version)
[ "$version" = "tolvo-settings 0.1.0" ] || fail "installed tolvo-settings --version prints '$version'"
recorded=$(env -i "$usr/usr/bin/tolvo-record" --duration 0.3 1a "$scratch/demo.scenario" 2>&1)
status=$?
if [ $status != 0 ] || ! grep -q '^devices = ($' "$scratch/demo.scenario"; then
  fail "installed tolvo-record ($status): $recorded"
fi

unit="$usr$unit_dir/tolvo-auto.service"
[ "$(grep '^ExecStart=' "$unit")" = "ExecStart=/usr/bin/tolvo-cli --auto" ] ||
  fail "unit for prefix /usr: $(grep '^ExecStart=' "$unit")"
# Other prefixes: the unit where systemd reads it for that prefix (under
# /usr/local it looks too; under /opt nowhere, so the administrator's
# directory), naming the tolvo-cli installed there.
for case in /usr/local:/usr/local/lib/systemd/system /opt/tolvo:/etc/systemd/system; do
  prefix=${case%%:*}
  dir=$(stage "$prefix" "$(echo "$prefix" | tr / _)") || fail_now "cmake --install --prefix $prefix failed"
  units=$(cd "$dir" && find . -name '*.service' | sed 's/^\.//')
  [ "$units" = "${case#*:}/tolvo-auto.service" ] || fail "units for prefix $prefix: $units"
  [ "$(grep '^ExecStart=' "$dir${case#*:}/tolvo-auto.service")" = "ExecStart=$prefix/bin/tolvo-cli --auto" ] ||
    fail "unit for prefix $prefix: $(grep '^ExecStart=' "$dir${case#*:}/tolvo-auto.service")"
done

finish
