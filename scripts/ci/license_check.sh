#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source, script and CMake file of the project names its license in its
# first two lines (after a #! line). Fuzz corpora and expected outputs are data.
set -euo pipefail
cd "$(dirname "$0")/../.."

missing=0
while IFS= read -r file; do
    case "$file" in
        tests/fuzz/corpus/* | tests/expected/*) continue ;;
        *.cpp | *.h | *.c | *.cmake | *.cmake.in | *.pc.in | *.sh | *.py | *.rules | *.1 | \
            */CMakeLists.txt | CMakeLists.txt | .ci/run | packaging/debian/post*) ;;
        *) continue ;;
    esac
    if ! head -n 2 "$file" | grep -q 'SPDX-License-Identifier: MIT'; then
        echo "no SPDX-License-Identifier line at the top of $file" >&2
        missing=$((missing + 1))
    fi
done < <(git ls-files)
[ "$missing" -eq 0 ] || { echo "FAIL: $missing files without a license line" >&2; exit 1; }
grep -q '^MIT License$' LICENSE || { echo "FAIL: LICENSE is not the MIT license" >&2; exit 1; }
echo "license lines: present in every source, script and CMake file"
