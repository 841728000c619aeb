#!/bin/bash
# The bash completion of tolvo-cli offers, as first argument, exactly the
# options that tolvo-cli --help lists, and nothing after them.
# Usage: completion_test.sh COMPLETION_FILE TOLVO_CLI
set -u
# shellcheck source=/dev/null
source "$1"
tolvo_cli=$2
failed=0

# Prints the completions for the words given, the last being completed.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _tolvo_cli
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

check() {
  local expected=$1
  shift
  local actual
  actual=$(complete_words "$@")
  if [ "$actual" != "$expected" ]; then
    echo "FAIL: completing '$*': got '$actual', expected '$expected'"
    failed=1
  fi
}

[ "$(complete -p tolvo-cli)" = "complete -F _tolvo_cli tolvo-cli" ] ||
  { echo "FAIL: no completion registered for tolvo-cli"; failed=1; }

all_options=$("$tolvo_cli" --help | awk '/^--/ { print $1 }' | sort | tr '\n' ' ')
[ -n "$all_options" ] || { echo "FAIL: tolvo-cli --help lists no option"; failed=1; }

check "$all_options" tolvo-cli ""
check "$all_options" tolvo-cli "--"
check "--run " tolvo-cli "--r"
check "--list " tolvo-cli "--l"
check "" tolvo-cli "-x"
check "" tolvo-cli --run ""
check "" tolvo-cli --list "--"
check "" tolvo-cli --run 1a "--"

[ "$failed" = 0 ] && echo "PASS"
exit $failed
