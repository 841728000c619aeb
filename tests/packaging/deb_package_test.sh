#!/bin/sh
# Builds the Debian package from a release build in a scratch directory and
# checks it: its files, its computed dependencies, that it ships no settings
# file and no conffile, that its programs run from the unpacked tree and are
# hardened, that lintian finds nothing, and that it installs, removes and
# purges cleanly (into a scratch root).
# Usage: deb_package_test.sh SOURCE_DIR SCRATCH_DIR
set -u
source_dir=$1
scratch=$2
failed=0

fail() {
  echo "FAIL: $*"
  failed=1
}

for tool in dpkg-shlibdeps:dpkg-dev file:file readelf:binutils lintian:lintian \
  hardening-check:devscripts deb-systemd-helper:init-system-helpers; do
  if ! command -v "${tool%%:*}" >/dev/null 2>&1; then
    echo "SKIP: ${tool%%:*} is not installed (Debian package ${tool#*:})"
    exit 77
  fi
done

rm -rf "$scratch"
mkdir -p "$scratch"
build="$scratch/build"
{
  cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTOLVO_BUILD_TESTS=OFF -DTOLVO_BUILD_BENCHMARKS=OFF &&
    cmake --build "$build" &&
    (cd "$build" && cpack -G DEB)
} >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; echo "FAIL: building the package"; exit 1; }

set -- "$build"/tolvo_*.deb
if [ $# != 1 ] || [ ! -f "$1" ]; then
  echo "FAIL: expected one package, found: $*"
  exit 1
fi
deb=$1
arch=$(dpkg --print-architecture)
[ "${deb##*/}" = "tolvo_0.1.0-1~sim_$arch.deb" ] || fail "package file is ${deb##*/}"
# The simulator build says so where dpkg -l and apt show look.
[ "$(dpkg-deb -f "$deb" Version)" = "0.1.0-1~sim" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
description=$(dpkg-deb -f "$deb" Description)
[ "$(printf '%s\n' "$description" | head -n 1)" = \
  "console tools for pointing devices driven by libtolvo (simulated)" ] ||
  fail "Description's summary: $(printf '%s\n' "$description" | head -n 1)"
printf '%s\n' "$description" | grep -q "carries a simulated libtolvo in /usr/lib/tolvo" ||
  fail "Description names no simulated libtolvo: $description"

[ "$(dpkg-deb -f "$deb" Package)" = tolvo ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
  fail "Architecture: $(dpkg-deb -f "$deb" Architecture)"
# The default of TOLVO_DEB_MAINTAINER, which a packager replaces.
[ "$(dpkg-deb -f "$deb" Maintainer)" = "tolvo packagers <packagers@tolvo.invalid>" ] ||
  fail "Maintainer: $(dpkg-deb -f "$deb" Maintainer)"
depends=$(dpkg-deb -f "$deb" Depends)
for library in 'libconfig++9v5' libx11-6 libstdc++6 libc6; do
  printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -Fxq "$library" ||
    fail "Depends '$depends' does not name $library"
done

unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null)
[ -n "$unit_dir" ] || unit_dir=/usr/lib/systemd/system
# Every file and directory of the package, as absolute paths.
expected=$(sort <<END
/etc/
/etc/tolvo/
$(dir=$unit_dir; while [ "$dir" != / ] && [ -n "$dir" ]; do echo "$dir/"; dir=${dir%/*}; done)
$unit_dir/tolvo-auto.service
/usr/
/usr/bin/
/usr/bin/tolvo-cli
/usr/bin/tolvo-record
/usr/bin/tolvo-sandbox
/usr/lib/
/usr/lib/systemd/
/usr/lib/systemd/catalog/
/usr/lib/systemd/catalog/tolvo.catalog
/usr/lib/tolvo/
/usr/lib/tolvo/libtolvo.so
/usr/share/
/usr/share/bash-completion/
/usr/share/bash-completion/completions/
/usr/share/bash-completion/completions/tolvo-cli
/usr/share/bash-completion/completions/tolvo-record
/usr/share/man/
/usr/share/man/man1/
/usr/share/man/man1/tolvo-cli.1.gz
/usr/share/man/man1/tolvo-record.1.gz
/usr/share/man/man1/tolvo-sandbox.1.gz
/usr/share/doc/
/usr/share/doc/tolvo/
/usr/share/doc/tolvo/copyright
/usr/share/doc/tolvo/changelog.Debian.gz
/usr/share/doc/tolvo/README.md.gz
/usr/share/lintian/
/usr/share/lintian/overrides/
/usr/share/lintian/overrides/tolvo
END
)
expected=$(printf '%s\n' "$expected" | sort -u)
actual=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's/^\.//' | sort -u)
if [ "$actual" != "$expected" ]; then
  printf '%s\n' "$expected" >"$scratch/expected"
  fail "package contents differ:
$(printf '%s\n' "$actual" | diff "$scratch/expected" -)"
fi
for program in tolvo-cli tolvo-sandbox tolvo-record; do
  mode=$(dpkg-deb -c "$deb" | awk -v path="./usr/bin/$program" '$6 == path { print $1, $2 }')
  [ "$mode" = "-rwxr-xr-x root/root" ] || fail "$program is packaged as '$mode'"
done
control_files=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[ "$control_files" = "control md5sums postinst postrm prerm " ] ||
  fail "control files: $control_files (a conffiles file would make the settings a conffile)"

# The package's copyright and changelog tell of the simulated library.
dpkg-deb -x "$deb" "$scratch/unpacked"
grep -q "simulated libtolvo" "$scratch/unpacked/usr/share/doc/tolvo/copyright" ||
  fail "the copyright file names no simulated libtolvo"
zcat "$scratch/unpacked/usr/share/doc/tolvo/changelog.Debian.gz" | grep -q "simulated libtolvo" ||
  fail "the changelog names no simulated libtolvo"
# A build against the maker's library (only configured here, as no such
# library is installed) claims none, under the plain version.
real="$scratch/real"
cmake -S "$source_dir" -B "$real" -G Ninja -DTOLVO_USE_SIMULATOR=OFF \
  -DTOLVO_LIBRARY=/nonexistent/libtolvo.so -DTOLVO_BUILD_TESTS=OFF -DTOLVO_BUILD_BENCHMARKS=OFF \
  >"$scratch/real.log" 2>&1 || { cat "$scratch/real.log"; fail "configuring against the maker's library"; }
grep -il "simulat" "$real/packaging/debian/copyright" "$real/packaging/debian/changelog" &&
  fail "the maker's library's build claims a simulated libtolvo"
grep -q "maker's libtolvo" "$real/packaging/debian/copyright" ||
  fail "the maker's library's copyright: $(cat "$real/packaging/debian/copyright")"
head -n 1 "$real/packaging/debian/changelog" | grep -Fq "tolvo (0.1.0-1) " ||
  fail "the maker's library's changelog: $(head -n 1 "$real/packaging/debian/changelog")"
grep -Fq 'set(CPACK_DEBIAN_PACKAGE_RELEASE "1")' "$real/CPackConfig.cmake" ||
  fail "the maker's library's build: $(grep CPACK_DEBIAN_PACKAGE_RELEASE "$real/CPackConfig.cmake")"

# The unpacked programs find the private library beside them.
listing=$(env -i "$scratch/unpacked/usr/bin/tolvo-cli" --list)
status=$?
if [ $status != 0 ] || [ "$(printf '%s\n' "$listing" | head -n 1)" != "* Available devices:" ]; then
  fail "unpacked tolvo-cli --list ($status): $listing"
fi
recorded=$(env -i "$scratch/unpacked/usr/bin/tolvo-record" --duration 0.3 1a "$scratch/demo.scenario" 2>&1)
status=$?
if [ $status != 0 ] || ! grep -q '^devices = ($' "$scratch/demo.scenario"; then
  fail "unpacked tolvo-record ($status): $recorded"
fi

# No tag at all, of any level, beyond those that the package overrides.
lintian --pedantic --info --display-experimental \
  --fail-on error,warning,info,pedantic,experimental "$deb" >"$scratch/lintian.log" 2>&1 ||
  fail "lintian:
$(grep -v 'running with root privileges' "$scratch/lintian.log")"

# Every installed binary is hardened and carries no .comment section.
# Two checks can fail for reasons outside the code, and are then replaced by
# their cause. Fortify: a binary whose every protectable call is proven safe
# at compile time has no __*_chk call; each source must then have been
# compiled with _FORTIFY_SOURCE. Control flow: where the C runtime's start
# files carry no IBT/SHSTK note (Debian 12), no program can; each of our
# objects must then carry it.
cfi_skip=""
echo 'int main() { return 0; }' >"$scratch/cet.cc"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
if ! "$compiler" -fcf-protection -Wl,-z,cet-report=error -o "$scratch/cet" "$scratch/cet.cc" >/dev/null 2>&1; then
  cfi_skip=--nocfprotection
  for object in $(find "$build" -name '*.o'); do
    readelf -n "$object" | grep -q 'x86 feature: IBT, SHSTK' || fail "${object#"$build"/} lacks IBT/SHSTK"
  done
fi
# Stack clash protection shows only in functions with large frames, which
# hardening-check then reports as unknown: the flags are checked here too.
for flag in -D_FORTIFY_SOURCE= -fstack-protector-strong -fstack-clash-protection; do
  grep '"command"' "$build/compile_commands.json" | grep -v -q -- "$flag" &&
    fail "sources compiled without $flag"
done
binaries=$(cd "$scratch/unpacked" && find . -type f | sort | while read -r path; do
  file -b "$path" | grep -q '^ELF' && echo "${path#./}"
done)
[ "$(printf '%s\n' "$binaries" | grep -c -e '^usr/bin/tolvo-cli$' -e '^usr/bin/tolvo-sandbox$' \
  -e '^usr/bin/tolvo-record$' -e '^usr/lib/tolvo/libtolvo.so$')" = 4 ] ||
  fail "ELF files of the package: $binaries"
for binary in $binaries; do
  file="$scratch/unpacked/$binary"
  report=$(hardening-check $cfi_skip "$file") ||
    case $report in
      *"Fortify Source functions: no, only unprotected functions found!"*)
        report=$(hardening-check $cfi_skip --nofortify "$file") || fail "hardening-check: $report" ;;
      *) fail "hardening-check: $report" ;;
    esac
  readelf -S "$file" | grep -q '\.comment' && fail "$binary has a .comment section"
done

# Install, remove and purge in a scratch root. The maintainer scripts run
# outside a chroot there, with DPKG_ROOT naming the root.
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
run_dpkg() {
  dpkg --root="$root" --log=/dev/null --force-script-chrootless "$@" >>"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log"; fail "dpkg $*"; }
}
# /etc/systemd/system is systemd's, made here for the enabling below; the
# listing leaves it and its parents out.
mkdir -p "$root/etc/systemd/system"
outside_admin_dir() {
  (cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/*' \
    -not -path ./etc -not -path ./etc/systemd -not -path ./etc/systemd/system | sort)
}

run_dpkg --force-depends -i "$deb"
[ -x "$root/usr/bin/tolvo-cli" ] || fail "dpkg -i installed no tolvo-cli"
[ -d "$root/etc/tolvo" ] || fail "dpkg -i created no /etc/tolvo"
# deb-systemd-helper knows the unit, which it did not enable.
helper_state="$root/var/lib/systemd/deb-systemd-helper-enabled"
[ -f "$helper_state/tolvo-auto.service.dsh-also" ] || fail "deb-systemd-helper has no state for the unit"
[ -z "$(find "$root/etc" -name 'tolvo-auto.service')" ] || fail "dpkg -i enabled the service"
# An administrator's systemctl enable, which removal takes back.
wants="$root/etc/systemd/system/multi-user.target.wants"
mkdir -p "$wants"
ln -s "$unit_dir/tolvo-auto.service" "$wants/tolvo-auto.service"
# An upgrade (here to the same version) keeps it enabled.
run_dpkg --force-depends -i "$deb"
[ -L "$wants/tolvo-auto.service" ] || fail "reinstalling disabled the service"
# tolvo-cli --auto writes the settings when it stops, and keeps its lock file.
echo 'version = "2.0";' >"$root/etc/tolvo/settings.conf"
: >"$root/etc/tolvo/settings.conf.lock"
run_dpkg -r tolvo
[ "$(outside_admin_dir)" = "$(printf './etc/tolvo\n./etc/tolvo/settings.conf\n./etc/tolvo/settings.conf.lock')" ] ||
  fail "after dpkg -r, left: $(outside_admin_dir | tr '\n' ' ')"
run_dpkg -P tolvo
[ -z "$(outside_admin_dir)" ] || fail "after dpkg -P, left: $(outside_admin_dir | tr '\n' ' ')"
[ ! -e "$helper_state" ] || fail "after dpkg -P, deb-systemd-helper keeps: $(find "$helper_state")"

[ "$failed" = 0 ] && echo "PASS"
exit $failed
