#!/bin/sh
# scripts/demo's --auto scenario: the library calibrates the Vekta board
# while tolvo-cli --auto runs, so the settings saved at the stop hold the
# board's entry with that calibration and those parameters.
# Usage: demo_scenario_test.sh SCENARIO TOLVO_CLI_TEST SCRATCH_DIR
set -u
scenario=$1
tolvo_cli_test=$2
scratch=$3
. "$(dirname "$0")/prelude.sh"

rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch" || exit 1
# The update comes one second after the start; the stop three seconds in.
TOLVO_SIM_SCENARIO=$scenario timeout --preserve-status -s INT 3 "$tolvo_cli_test" --auto >output.txt 2>&1
status=$?
[ $status = 0 ] || fail "tolvo-cli --auto exits with $status: $(cat output.txt)"
expected_output='* Connecting to Vekta board (simulated)
* name:vekta.method value:2
* name:x.gain value:3'
[ "$(cat output.txt)" = "$expected_output" ] || fail "output: $(cat output.txt)"
# The board's lines of the saved file, without their indentation.
saved=$(sed 's/^ *//' tolvo/settings.conf 2>/dev/null)
for line in 'id = 0xB8C000E;' 'name = "Vekta board (simulated)";' \
  'calibration = [ 1.0625, 0.0, 0.015625, 0.0, 0.9375, -0.03125, 0.0, 0.0 ];' \
  'name = "x.gain";' 'value = 3;'; do
  printf '%s\n' "$saved" | grep -Fxq "$line" || fail "saved settings lack '$line': $saved"
done

finish
