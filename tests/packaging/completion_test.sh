#!/bin/bash
# The bash completion of tolvo-cli offers, as first argument, exactly the
# options that tolvo-cli --help lists, and nothing after them. That of
# tolvo-record offers its options anywhere, nothing for their values and the
# address, and file names for the file. That of tolvo-settings offers its
# commands first, then each command's options, the device ids and parameter
# names that the settings file holds, and file names for FILE.
# Usage: completion_test.sh COMPLETION_FILE TOLVO_CLI RECORD_COMPLETION_FILE TOLVO_RECORD
#        SETTINGS_COMPLETION_FILE TOLVO_SETTINGS (built with the settings file tolvo/settings.conf)
set -u
# shellcheck source=/dev/null
source "$1"
tolvo_cli=$2
# shellcheck source=/dev/null
source "$3"
tolvo_record=$4
# shellcheck source=/dev/null
source "$5"
tolvo_settings=$6
. "$(dirname "$0")/prelude.sh"

# Prints the completions for the words given, the last being completed.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  case ${COMP_WORDS[0]} in
    tolvo-record) _tolvo_record ;;
    */tolvo-settings*) _tolvo_settings ;;
    *) _tolvo_cli ;;
  esac
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

check() {
  local expected=$1
  shift
  local actual
  actual=$(complete_words "$@")
  if [ "$actual" != "$expected" ]; then
    fail "completing '$*': got '$actual', expected '$expected'"
  fi
}

[ "$(complete -p tolvo-cli)" = "complete -F _tolvo_cli tolvo-cli" ] ||
  fail "no completion registered for tolvo-cli"

all_options=$("$tolvo_cli" --help | awk '/^--/ { print $1 }' | sort | tr '\n' ' ')
[ -n "$all_options" ] || fail "tolvo-cli --help lists no option"

check "$all_options" tolvo-cli ""
check "$all_options" tolvo-cli "--"
check "--run " tolvo-cli "--r"
check "--list " tolvo-cli "--l"
check "" tolvo-cli "-x"
check "" tolvo-cli --run ""
check "" tolvo-cli --list "--"
check "" tolvo-cli --run 1a "--"

[ "$(complete -p tolvo-record)" = "complete -o filenames -F _tolvo_record tolvo-record" ] ||
  fail "no completion registered for tolvo-record"

record_options=$("$tolvo_record" --help | awk '/^--/ { print $1 }' | sort | tr '\n' ' ')
[ "$record_options" = "--duration --help --param --version " ] ||
  fail "tolvo-record --help lists '$record_options'"

# File names complete in a directory of known content.
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
touch "$files/board.scenario" "$files/board.trace" "$files/other"
cd "$files" || exit 1

check "$record_options" tolvo-record "--"
check "$record_options" tolvo-record 1a "--"
check "--duration " tolvo-record "--d"
check "" tolvo-record ""
check "" tolvo-record --param ""
check "" tolvo-record --duration ""
check "board.scenario board.trace " tolvo-record 1a "bo"
check "board.scenario board.trace " tolvo-record --param x.gain 1a "bo"
check "" tolvo-record --param x.gain "bo"
# bash splits "--param=x.gain" at the "=": the value is still no operand.
check "board.scenario board.trace " tolvo-record --param = x.gain 1a "bo"
check "" tolvo-record --duration = 5 "bo"
check "board.scenario board.trace " tolvo-record -- --1a "bo"
check "" tolvo-record 1a board.scenario ""

[ "$(complete -p tolvo-settings)" = "complete -o filenames -F _tolvo_settings tolvo-settings" ] ||
  fail "no completion registered for tolvo-settings"
settings_options=$("$tolvo_settings" --help | awk '/^--/ { print $1 }' | sort | tr '\n' ' ')
[ "$settings_options" = "--help --json --strict --version " ] ||
  fail "tolvo-settings --help lists '$settings_options'"

# The program's default file, relative in the test build, and another.
mkdir tolvo
cat >tolvo/settings.conf <<'END'
version = "2.0";
tolvo : { devices = (
  { id = 0x5; name = "Panel"; calibration = [ 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 ];
    params = ( { name = "x.gain"; value = 2; }, { name = "x offset"; value = 1; } ); },
  { id = 0xB8C000E; name = "Vekta board"; calibration = [ 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 ];
    params = ( { name = "vekta.method"; value = 2; } ); } ); };
END
sed 's/0x5;/0x7;/' tolvo/settings.conf >board.conf

check "--help --version check forget set show " "$tolvo_settings" ""
check "set show " "$tolvo_settings" "s"
check "--strict " "$tolvo_settings" check "--"
check "--json " "$tolvo_settings" show board.conf "--"
check "" "$tolvo_settings" forget "--"
check "board.conf board.scenario board.trace " "$tolvo_settings" check "bo"
check "5 b8c000e " "$tolvo_settings" forget ""
check "b8c000e " "$tolvo_settings" set "b"
check "board.conf board.scenario board.trace " "$tolvo_settings" forget 5 "bo"
check "x offset x.gain " "$tolvo_settings" set 5 ""
check "x offset x.gain " "$tolvo_settings" set 0x05 "x"
check "vekta.method " "$tolvo_settings" set B8C000E ""
check "" "$tolvo_settings" set 5 x.gain ""
check "" "$tolvo_settings" set 6 ""
check "" "$tolvo_settings" remove ""
# The ids of the FILE given later on the line.
COMP_WORDS=("$tolvo_settings" forget "" board.conf)
COMP_CWORD=2
_tolvo_settings
[ "${COMPREPLY[*]}" = "7 b8c000e" ] ||
  fail "completing the id of forget ID board.conf: '${COMPREPLY[*]}'"

finish
