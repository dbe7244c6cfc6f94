# SPDX-License-Identifier: MIT
# Makes the Debian package's changelog out of CHANGELOG.md, so that the one
# file is kept by hand and the package's copy cannot drift from it.
#   awk -v package=NAME -v version=VERSION -v maintainer="Name <address>" \
#       -f debian-changelog.awk CHANGELOG.md > changelog
# Each "## VERSION (YYYY-MM-DD)" heading starts a release: its paragraphs
# and "-" items become the entry's lines, rewrapped to fit 80 columns, and
# the date its trailer line. Whatever comes before the first release (the
# title and the introduction) is left out. The newest release must be the
# version being packaged: a package whose changelog does not name its own
# version is a release nobody wrote up.

function fail(message) {
    printf "%s:%d: %s\n", FILENAME, FNR, message > "/dev/stderr"
    failed = 1
    exit 1
}

# Sakamoto's method; RFC 2822 dates name the day of the week.
function weekday(year, month, day, offsets) {
    split("0 3 2 5 0 3 5 1 4 6 2 4", offsets, " ")
    if (month < 3)
        year--
    day = (year + int(year / 4) - int(year / 100) + int(year / 400) + offsets[month] + day) % 7
    return substr("SunMonTueWedThuFriSat", 1 + 3 * day, 3)
}

# Prints the block gathered so far (a paragraph or an item), wrapped.
function flush_block(words, count, i, line, prefix) {
    if (block == "")
        return
    if (printed_block && !(block_is_item && last_was_item))
        print ""
    count = split(block, words, " ")
    prefix = block_is_item ? "  * " : "  "
    line = prefix words[1]
    for (i = 2; i <= count; i++) {
        if (length(line) + 1 + length(words[i]) > 80) {
            print line
            line = (block_is_item ? "    " : "  ") words[i]
        } else {
            line = line " " words[i]
        }
    }
    print line
    printed_block = 1
    last_was_item = block_is_item
    block = ""
}

function end_release() {
    flush_block()
    if (release_date != "") {
        print ""
        print " -- " maintainer "  " release_date
    }
}

function add_text(text) {
    gsub(/`/, "", text)
    sub(/^[ \t]+/, "", text)
    block = block == "" ? text : block " " text
}

BEGIN {
    if (package == "" || version == "" || maintainer == "") {
        print "debian-changelog.awk needs -v package=, -v version= and -v maintainer=" > "/dev/stderr"
        failed = 1
        exit 1
    }
    split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", month_names, " ")
}

/^## / {
    if ($2 !~ /^[0-9][0-9A-Za-z.+~]*$/ || $3 !~ /^\([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\)$/ || NF != 3)
        fail("a release heading is \"## VERSION (YYYY-MM-DD)\", not \"" $0 "\"")
    if (releases == 0 && $2 != version)
        fail("the newest release is " $2 ", but the package is version " version)
    if (releases > 0) {
        end_release()
        print ""
    }
    releases++
    year = substr($3, 2, 4) + 0
    month = substr($3, 7, 2) + 0
    day = substr($3, 10, 2) + 0
    if (month < 1 || month > 12 || day < 1 || day > 31)
        fail("no such date: " $3)
    release_date = sprintf("%s, %02d %s %04d 00:00:00 +0000", weekday(year, month, day), day,
                           month_names[month], year)
    print package " (" $2 ") unstable; urgency=medium"
    print ""
    printed_block = 0
    last_was_item = 0
    next
}

releases == 0 { next }

/^[ \t]*$/ { flush_block(); next }

/^- / {
    flush_block()
    block_is_item = 1
    add_text(substr($0, 3))
    next
}

# A sub-heading ("### Fixed") reads as a paragraph of its own.
/^#/ {
    flush_block()
    block_is_item = 0
    text = $0
    sub(/^#+[ \t]*/, "", text)
    add_text(text)
    flush_block()
    next
}

{
    if (block == "")
        block_is_item = 0
    add_text($0)
}

END {
    if (failed)
        exit 1
    if (releases == 0) {
        printf "%s: no release heading (\"## VERSION (YYYY-MM-DD)\")\n", FILENAME > "/dev/stderr"
        exit 1
    }
    end_release()
}
