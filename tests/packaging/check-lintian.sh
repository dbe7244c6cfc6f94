#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package through lintian, as a distribution would take it: no
# error and no warning, and no informational tag but those accepted below.
# Pedantic and experimental tags are shown, not failed on.
# Usage: check-lintian.sh DEB
set -euo pipefail
deb=$1

# Informational tags that stay, each with the reason.
declare -A accepted=(
    # Fortifying checks a libc call only where the compiler cannot prove it
    # safe; when every checkable call of the program is proven safe (as in
    # the X11-only program), none is left to check and lintian says so.
    # cmake/check-hardening.cmake checks that the program's sources are
    # compiled with _FORTIFY_SOURCE all the same.
    [hardening-no-fortify-functions]=1
)

if ! output=$(lintian --display-info --pedantic --display-experimental --fail-on none "$deb" 2>&1); then
    echo "FAIL: lintian could not check $deb:"$'\n'"$output" >&2
    exit 1
fi
# lintian says on standard error that it runs as root, as the tests do.
output=$(grep -v '^running with root privileges is not recommended!$' <<<"$output" || true)
[ -z "$output" ] || echo "$output"

failures=0
while read -r severity _ tag _; do
    case $severity in
    E: | W:) echo "FAIL: lintian: $severity $tag" >&2; failures=$((failures + 1)) ;;
    I:) [ -n "${accepted[$tag]:-}" ] || { echo "FAIL: lintian: $severity $tag (not an accepted tag)" >&2; failures=$((failures + 1)); } ;;
    esac
done <<<"$output"

[ "$failures" -eq 0 ] || exit 1
echo "$deb: lintian finds no error, warning or unexplained informational tag"
