#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check-licence-headers.sh against a small git work tree of files that do and
# do not name their licence: it must flag exactly the source files that do
# not, new ones included, and leave documents, settings and ignored files be.
# Usage: test-licence-headers.sh CHECKER
set -euo pipefail
checker=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git -C "$work" init -q

# path | contents (printf %b) | flagged: yes or no
cases=$(
    cat <<'CASES'
src/good.cpp|// SPDX-License-Identifier: MIT\n// What it does.\n|no
src/no_licence.cpp|// What it does.\nint x;\n|yes
src/late.h|// What it does.\n// SPDX-License-Identifier: MIT\n|yes
src/other_licence.c|// SPDX-License-Identifier: GPL-2.0-only\n|yes
CMakeLists.txt|# SPDX-License-Identifier: MIT\n|no
cmake/wrong_comment.cmake|// SPDX-License-Identifier: MIT\n|yes
scripts/tool|#!/usr/bin/env bash\n# SPDX-License-Identifier: MIT\n|no
scripts/bare_tool|#!/usr/bin/env bash\necho hello\n|yes
scripts/crlf.sh|#!/bin/sh\r\n# SPDX-License-Identifier: MIT\r\n|no
protocols/good.xml|<?xml version="1.0" encoding="UTF-8"?>\n<!-- SPDX-License-Identifier: MIT -->\n<protocol/>\n|no
protocols/bare.xml|<?xml version="1.0" encoding="UTF-8"?>\n<protocol/>\n|yes
man/tool.6|.\\" SPDX-License-Identifier: MIT\n.TH TOOL 6\n|no
man/bare.6|.TH TOOL 6\n|yes
README.md|# A title\n|no
packaging/notes.txt|Some notes.\n|no
.clang-format|BasedOnStyle: Google\n|no
build/generated.cpp|int generated;\n|no
CASES
)

expected=()
while IFS='|' read -r path contents flagged; do
    mkdir -p "$work/$(dirname "$path")"
    printf '%b' "$contents" >"$work/$path"
    [ "$flagged" = no ] || expected+=("$path")
done <<<"$cases"
echo '/build/' >"$work/.gitignore"
# Tracked and new files alike: commit all but one of the faulty ones.
git -C "$work" add -- . ':!src/no_licence.cpp'
git -C "$work" -c user.name=test -c user.email=test@localhost commit -q -m fixture

status=0
output=$(bash "$checker" "$work" 2>&1) || status=$?
flagged=$(sed -n 's/^FAIL: \([^:]*\): .*/\1/p' <<<"$output" | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)

failures=0
[ "$status" -eq 1 ] || { echo "FAIL: the checker exited with $status, not 1" >&2; failures=1; }
if [ "$flagged" != "$want" ]; then
    echo "FAIL: the checker flagged"$'\n'"$flagged"$'\n'"instead of"$'\n'"$want" >&2
    failures=1
fi
[ "$failures" -eq 0 ] || { echo "--- its output:"$'\n'"$output" >&2; exit 1; }
echo "check-licence-headers.sh flags exactly the $(wc -l <<<"$want") faulty source files of the fixture"
