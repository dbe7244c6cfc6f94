#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file of the project, tracked or new (not ignored), names its
# licence on its first line, in its own comment syntax (after a "#!" line or
# an XML declaration, which must come first):
#   // SPDX-License-Identifier: MIT           C and C++ (*.cpp *.cc *.cxx *.c *.h *.hpp)
#   # SPDX-License-Identifier: MIT            CMake, shell, awk, gnuplot, Python, and
#                                             any other file starting with "#!"
#   .\" SPDX-License-Identifier: MIT          manual pages (man/*.[1-9])
#   <!-- SPDX-License-Identifier: MIT -->     XML (protocol descriptions)
# Documents and data are not source: Markdown, text, images, LICENSE and
# the tools' settings (dotfiles) carry no such line.
# Usage: check-licence-headers.sh SOURCE_DIR
# Exits 77 (skipped) when SOURCE_DIR is not a git work tree.
set -euo pipefail
cd "$1"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || {
    echo "$1 is not a git work tree: no list of the project's files"
    exit 77
}

id='SPDX-License-Identifier: MIT'
failures=0
checked=0

# The line the file must have for its kind, or nothing when it is not source.
expected_line()
{
    local file=$1 first=$2
    case $file in
    *.cpp | *.cc | *.cxx | *.c | *.h | *.hpp) echo "// $id" ;;
    CMakeLists.txt | */CMakeLists.txt | *.cmake | *.sh | *.bash | *.awk | *.gp | *.py) echo "# $id" ;;
    man/*.[1-9]) echo ".\\\" $id" ;;
    *.xml) echo "<!-- $id -->" ;;
    *) [[ $first == '#!'* ]] && echo "# $id" ;;
    esac
    return 0
}

while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue
    first=$(head -n 1 "$file" | tr -d '\r')
    expected=$(expected_line "$file" "$first")
    [ -n "$expected" ] || continue
    checked=$((checked + 1))
    line=$first
    if [[ $first == '#!'* || $first == '<?xml '* ]]; then
        line=$(sed -n 2p "$file" | tr -d '\r')
    fi
    if [ "$line" != "$expected" ]; then
        echo "FAIL: $file: its first line is not \"$expected\"" >&2
        failures=$((failures + 1))
    fi
done < <(git ls-files -z --cached --others --exclude-standard)

[ "$checked" -gt 0 ] || { echo "FAIL: no source file found in $1" >&2; exit 1; }
[ "$failures" -eq 0 ] || exit 1
echo "$checked source files name their licence ($id)"
