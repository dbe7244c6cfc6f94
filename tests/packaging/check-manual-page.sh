#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual page renders without a single warning from groff or man, names
# the program's version, and shows the banner and the closing line exactly
# as the program prints them.
# Usage: check-manual-page.sh PAGE VERSION
set -euo pipefail
page=$1
version=$2

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

groff_output=$(groff -ww -z -man "$page" 2>&1) || fail "groff exited with status $?"
[ -z "$groff_output" ] || fail "groff -ww -z -man warns:"$'\n'"$groff_output"

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
# A UTF-8 locale, as on a desktop: dashes must still come out as ASCII ones,
# so that the banner reads as the program prints it.
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$errors") || fail "man -l exited with status $?"
[ ! -s "$errors" ] || fail "man -l warns:"$'\n'"$(cat "$errors")"

grep -q "^\.TH DEAD-PIXELS 6 .*\"dead-pixels $version\"" "$page" ||
    fail "the .TH line does not name dead-pixels $version"

# The page indents them; the text itself must be exact.
lines=$(sed 's/^ *//' <<<"$rendered")
for expected in \
    "--- Dead Pixels Started ---" \
    "Press ESC to clear screen and exit." \
    "Or press Ctrl+C in this terminal window." \
    "Prank stopped by user."; do
    grep -qxF -- "$expected" <<<"$lines" || fail "the rendered page has no line \"$expected\""
done

if [ "$failures" -ne 0 ]; then
    echo "--- the page as man renders it:" >&2
    echo "$rendered" >&2
    exit 1
fi
echo "manual page $page: renders cleanly, version $version, banner and closing line exact"
