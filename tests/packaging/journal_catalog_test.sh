#!/bin/sh
# The journal catalog parses as journalctl reads it, and explains exactly the
# message ids that the programs send.
# Usage: journal_catalog_test.sh CATALOG JOURNAL_LINE_SOURCE SCRATCH_DIR
set -u
catalog=$1
source_file=$2
scratch=$3
. "$(dirname "$0")/prelude.sh"

command -v journalctl >/dev/null 2>&1 || skip "journalctl is not installed"

# A root of its own, so that the machine's catalog index is left alone.
rm -rf "$scratch"
mkdir -p "$scratch/usr/lib/systemd/catalog"
cp "$catalog" "$scratch/usr/lib/systemd/catalog/"
journalctl --root="$scratch" --update-catalog || fail_now "journalctl cannot read the catalog"
listed=$(journalctl --root="$scratch" --list-catalog | awk '{ print $1 }' | sort)
sent=$(grep -o '"[0-9a-f]\{32\}"' "$source_file" | tr -d '"' | sort -u)
if [ "$listed" != "$sent" ]; then
  echo "FAIL: the catalog's ids differ from those sent"
  echo "catalog: $listed"
  echo "sent:    $sent"
  exit 1
fi
# Each entry fills in the device's fields where it names them.
text=$(journalctl --root="$scratch" --dump-catalog 90171fdac06d440882f66354dc73a97e)
case $text in
  *"@TOLVO_DEVICE_NAME@"*) ;;
  *) fail_now "the disconnected entry does not name the device: $text" ;;
esac
echo "PASS: $(echo "$listed" | wc -l) catalog entries"
