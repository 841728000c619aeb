#!/bin/sh
# The manual pages render without a warning, and the pages of tolvo-cli,
# tolvo-record and tolvo-settings document every option that their --help
# lists.
# Usage: man_pages_test.sh PACKAGING_SOURCE_DIR TOLVO_CLI TOLVO_RECORD TOLVO_SETTINGS
set -u
pages_dir=$1
tolvo_cli=$2
tolvo_record=$3
tolvo_settings=$4
. "$(dirname "$0")/prelude.sh"

if command -v man >/dev/null 2>&1; then
  # Only the warnings, which man writes on standard error, are kept.
  # shellcheck disable=SC2069
  render_warnings() { MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null; }
elif command -v groff >/dev/null 2>&1; then
  render_warnings() { groff -man -ww -z "$1" 2>&1; }
else
  skip "neither man nor groff is installed"
fi

for page in tolvo-cli.1 tolvo-sandbox.1 tolvo-record.1 tolvo-settings.1; do
  warnings=$(render_warnings "$pages_dir/$page")
  [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
done

# An option is documented when it is the tag of a .TP paragraph.
check_options() {
  name=$1
  program=$2
  tags=$(awk 'previous == ".TP" { print } { previous = $0 }' "$pages_dir/$name.1")
  options=$("$program" --help | awk '/^--/ { print $1 }')
  [ -n "$options" ] || fail "$name --help lists no option"
  for option in $options; do
    roff_option=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
    printf '%s\n' "$tags" | grep -Eq "^\.BI? \"?$roff_option( |\"|\$)" ||
      fail "$name.1 documents no option $option"
  done
}
check_options tolvo-cli "$tolvo_cli"
check_options tolvo-record "$tolvo_record"
check_options tolvo-settings "$tolvo_settings"

finish
