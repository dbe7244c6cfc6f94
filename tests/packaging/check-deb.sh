#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package as a user gets it: its control fields, Depends computed
# from the binary, exactly the files it should hold with the owners and modes
# they should have, a stripped binary, the manual page compressed as Debian
# wants it, the licence in Debian's machine-readable copyright format and the
# changelog made from CHANGELOG.md.
# Usage: check-deb.sh DEB ROOT VERSION ARCHITECTURE SOURCE_DIR
# ROOT is the package unpacked (unpack-deb.sh); SOURCE_DIR the project's top
# directory, with the manual page, LICENSE and CHANGELOG.md.
set -euo pipefail
deb=$1
root=$2
version=$3
architecture=$4
source_dir=$5
manual_page=$source_dir/man/dead-pixels.6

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
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/dead-pixels/
-rw-r--r-- root/root ./usr/share/doc/dead-pixels/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/dead-pixels/copyright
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

# The copyright file: the machine-readable format, every file under the MIT
# licence, and LICENSE's copyright line and text, word for word.
copyright=$root/usr/share/doc/dead-pixels/copyright
words() { tr -s ' \n' '\n\n' | sed '/^$/d'; }
if [ -f "$copyright" ]; then
    [ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
        fail "$copyright does not start with the machine-readable format's Format line"
    holder=$(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")
    grep -qxF "Copyright: $holder" "$copyright" || fail "$copyright has no \"Copyright: $holder\" line"
    grep -qx 'Files: \*' "$copyright" || fail "$copyright has no \"Files: *\" paragraph"
    [ "$(grep -c '^License: MIT$' "$copyright")" -eq 2 ] ||
        fail "$copyright does not name MIT for the files and give its text in a paragraph of its own"
    # The last paragraph is the licence: its continuation lines, " ." for
    # an empty line, are LICENSE after the copyright line.
    licence_text=$(awk '/^License: MIT$/ { text = ""; next } /^ / { text = text substr($0, 2) "\n" } END { printf "%s", text }' "$copyright" |
        sed 's/^\.$//' | words)
    expected_text=$(sed '1,/^Copyright (c) /d' "$source_dir/LICENSE" | words)
    [ "$licence_text" = "$expected_text" ] || fail "the licence text in $copyright is not that of LICENSE"
else
    fail "$copyright is not there"
fi

# The changelog: what dpkg reads as a Debian changelog, for this version,
# signed by the package's maintainer, with the newest release's text of
# CHANGELOG.md word for word, compressed without a name or time (so that the
# same changelog gives the same bytes).
changelog=$root/usr/share/doc/dead-pixels/changelog.gz
if gzip -t "$changelog" 2>/dev/null; then
    [ "$(od -An -tx1 -j3 -N5 "$changelog" | tr -d ' ')" = 0000000000 ] ||
        fail "$changelog keeps a file name or time in its gzip header"
    parsed=$(gzip -dc "$changelog" | dpkg-parsechangelog -l - 2>&1) || fail "dpkg-parsechangelog cannot read $changelog: $parsed"
    changelog_field() { sed -n "s/^$1: //p" <<<"$parsed"; }
    [ "$(changelog_field Version)" = "$version" ] ||
        fail "the changelog's newest entry is \"$(changelog_field Version)\", not $version"
    [ "$(changelog_field Maintainer)" = "$(field Maintainer)" ] ||
        fail "the changelog is signed by \"$(changelog_field Maintainer)\", not the Maintainer \"$(field Maintainer)\""
    changes=$(gzip -dc "$changelog" | sed -n '3,/^ -- /p' | sed '$d' | sed 's/^  \* /  /' | words)
    release=$(sed -n "/^## $version /,/^## /p" "$source_dir/CHANGELOG.md" | sed '1d;/^## /d' |
        sed 's/^- //; s/`//g' | words)
    [ -n "$release" ] || fail "CHANGELOG.md has no \"## $version\" section"
    [ "$changes" = "$release" ] ||
        fail "the changelog's entry does not say what CHANGELOG.md says of $version:"$'\n'"$(diff <(echo "$release") <(echo "$changes") | head -n 20)"
    long_lines=$(gzip -dc "$changelog" | awk 'length($0) > 80 && /^  / { print NR ": " $0 }')
    [ -z "$long_lines" ] || fail "the changelog has lines over 80 columns:"$'\n'"$long_lines"
else
    fail "$changelog is not there or not gzip"
fi

[ "$failures" -eq 0 ] || exit 1
echo "$deb: fields, Depends ($depends), contents, stripped binary, manual page, copyright and changelog as expected"
