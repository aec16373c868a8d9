#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that doc/layout.md names every source file of the repository (*.cpp,
# *.h, *.c, *.py): by its file name ("rack_row.cpp") or, for a header and
# its source, by the stem ("rack_row.*"). A name counts only as a whole word:
# "main.c" is not named by "main.cpp". Fails with one line for each file the
# layout leaves out.
#
# Usage: layout_check.sh SOURCE_DIR [LAYOUT_FILE]
# The files are those git tracks when SOURCE_DIR is a git checkout, else
# those find meets in it; either way not the fuzz corpus (tests/fuzz/corpus)
# nor a build folder. LAYOUT_FILE (default SOURCE_DIR/doc/layout.md) lets a
# copy of the layout be checked instead.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
    echo "usage: $0 SOURCE_DIR [LAYOUT_FILE]" >&2
    exit 2
fi
src=$1
layout=${2:-$src/doc/layout.md}
if [[ ! -r $layout ]]; then
    echo "layout_check: cannot read $layout" >&2
    exit 2
fi

# The source files, one a line, relative to SOURCE_DIR.
list_sources() {
    local top
    if top=$(git -C "$src" rev-parse --show-toplevel 2>/dev/null) &&
        [[ $(cd "$top" && pwd -P) == $(cd "$src" && pwd -P) ]]; then
        git -C "$src" ls-files -- '*.cpp' '*.h' '*.c' '*.py' |
            grep -v -e '^tests/fuzz/corpus/' -e '^build/' |
            while IFS= read -r file; do
                # Tracked but deleted in the working tree: no longer a file.
                if [[ -e $src/$file ]]; then
                    printf '%s\n' "$file"
                fi
            done
    else
        (cd "$src" && find . \( -path ./tests/fuzz/corpus -o -path ./build -o -name '.?*' \) -prune \
            -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.py' \) -print |
            sed 's|^\./||' | LC_ALL=C sort)
    fi
}

# A regular expression matching `text` literally.
literal() {
    # shellcheck disable=SC2016  # the $ is one of the characters escaped
    printf '%s' "$1" | sed 's/[][\.*^$()+?{}|/]/\\&/g'
}

# Characters that may be part of a file name: a name is only found where
# none of them stands right before or after it (a full stop that ends a
# sentence aside).
word='A-Za-z0-9_.-'

count=0
missing=0
while IFS= read -r file; do
    count=$((count + 1))
    name=${file##*/}
    stem=${name%.*}
    by_name="(^|[^$word])$(literal "$name")(\$|[^$word]|\.(\$|[^$word]))"
    by_stem="(^|[^$word])$(literal "$stem")\\.\\*"
    if ! grep -q -E -e "$by_name" -e "$by_stem" "$layout"; then
        echo "layout_check: $file is not named in $layout" >&2
        missing=$((missing + 1))
    fi
done < <(list_sources)

if [[ $count -eq 0 ]]; then
    echo "layout_check: no source files found in $src" >&2
    exit 1
fi
if [[ $missing -ne 0 ]]; then
    echo "layout_check: $missing of $count source files not named in $layout" >&2
    exit 1
fi
echo "layout_check: all $count source files are named in $layout"
