# Sourced first by every packaging check, in POSIX sh: a FAIL line that lets
# the check go on and fails it at the end, one that stops it, a SKIP line with
# the status 77 that CTest reports as skipped, and the closing verdict.
failed=0

fail() {
  echo "FAIL: $*"
  failed=1
}
# For a fault that leaves nothing further to check.
fail_now() {
  echo "FAIL: $*"
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}
# need_tool TOOL PACKAGE: skips unless TOOL is on PATH.
need_tool() {
  command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (Debian package $2)"
}
# "PASS" when nothing failed, and the script's exit status.
finish() {
  [ "$failed" = 0 ] && echo "PASS"
  exit $failed
}
