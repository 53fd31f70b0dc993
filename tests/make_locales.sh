#!/usr/bin/env bash
# Makes the locales the host tests switch to, into OUTDIR alone (the tests
# find them through LOCPATH; nothing is installed system-wide):
#   de_DE.UTF-8        a decimal comma;
#   fr_FR.ISO-8859-1   Latin-1, whose translated messages carry 0xE9;
#   pt_BR.ISO-8859-1   Latin-1, whose message for a missing file carries 0xF3.
# The sources come with the locales package, the translated messages of the
# C library with libc-l10n.
#
#   make_locales.sh OUTDIR
set -euo pipefail
# Made once for every build tree of the checkout, and copied into OUTDIR.
. "$(dirname "$0")/fixture_store.sh"
out=$1
rm -rf "$out"
mkdir -p "$out"
for loc in de_DE.UTF-8 fr_FR.ISO-8859-1 pt_BR.ISO-8859-1; do
  # localedef exits 1 when it only warned; the locale is written all the same.
  rc=0
  localedef -i "${loc%%.*}" -f "${loc#*.}" "$out/$loc" || rc=$?
  if [ "$rc" -gt 1 ] || [ ! -f "$out/$loc/LC_CTYPE" ]; then
    echo "localedef could not make $loc (exit $rc)" >&2
    exit 1
  fi
done
