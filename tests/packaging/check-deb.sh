#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package as a user gets it: its control fields, Depends computed
# from the binary, exactly the files it should hold with the owners and modes
# they should have, a stripped binary and the manual page compressed as
# Debian wants it.
# Usage: check-deb.sh DEB ROOT VERSION ARCHITECTURE MANUAL_PAGE
# ROOT is the package unpacked (unpack-deb.sh); MANUAL_PAGE the source page.
set -euo pipefail
deb=$1
root=$2
version=$3
architecture=$4
manual_page=$5

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

dpkg-deb -I "$deb" >/dev/null || fail "dpkg-deb -I cannot read $deb"

field() { dpkg-deb -f "$deb" "$1"; }
while read -r name expected; do
    actual=$(field "$name")
    [ "$actual" = "$expected" ] || fail "$name is \"$actual\", not \"$expected\""
done <<FIELDS
Package dead-pixels
Version $version
Architecture $architecture
Section games
FIELDS

[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
    fail "Maintainer \"$(field Maintainer)\" is not \"Name <address>\""

description=$(field Description)
summary=$(head -n 1 <<<"$description")
[ -n "$summary" ] || fail "the Description has no summary line"
[ "$(wc -l <<<"$description")" -ge 2 ] || fail "the Description has no long description"
# dpkg-shlibdeps found what the binary links: Depends is not written by hand.
depends=$(field Depends)
for library in libc6 libxcb1 libxcb-keysyms1; do
    [[ ",$depends," =~ [,\ ]$library\ \( ]] || fail "Depends \"$depends\" has no versioned $library"
done

# Every entry with its mode and owner; anything more, less or different is a
# fault (a stray file, an uncompressed page, a group-writable directory).
listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort)
expected_listing=$(sort <<'LISTING'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/games/
-rwxr-xr-x root/root ./usr/games/dead-pixels
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man6/
-rw-r--r-- root/root ./usr/share/man/man6/dead-pixels.6.gz
LISTING
)
[ "$listing" = "$expected_listing" ] ||
    fail "the package holds"$'\n'"$listing"$'\n'"instead of"$'\n'"$expected_listing"

program=$root/usr/games/dead-pixels
if [ -x "$program" ]; then
    sections=$(readelf -S -W "$program")
    if grep -q ' \.debug_info ' <<<"$sections"; then
        fail "$program is not stripped"
    fi
else
    fail "$program is not there or not executable"
fi

page=$root/usr/share/man/man6/dead-pixels.6.gz
if gzip -t "$page" 2>/dev/null; then
    cmp -s <(gzip -dc "$page") "$manual_page" || fail "$page is not $manual_page compressed"
else
    fail "$page is not there or not gzip"
fi

[ "$failures" -eq 0 ] || exit 1
echo "$deb: fields, Depends ($depends), contents, stripped binary and manual page as expected"
