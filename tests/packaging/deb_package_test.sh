#!/bin/sh
# Builds the Debian packages (tolvo, and the viewer's tolvo-sandbox) from a
# release build in a scratch directory and checks them: their files, their
# computed dependencies (none on X for tolvo), that they ship no settings file
# and no conffile, that the programs run from the unpacked tree and are
# hardened, that lintian finds nothing, even among its info and experimental
# tags, that they install, remove, reinstall and purge cleanly (into a scratch
# root), and that a second build of the same commit from a clone elsewhere,
# made later, gives the same bytes.
# Usage: deb_package_test.sh SOURCE_DIR SCRATCH_DIR
set -u
source_dir=$1
scratch=$2
. "$(dirname "$0")/prelude.sh"

for tool in dpkg-shlibdeps:dpkg-dev file:file readelf:binutils lintian:lintian \
  hardening-check:devscripts deb-systemd-helper:init-system-helpers git:git; do
  need_tool "${tool%%:*}" "${tool#*:}"
done

rm -rf "$scratch"
mkdir -p "$scratch"
# package SOURCE BUILD: a release build of SOURCE in BUILD and its packages.
# The packages' times come from the commit, not from the environment.
package() {
  {
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTOLVO_BUILD_TESTS=OFF -DTOLVO_BUILD_BENCHMARKS=OFF &&
      cmake --build "$2" &&
      (cd "$2" && env -u SOURCE_DATE_EPOCH cpack -G DEB)
  } >"$2.log" 2>&1 || { cat "$2.log"; fail_now "building the packages in $2"; }
}
build="$scratch/build"
package "$source_dir" "$build"

arch=$(dpkg --print-architecture)
packages=$(cd "$build" && ls -- *.deb | tr '\n' ' ')
[ "$packages" = "tolvo-sandbox_0.1.0-1~sim_$arch.deb tolvo_0.1.0-1~sim_$arch.deb " ] ||
  fail_now "expected the packages tolvo and tolvo-sandbox, found: $packages"
deb="$build/tolvo_0.1.0-1~sim_$arch.deb"
viewer_deb="$build/tolvo-sandbox_0.1.0-1~sim_$arch.deb"
# The simulator build says so where dpkg -l and apt show look.
for package_file in "$deb" "$viewer_deb"; do
  [ "$(dpkg-deb -f "$package_file" Version)" = "0.1.0-1~sim" ] ||
    fail "${package_file##*/}: Version: $(dpkg-deb -f "$package_file" Version)"
  [ "$(dpkg-deb -f "$package_file" Architecture)" = "$arch" ] ||
    fail "${package_file##*/}: Architecture: $(dpkg-deb -f "$package_file" Architecture)"
  # The default of TOLVO_DEB_MAINTAINER, which a packager replaces.
  [ "$(dpkg-deb -f "$package_file" Maintainer)" = "tolvo packagers <packagers@tolvo.invalid>" ] ||
    fail "${package_file##*/}: Maintainer: $(dpkg-deb -f "$package_file" Maintainer)"
done
description=$(dpkg-deb -f "$deb" Description)
[ "$(printf '%s\n' "$description" | head -n 1)" = \
  "console tools for pointing devices driven by libtolvo (simulated)" ] ||
  fail "Description's summary: $(printf '%s\n' "$description" | head -n 1)"
printf '%s\n' "$description" | grep -q "carries a simulated libtolvo in /usr/lib/tolvo" ||
  fail "Description names no simulated libtolvo: $description"
[ "$(dpkg-deb -f "$viewer_deb" Description | head -n 1)" = \
  "X viewer for pointing devices driven by libtolvo (simulated)" ] ||
  fail "tolvo-sandbox's summary: $(dpkg-deb -f "$viewer_deb" Description | head -n 1)"
[ "$(dpkg-deb -f "$deb" Package)" = tolvo ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$viewer_deb" Package)" = tolvo-sandbox ] ||
  fail "Package: $(dpkg-deb -f "$viewer_deb" Package)"

# depends_on FILE NAME...: FILE's Depends names each NAME.
depends_on() {
  depends=$(dpkg-deb -f "$1" Depends)
  shift
  for name in "$@"; do
    printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -Fxq "$name" ||
      fail "Depends '$depends' does not name $name"
  done
}
depends_on "$deb" 'libconfig++9v5' libsystemd0 libstdc++6 libc6
depends_on "$viewer_deb" tolvo libx11-6 libstdc++6 libc6
# A service host pulls no X library with tolvo.
dpkg-deb -f "$deb" Depends | grep -Eq 'libx|x11' && fail "tolvo depends on X: $(dpkg-deb -f "$deb" Depends)"
# The viewer runs on the simulated library of the same build only.
dpkg-deb -f "$viewer_deb" Depends | grep -Fq "tolvo (= 0.1.0-1~sim)" ||
  fail "tolvo-sandbox's Depends: $(dpkg-deb -f "$viewer_deb" Depends)"

unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null)
[ -n "$unit_dir" ] || unit_dir=/usr/lib/systemd/system
# contents FILE EXPECTED: every file and directory of FILE is one of
# EXPECTED's (absolute paths, each directory's parents added), and the other
# way round. /etc/tolvo is made by the postinst, not shipped.
contents() {
  expected=$(printf '%s\n' "$2" | while read -r path; do
    dir=${path%/*}
    while [ -n "$dir" ]; do echo "$dir/"; dir=${dir%/*}; done
    echo "$path"
  done | sort -u)
  actual=$(dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's/^\.//; s|/$||' | grep . | sort -u)
  expected=$(printf '%s\n' "$expected" | sed 's|/$||' | sort -u)
  if [ "$actual" != "$expected" ]; then
    printf '%s\n' "$expected" >"$scratch/expected"
    fail "${1##*/}: contents differ:
$(printf '%s\n' "$actual" | diff "$scratch/expected" -)"
  fi
}
contents "$deb" "$unit_dir/tolvo-auto.service
/usr/bin/tolvo-cli
/usr/bin/tolvo-record
/usr/bin/tolvo-settings
/usr/lib/systemd/catalog/tolvo.catalog
/usr/lib/tolvo/libtolvo.so
/usr/share/bash-completion/completions/tolvo-cli
/usr/share/bash-completion/completions/tolvo-record
/usr/share/bash-completion/completions/tolvo-settings
/usr/share/man/man1/tolvo-cli.1.gz
/usr/share/man/man1/tolvo-record.1.gz
/usr/share/man/man1/tolvo-settings.1.gz
/usr/share/doc/tolvo/copyright
/usr/share/doc/tolvo/changelog.Debian.gz
/usr/share/doc/tolvo/README.md.gz
/usr/share/lintian/overrides/tolvo"
contents "$viewer_deb" "/usr/bin/tolvo-sandbox
/usr/share/man/man1/tolvo-sandbox.1.gz
/usr/share/doc/tolvo-sandbox/copyright
/usr/share/doc/tolvo-sandbox/changelog.Debian.gz"
for program in tolvo:tolvo-cli tolvo-sandbox:tolvo-sandbox tolvo:tolvo-record \
  tolvo:tolvo-settings; do
  mode=$(dpkg-deb -c "$build/${program%%:*}_0.1.0-1~sim_$arch.deb" |
    awk -v path="./usr/bin/${program#*:}" '$6 == path { print $1, $2 }')
  [ "$mode" = "-rwxr-xr-x root/root" ] || fail "${program#*:} is packaged as '$mode'"
done
control_files=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[ "$control_files" = "control md5sums postinst postrm prerm " ] ||
  fail "control files: $control_files (a conffiles file would make the settings a conffile)"
control_files=$(dpkg-deb --ctrl-tarfile "$viewer_deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[ "$control_files" = "control md5sums " ] || fail "tolvo-sandbox's control files: $control_files"

# Each package's copyright and changelog tell of the simulated library.
dpkg-deb -x "$deb" "$scratch/unpacked"
dpkg-deb -x "$viewer_deb" "$scratch/unpacked"
for doc in tolvo tolvo-sandbox; do
  grep -q "simulated libtolvo" "$scratch/unpacked/usr/share/doc/$doc/copyright" ||
    fail "$doc's copyright file names no simulated libtolvo"
  zcat "$scratch/unpacked/usr/share/doc/$doc/changelog.Debian.gz" | grep -q "simulated libtolvo" ||
    fail "$doc's changelog names no simulated libtolvo"
done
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
checked=$(printf 'version = "2.0";\ntolvo : { devices = ( ); };\n' >"$scratch/settings.conf" &&
  env -i "$scratch/unpacked/usr/bin/tolvo-settings" check "$scratch/settings.conf" 2>&1)
status=$?
[ $status = 0 ] && [ -z "$checked" ] || fail "unpacked tolvo-settings check ($status): $checked"

# No tag at all, of any level (info and experimental ones shown too), beyond
# those that the packages override, each with its reason.
lintian -I -E --pedantic --fail-on error,warning,info,pedantic,experimental \
  "$deb" "$viewer_deb" >"$scratch/lintian.log" 2>&1 ||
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
  -e '^usr/bin/tolvo-record$' -e '^usr/bin/tolvo-settings$' -e '^usr/lib/tolvo/libtolvo.so$')" = 5 ] ||
  fail "ELF files of the packages: $binaries"
for binary in $binaries; do
  file="$scratch/unpacked/$binary"
  # Nothing of where it was built: the same commit built elsewhere is the same.
  for dir in "$build" "$source_dir"; do
    grep -aqF "$dir" "$file" && fail "$binary holds the path $dir"
  done
  report=$(hardening-check $cfi_skip "$file") ||
    case $report in
      *"Fortify Source functions: no, only unprotected functions found!"*)
        report=$(hardening-check $cfi_skip --nofortify "$file") || fail "hardening-check: $report" ;;
      *) fail "hardening-check: $report" ;;
    esac
  readelf -S "$file" | grep -q '\.comment' && fail "$binary has a .comment section"
done

# Install, remove, reinstall and purge in a scratch root. The maintainer
# scripts run outside a chroot there, with DPKG_ROOT naming the root.
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
run_dpkg() {
  dpkg --root="$root" --log=/dev/null --force-script-chrootless "$@" >"$scratch/dpkg.last" 2>&1 ||
    { cat "$scratch/dpkg.last"; fail "dpkg $*"; }
  cat "$scratch/dpkg.last" >>"$scratch/dpkg.log"
  # Not even about a directory left behind.
  grep -i 'warning' "$scratch/dpkg.last" && fail "dpkg $* warns"
}
# /etc/systemd/system is systemd's, made here for the enabling below; the
# listing leaves it and its parents out, and the enable's links.
mkdir -p "$root/etc/systemd/system"
wants="$root/etc/systemd/system/multi-user.target.wants"
outside_admin_dir() {
  (cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/*' \
    -not -path ./etc -not -path ./etc/systemd -not -path ./etc/systemd/system \
    -not -path "./etc/systemd/system/multi-user.target.wants*" | sort | tr '\n' ' ')
}
settings_dir_holds() {
  [ "$(outside_admin_dir)" = "$1" ] || fail "$2, left: $(outside_admin_dir)"
}

run_dpkg --force-depends -i "$deb" "$viewer_deb"
[ -x "$root/usr/bin/tolvo-cli" ] || fail "dpkg -i installed no tolvo-cli"
[ -x "$root/usr/bin/tolvo-sandbox" ] || fail "dpkg -i installed no tolvo-sandbox"
[ -d "$root/etc/tolvo" ] || fail "dpkg -i created no /etc/tolvo"
[ "$(stat -c %a "$root/etc/tolvo")" = 755 ] || fail "/etc/tolvo has mode $(stat -c %a "$root/etc/tolvo")"
# deb-systemd-helper knows the unit, which it did not enable.
helper_state="$root/var/lib/systemd/deb-systemd-helper-enabled"
[ -f "$helper_state/tolvo-auto.service.dsh-also" ] || fail "deb-systemd-helper has no state for the unit"
[ -z "$(find "$root/etc" -name 'tolvo-auto.service')" ] || fail "dpkg -i enabled the service"
# An administrator's systemctl enable, which only a purge takes back.
mkdir -p "$wants"
ln -s "$unit_dir/tolvo-auto.service" "$wants/tolvo-auto.service"
# An upgrade (here to the same version) keeps it enabled.
run_dpkg --force-depends -i "$deb"
[ -L "$wants/tolvo-auto.service" ] || fail "reinstalling disabled the service"
# tolvo-cli --auto writes the settings when it stops, and keeps its lock file.
echo 'version = "2.0";' >"$root/etc/tolvo/settings.conf"
: >"$root/etc/tolvo/settings.conf.lock"
run_dpkg -r tolvo-sandbox tolvo
settings_dir_holds "./etc/tolvo ./etc/tolvo/settings.conf ./etc/tolvo/settings.conf.lock " "after dpkg -r"
[ -L "$wants/tolvo-auto.service" ] || fail "dpkg -r disabled the service"
# Installed again, it is still enabled.
run_dpkg --force-depends -i "$deb"
[ -L "$wants/tolvo-auto.service" ] || fail "dpkg -r then -i disabled the service"
# Purge removes what tolvo-cli writes there (kept copies of a run's settings,
# a killed save's temporary files) and nothing of the administrator's.
for ours in settings.conf.new-a1B2c3 settings.conf.new-run settings.conf.tmp-Z9y8x7; do
  : >"$root/etc/tolvo/$ours"
done
for theirs in notes settings.conf.orig settings.conf.new settings.conf.new-old settings.conf.tmp-a1; do
  : >"$root/etc/tolvo/$theirs"
done
run_dpkg -P tolvo
settings_dir_holds "./etc/tolvo ./etc/tolvo/notes ./etc/tolvo/settings.conf.new ./etc/tolvo/settings.conf.new-old ./etc/tolvo/settings.conf.orig ./etc/tolvo/settings.conf.tmp-a1 " \
  "after dpkg -P"
[ ! -e "$wants/tolvo-auto.service" ] || fail "after dpkg -P the service is still enabled"
[ ! -e "$helper_state" ] || fail "after dpkg -P, deb-systemd-helper keeps: $(find "$helper_state")"
# Without them, nothing is left, and dpkg says nothing of /etc/tolvo.
rm -r "$root/etc/tolvo"/*
run_dpkg --force-depends -i "$deb"
echo 'version = "2.0";' >"$root/etc/tolvo/settings.conf"
run_dpkg -P tolvo
settings_dir_holds "" "after dpkg -i and -P"

# The same commit again, from a clone at another path, built later: the same
# bytes, with the commit's time on every file. The working tree's changes, if
# any, are carried over, so that both builds see the same files.
git_source() { git -c safe.directory='*' -C "$source_dir" "$@"; }
if commit=$(git_source rev-parse --verify -q HEAD); then
  again="$scratch/again/from/another/place"
  mkdir -p "$again"
  git -c safe.directory='*' clone -q --no-checkout "$source_dir" "$again/tolvo" &&
    git -C "$again/tolvo" checkout -q --detach "$commit" ||
    fail "cloning $source_dir"
  # Against the commit, not the index: staged changes (as in a merge being
  # made) are the working tree's too.
  { git_source diff -z --name-only --no-renames --diff-filter=d HEAD
    git_source ls-files -z --others --exclude-standard; } |
    (cd "$source_dir" && tar --null -T - --ignore-failed-read -cf - 2>/dev/null) |
    tar -xmf - -C "$again/tolvo"
  git_source diff -z --name-only --no-renames --diff-filter=D HEAD |
    (cd "$again/tolvo" && xargs -0r rm -f --)
  package "$again/tolvo" "$again/build"
  for package_file in "$deb" "$viewer_deb"; do
    other="$again/build/${package_file##*/}"
    cmp -s "$package_file" "$other" ||
      fail "${package_file##*/} differs between two builds of $commit:
$(cmp "$package_file" "$other"; dpkg-deb --ctrl-tarfile "$package_file" | tar -xOf - ./md5sums |
        diff - "$(dpkg-deb --ctrl-tarfile "$other" | tar -xOf - ./md5sums >"$scratch/md5sums"; echo "$scratch/md5sums")")"
  done
  commit_time=$(TZ=UTC date -d "@$(git_source log -1 --format=%ct)" '+%Y-%m-%d %H:%M')
  times=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv | awk '{ print $4, $5 }' | sort -u)
  [ "$times" = "$commit_time" ] || fail "file times in tolvo: $times, not the commit's $commit_time"
else
  echo "NOTE: $source_dir is not a git checkout: two builds of one commit are not compared"
fi

finish
