#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The zip for Windows: exactly dead-pixels.exe, README.txt and LICENSE.txt
# at the top level; the program a stripped 64-bit Windows executable that
# needs no DLL beyond Windows' own; the README in CRLF lines, with the
# version filled in and the banner as the program prints it; the licence
# LICENSE in CRLF lines.
# Usage: check-zip.sh ZIP VERSION OBJDUMP LICENSE   (OBJDUMP: mingw-w64's objdump)
set -euo pipefail
zip=$1
version=$2
objdump=$3
licence=$4

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

names=$(unzip -Z1 "$zip" | sort)
expected_names=$(printf '%s\n' LICENSE.txt README.txt dead-pixels.exe | sort)
[ "$names" = "$expected_names" ] ||
    fail "the zip holds"$'\n'"$names"$'\n'"instead of"$'\n'"$expected_names"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"

exe=$work/dead-pixels.exe
if [ -f "$exe" ]; then
    grep -q 'file format pei-x86-64' <(LC_ALL=C "$objdump" -f "$exe") ||
        fail "dead-pixels.exe is not a 64-bit Windows executable"
    if LC_ALL=C "$objdump" -h "$exe" | grep -q ' \.debug_info '; then
        fail "dead-pixels.exe is not stripped"
    fi
    # mingw-w64's runtime (libstdc++-6.dll, libgcc_s_seh-1.dll,
    # libwinpthread-1.dll) is linked in, so the one file runs anywhere.
    dlls=$(LC_ALL=C "$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
    [ -n "$dlls" ] || fail "no imported DLL found in dead-pixels.exe"
    if grep -qi '^lib' <<<"$dlls"; then
        fail "dead-pixels.exe needs DLLs that Windows lacks: $(grep -i '^lib' <<<"$dlls" | paste -sd ' ')"
    fi
fi

# Every line ends in CR LF, the last one too, so that Notepad shows lines.
crlf_lines() {
    ! grep -q $'[^\r]$\|^$' "$1" && [ "$(tail -c 2 "$1" | od -An -c | tr -d ' ')" = '\r\n' ]
}

readme=$work/README.txt
if [ -f "$readme" ]; then
    crlf_lines "$readme" || fail "README.txt has lines that do not end in CR LF"
    if grep -q '@[A-Z_]*@' "$readme"; then
        fail "README.txt has placeholders left: $(grep -o '@[A-Z_]*@' "$readme" | sort -u | tr '\n' ' ')"
    fi
    grep -qF "dead-pixels $version" "$readme" || fail "README.txt does not name dead-pixels $version"
    lines=$(tr -d '\r' <"$readme" | sed 's/^ *//')
    for expected in \
        "--- Dead Pixels Started ---" \
        "Press ESC to clear screen and exit." \
        "Or press Ctrl+C in this terminal window."; do
        grep -qxF -- "$expected" <<<"$lines" || fail "README.txt has no line \"$expected\""
    done
fi

licence_copy=$work/LICENSE.txt
if [ -f "$licence_copy" ]; then
    crlf_lines "$licence_copy" || fail "LICENSE.txt has lines that do not end in CR LF"
    cmp -s <(tr -d '\r' <"$licence_copy") "$licence" || fail "LICENSE.txt is not $licence"
fi

[ "$failures" -eq 0 ] || exit 1
echo "$zip: $(paste -sd ' ' <<<"$names") as expected; the program imports only $(paste -sd ' ' <<<"$dlls")"
