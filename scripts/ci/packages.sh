#!/usr/bin/env bash
# Builds the packages from finished builds and checks what they hold:
#   - the Debian package (cpack -G DEB) from the Linux build: its exact file
#     list (dpkg-deb -c), its control data and maintainer scripts, the udev
#     rule as in the repository; then it is unpacked into a temporary folder
#     and the tool there must answer --version;
#   - the Windows zip (cpack -G ZIP) from the mingw build: its exact file
#     list, and an .exe that needs no DLL of the compiler's runtime.
# Run from the repository root after both builds, e.g. after scripts/test.sh
# (build/default) and the Windows cross build (build/windows). The folders
# can be given:
#   MLINK_LINUX_BUILD   (default build/default)
#   MLINK_WINDOWS_BUILD (default build/windows)
#   MLINK_PACKAGE_DIR   where the packages go (default build/packages)
set -euo pipefail
cd "$(dirname "$0")/../.."

linux_build=${MLINK_LINUX_BUILD:-build/default}
windows_build=${MLINK_WINDOWS_BUILD:-build/windows}
out=${MLINK_PACKAGE_DIR:-build/packages}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Compares two newline-separated lists; shows the difference on failure.
same_list() {
    local what=$1 expected=$2 actual=$3
    if [ "$expected" != "$actual" ]; then
        diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
        fail "$what differs from the expected list (- expected, + packaged)"
    fi
}

for build in "$linux_build" "$windows_build"; do
    [ -f "$build/CPackConfig.cmake" ] ||
        fail "$build/CPackConfig.cmake is missing: configure and build $build first"
done
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/iolink-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$linux_build/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $linux_build/CPackConfig.cmake"
major=${version%%.*}
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$linux_build/CMakeCache.txt")
libdir=${libdir:-lib}

# ---- the Debian package ------------------------------------------------------------
echo "== cpack -G DEB ($linux_build)"
rm -f "$out"/iolink-update_*.deb
cpack --config "$linux_build/CPackConfig.cmake" -G DEB -B "$out" >"$work/deb.log" 2>&1 ||
    { cat "$work/deb.log" >&2; fail "cpack -G DEB failed"; }
debs=("$out"/iolink-update_"$version"_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one iolink-update_${version}_*.deb in $out"
deb=${debs[0]}
echo "built $deb"

dpkg-deb -c "$deb" >"$work/deb.contents"
# Files and links only (folders left out), links with their targets, the
# build type in the CMake targets file made neutral.
actual=$(awk '$1 !~ /^d/ { path = $6; for (i = 7; i <= NF; ++i) path = path " " $i; print path }' \
    "$work/deb.contents" | sed -E 's|^\./||; s|masterlinkTargets-[a-z]+\.cmake$|masterlinkTargets-CONFIG.cmake|' |
    LC_ALL=C sort)
expected=$(LC_ALL=C sort <<EOF
usr/bin/iolink-update
usr/include/masterlink.h
usr/$libdir/cmake/masterlink/masterlinkConfig.cmake
usr/$libdir/cmake/masterlink/masterlinkConfigVersion.cmake
usr/$libdir/cmake/masterlink/masterlinkTargets-CONFIG.cmake
usr/$libdir/cmake/masterlink/masterlinkTargets.cmake
usr/$libdir/libmasterlink.a
usr/$libdir/libmasterlink.so -> libmasterlink.so.$major
usr/$libdir/libmasterlink.so.$major -> libmasterlink.so.$version
usr/$libdir/libmasterlink.so.$version
usr/$libdir/pkgconfig/masterlink.pc
usr/lib/udev/rules.d/60-iolink-update.rules
usr/share/man/man1/iolink-update.1
EOF
)
same_list "dpkg-deb -c $deb" "$expected" "$actual"
echo "contents: $(wc -l <<<"$actual") files and links, as expected"

[ "$(dpkg-deb -f "$deb" Package)" = iolink-update ] || fail "the package is not named iolink-update"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
[ -n "$(dpkg-deb -f "$deb" Depends)" ] || fail "the package declares no dependencies"
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for script in postinst postrm; do
    [ -x "$work/control/$script" ] || fail "the package has no executable $script"
    sh -n "$work/control/$script" || fail "$script is not a valid shell script"
    cmp -s "$work/control/$script" "packaging/debian/$script" ||
        fail "the packaged $script differs from packaging/debian/$script"
done
grep -q 'udevadm control --reload-rules' "$work/control/postinst" ||
    fail "postinst does not reload the udev rules"

mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
cmp -s "$work/root/usr/lib/udev/rules.d/60-iolink-update.rules" packaging/60-iolink-update.rules ||
    fail "the packaged udev rule differs from packaging/60-iolink-update.rules"
# The tool from the unpacked package, not the build folder: --version, which
# touches no port.
tool_version=$(cd "$work" && "$work/root/usr/bin/iolink-update" --version) ||
    fail "the packaged iolink-update --version failed"
printf '%s\n' "$tool_version" | sed 's/^/  | /'
[ "$(head -n 1 <<<"$tool_version")" = "iolink-update $version" ] ||
    fail "the packaged tool does not report version $version"
grep -q '^carried firmware: edition ' <<<"$tool_version" ||
    fail "the packaged tool does not report its carried firmware"
echo "the unpacked tool answers --version"

# ---- the Windows zip -----------------------------------------------------------------
echo "== cpack -G ZIP ($windows_build)"
zip_name=iolink-update-$version-win64
rm -f "$out/$zip_name.zip"
cpack --config "$windows_build/CPackConfig.cmake" -G ZIP -B "$out" >"$work/zip.log" 2>&1 ||
    { cat "$work/zip.log" >&2; fail "cpack -G ZIP failed"; }
zip=$out/$zip_name.zip
[ -f "$zip" ] || fail "cpack made no $zip"
echo "built $zip"

if command -v unzip >/dev/null 2>&1; then
    unzip -l "$zip"
    listing=$(unzip -Z1 "$zip")
else
    listing=$(cmake -E tar tf "$zip")
    printf '%s\n' "$listing"
fi
actual=$(grep -v '/$' <<<"$listing" | LC_ALL=C sort)
expected=$(LC_ALL=C sort <<EOF
$zip_name/README.md
$zip_name/bin/iolink-update.exe
$zip_name/bin/masterlink.dll
$zip_name/include/masterlink.h
$zip_name/lib/libmasterlink.dll.a
EOF
)
same_list "the listing of $zip" "$expected" "$actual"
echo "contents: $(wc -l <<<"$actual") files, as expected"

# The .exe carries its C and C++ runtimes: it may import system DLLs only.
mkdir "$work/zip"
zip_path=$(realpath "$zip")
(cd "$work/zip" && cmake -E tar xf "$zip_path")
objdump_tool=$(command -v x86_64-w64-mingw32-objdump || true)
if [ -n "$objdump_tool" ]; then
    imports=$("$objdump_tool" -p "$work/zip/$zip_name/bin/iolink-update.exe" |
        sed -n 's/^[[:space:]]*DLL Name: //p' | LC_ALL=C sort -f)
    echo "iolink-update.exe imports: $(tr '\n' ' ' <<<"$imports")"
    while IFS= read -r dll; do
        case "${dll,,}" in
            kernel32.dll | msvcrt.dll | setupapi.dll | advapi32.dll | user32.dll | ucrtbase.dll | api-ms-win-*) ;;
            *) fail "iolink-update.exe needs $dll: it is not self-contained" ;;
        esac
    done <<<"$imports"
else
    echo "x86_64-w64-mingw32-objdump not found: the .exe's imports are not checked"
fi

echo "PASS: $deb and $zip"
