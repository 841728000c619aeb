#!/bin/sh
# scripts/skipped on a JUnit file as CTest writes it: the skipped tests, each
# with the reason it printed (a shell test's "SKIP: " line, a GoogleTest
# case's message), XML escapes undone; a test that ran is not listed, whatever
# its output; a test that CTest did not start has CTest's reason; a skipped
# test without a reason is named so and fails the list.
# Usage: skipped_list_test.sh SCRIPTS_SKIPPED SCRATCH_DIR
set -u
skipped=$1
scratch=$2
. "$(dirname "$0")/prelude.sh"
rm -rf "$scratch"
mkdir -p "$scratch/build/Testing"

cat >"$scratch/build/Testing/junit.xml" <<'END'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="5" failures="0" disabled="0" skipped="4">
	<testcase name="packaging_systemd" classname="packaging_systemd" time="0.1" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>I: a log line
SKIP: mmdebstrap could not make a Debian root &lt;log above&gt; &amp; more
</system-out>
	</testcase>
	<testcase name="settings.SettingsFileTest.Memory" classname="settings.SettingsFileTest.Memory" time="0.1" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] SettingsFileTest.Memory
/src/settings/settings_file_test.cc:393: Skipped
the sanitizers&apos; own memory hides the reader&apos;s

[  SKIPPED ] SettingsFileTest.Memory (0 ms)
</system-out>
	</testcase>
	<testcase name="passed_test" classname="passed_test" time="0.1" status="run">
		<system-out>SKIP: a line that a test printed and ran past
</system-out>
	</testcase>
	<testcase name="packaging_after_deb" classname="packaging_after_deb" time="0" status="notrun">
		<skipped message="Fixture dependency failed"/>
		<system-out>Failed test dependencies: packaging_deb</system-out>
	</testcase>
	<testcase name="silent" classname="silent" time="0.1" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>nothing said
</system-out>
	</testcase>
</testsuite>
END

output=$(sh "$skipped" "$scratch/build" "$scratch/no-such-build")
status=$?
expected="packaging_systemd ($scratch/build): mmdebstrap could not make a Debian root <log above> & more
settings.SettingsFileTest.Memory ($scratch/build): the sanitizers' own memory hides the reader's
packaging_after_deb ($scratch/build): not run: Fixture dependency failed
silent ($scratch/build): no reason given"
[ "$output" = "$expected" ] || {
  printf 'FAIL: listed:\n%s\nexpected:\n%s\n' "$output" "$expected"
  failed=1
}
[ "$status" = 1 ] || fail "exit status $status with a skip without a reason"

# Without the silent one, the list passes.
sed -i '/name="silent"/,/<\/testcase>/d' "$scratch/build/Testing/junit.xml"
sh "$skipped" "$scratch/build" >/dev/null || fail "exit status $? with every reason given"

finish
