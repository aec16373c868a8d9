#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the packages and checks what they hold:
#   - the refusals: the release preset without the real firmware image stops
#     at configure time, and cpack stops on a build that carries the stand-in
#     image unless it was configured for simulated masters;
#   - the five Debian packages (cpack -G DEB) from a release build made for
#     simulated masters (the release preset with MLINK_PACKAGE_FOR_SIMULATION):
#     iolink-update, libmasterlink0, libmasterlink-dev, iolink-sim and
#     python3-masterlink. Each
#     one's exact file list (dpkg-deb -c), control data, dependencies,
#     maintainer scripts, shlibs and triggers; lintian finds no error or
#     warning in any of them; then all five are unpacked into one temporary
#     folder, the tool there answers --version, the demo there updates a
#     simulated master and hands its options to the tool, the simulator there
#     serves a master, and the example program builds against the unpacked
#     development files with CMake and with pkg-config, and runs, and the
#     Python package's tests (tests/python) run with the unpacked package,
#     library and simulator;
#   - the wheel of the Python package (pip wheel, offline, from python/):
#     its exact file list, and the package imported from it;
#   - mandoc finds nothing to warn about in the man pages;
#   - the Windows zip (cpack -G ZIP) from the mingw build: its exact file
#     list, and an .exe that needs no DLL of the compiler's runtime.
# Run from the repository root after the default build (scripts/test.sh) and
# the Windows cross build (build/windows). The folders can be given:
#   MLINK_STANDIN_BUILD a build with the stand-in image (default build/default)
#   MLINK_LINUX_BUILD   the release build made here (default build/release-sim)
#   MLINK_WINDOWS_BUILD (default build/windows)
#   MLINK_PACKAGE_DIR   where the packages go (default build/packages)
set -euo pipefail
cd "$(dirname "$0")/../.."

standin_build=${MLINK_STANDIN_BUILD:-build/default}
linux_build=${MLINK_LINUX_BUILD:-build/release-sim}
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

sorted() { LC_ALL=C sort; }

for tool in lintian mandoc dpkg-shlibdeps; do
    command -v "$tool" >/dev/null 2>&1 ||
        fail "$tool is missing: scripts/install-deps.sh --packaging installs it"
done
for build in "$standin_build" "$windows_build"; do
    [ -f "$build/CPackConfig.cmake" ] ||
        fail "$build/CPackConfig.cmake is missing: configure and build $build first"
done
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/iolink-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- what must be refused ----------------------------------------------------------
echo "== the release preset without the real image"
if cmake --preset release -B "$work/refused" >"$work/refused.log" 2>&1; then
    fail "the release preset configured without the real firmware image"
fi
grep -q "A release build carries the masters' real firmware" "$work/refused.log" ||
    { cat "$work/refused.log" >&2; fail "the release preset failed without saying why"; }
echo "refused, with its reason"

echo "== cpack on a stand-in build ($standin_build)"
if cpack --config "$standin_build/CPackConfig.cmake" -G DEB -B "$work/refused-packages" \
    >"$work/refused-cpack.log" 2>&1; then
    fail "cpack packaged a build that carries the stand-in image"
fi
grep -q "stand-in firmware image, which is for simulated" "$work/refused-cpack.log" ||
    { cat "$work/refused-cpack.log" >&2; fail "cpack refused the stand-in build without saying why"; }
echo "refused, with its reason"

# ---- the release build for simulated masters ----------------------------------------
echo "== release build for simulated masters ($linux_build)"
cmake --preset release -B "$linux_build" -DMLINK_PACKAGE_FOR_SIMULATION=ON \
    >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "configuring $linux_build failed"; }
cmake --build "$linux_build" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "building $linux_build failed"; }

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$linux_build/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $linux_build/CPackConfig.cmake"
major=${version%%.*}
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$linux_build/CMakeCache.txt")
[ "$libdir" = "lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)" ] ||
    fail "the release build's library folder is '$libdir', not the multiarch folder"

# ---- the Debian packages -------------------------------------------------------------
echo "== cpack -G DEB ($linux_build)"
rm -f "$out"/*.deb "$out"/*.deb.sha256
cpack --config "$linux_build/CPackConfig.cmake" -G DEB -B "$out" >"$work/deb.log" 2>&1 ||
    { cat "$work/deb.log" >&2; fail "cpack -G DEB failed"; }
# A packaging step that warns looks like one that went wrong.
! grep -qi "warning" "$work/deb.log" || { cat "$work/deb.log" >&2; fail "cpack -G DEB warned"; }
arch=$(dpkg --print-architecture)
tool_deb=$out/iolink-update_${version}_$arch.deb
lib_deb=$out/libmasterlink${major}_${version}_$arch.deb
dev_deb=$out/libmasterlink-dev_${version}_$arch.deb
sim_deb=$out/iolink-sim_${version}_$arch.deb
py_deb=$out/python3-masterlink_${version}_all.deb
all_debs=("$tool_deb" "$lib_deb" "$dev_deb" "$sim_deb" "$py_deb")
same_list "the packages in $out" \
    "$(printf '%s\n' "${all_debs[@]}" | xargs -n1 basename | sorted)" \
    "$(cd "$out" && ls -1 -- *.deb | sorted)"
for deb in "${all_debs[@]}"; do echo "built $deb"; done

# Files and links only (folders left out), links with their targets, the
# build type in the CMake targets file made neutral.
contents() {
    dpkg-deb -c "$1" |
        awk '$1 !~ /^d/ { path = $6; for (i = 7; i <= NF; ++i) path = path " " $i; print path }' |
        sed -E 's|^\./||; s|masterlinkTargets-[a-z]+\.cmake$|masterlinkTargets-CONFIG.cmake|' | sorted
}
# Every package's documentation folder: the copyright file and the changelog.
docs() {
    printf 'usr/share/doc/%s/changelog.gz\nusr/share/doc/%s/copyright\n' "$1" "$1"
}
same_list "dpkg-deb -c $tool_deb" "$({
    echo usr/bin/iolink-device
    echo usr/bin/iolink-update
    echo usr/lib/udev/rules.d/60-iolink-update.rules
    echo usr/share/doc/iolink-update/README.md
    docs iolink-update
    echo usr/share/man/man1/iolink-device.1.gz
    echo usr/share/man/man1/iolink-update.1.gz
} | sorted)" "$(contents "$tool_deb")"
same_list "dpkg-deb -c $lib_deb" "$({
    echo "usr/$libdir/libmasterlink.so.$major -> libmasterlink.so.$version"
    echo "usr/$libdir/libmasterlink.so.$version"
    docs "libmasterlink$major"
} | sorted)" "$(contents "$lib_deb")"
same_list "dpkg-deb -c $dev_deb" "$({
    echo usr/include/masterlink.h
    for file in masterlinkConfig masterlinkConfigVersion masterlinkTargets-CONFIG masterlinkTargets; do
        echo "usr/$libdir/cmake/masterlink/$file.cmake"
    done
    echo "usr/$libdir/libmasterlink.a"
    echo "usr/$libdir/libmasterlink.so -> libmasterlink.so.$major"
    echo "usr/$libdir/pkgconfig/masterlink.pc"
    docs libmasterlink-dev
    for file in CMakeLists.txt masterlink_example.c masterlink_example.py; do
        echo "usr/share/doc/libmasterlink-dev/examples/$file"
    done
} | sorted)" "$(contents "$dev_deb")"
same_list "dpkg-deb -c $sim_deb" "$({
    echo usr/bin/iolink-demo
    echo usr/bin/iolink-sim
    docs iolink-sim
    echo usr/share/man/man1/iolink-demo.1.gz
    echo usr/share/man/man1/iolink-sim.1.gz
    echo usr/share/iolink-sim/SimulatedDevices-SIM-DIST-1-20261218-IODD1.1.xml
} | sorted)" "$(contents "$sim_deb")"
same_list "dpkg-deb -c $py_deb" "$({
    for file in __init__.py _errors.py _library.py _master.py py.typed; do
        echo "usr/lib/python3/dist-packages/masterlink/$file"
    done
    docs python3-masterlink
} | sorted)" "$(contents "$py_deb")"
echo "contents of the five packages as expected"

field() { dpkg-deb -f "$1" "$2"; }
for deb in "${all_debs[@]}"; do
    [ "$(field "$deb" Version)" = "$version" ] || fail "$deb is not of version $version"
done
[ "$(field "$tool_deb" Package)" = iolink-update ] || fail "the tool's package is misnamed"
[ "$(field "$lib_deb" Package)" = "libmasterlink$major" ] || fail "the library's package is misnamed"
[ "$(field "$dev_deb" Package)" = libmasterlink-dev ] || fail "the development package is misnamed"
[ "$(field "$sim_deb" Package)" = iolink-sim ] || fail "the simulator's package is misnamed"
[ "$(field "$py_deb" Package)" = python3-masterlink ] || fail "the Python package is misnamed"
[ "$(field "$py_deb" Architecture)" = all ] ||
    fail "python3-masterlink is not Architecture: all: $(field "$py_deb" Architecture)"
# The Python package loads the library of its own version by its soname.
[ "$(field "$py_deb" Depends)" = "python3:any, libmasterlink$major (= $version)" ] ||
    fail "python3-masterlink does not depend on python3 and libmasterlink$major (= $version): $(field "$py_deb" Depends)"
# The tool carries the library: it needs the C and C++ runtimes, not libmasterlink0.
tool_depends=$(field "$tool_deb" Depends)
[[ "$tool_depends" == *libc6* && "$tool_depends" == *libstdc++6* ]] ||
    fail "iolink-update does not depend on the C and C++ runtimes: $tool_depends"
[[ "$tool_depends" != *libmasterlink* ]] || fail "iolink-update depends on the library: $tool_depends"
[[ "$(field "$lib_deb" Depends)" == *libc6* ]] ||
    fail "libmasterlink$major does not depend on libc6: $(field "$lib_deb" Depends)"
[ "$(field "$dev_deb" Depends)" = "libmasterlink$major (= $version)" ] ||
    fail "libmasterlink-dev does not depend on libmasterlink$major (= $version): $(field "$dev_deb" Depends)"
# The demo runs the tool's front end, built into it: it needs the tool of its
# version (for the tool's man page and README), the C and C++ runtimes, and
# not the library.
sim_depends=$(field "$sim_deb" Depends)
[[ ", $sim_depends," == *", iolink-update (= $version),"* ]] ||
    fail "iolink-sim does not depend on iolink-update (= $version): $sim_depends"
[[ "$sim_depends" == *libc6* && "$sim_depends" == *libstdc++6* ]] ||
    fail "iolink-sim does not depend on the C and C++ runtimes: $sim_depends"
[[ "$sim_depends" != *libmasterlink* ]] || fail "iolink-sim depends on the library: $sim_depends"
# Taken whole first: grep -q stops reading at its match, which would fail the
# pipeline (pipefail) when dpkg-deb is still writing.
tool_description=$(field "$tool_deb" Description)
grep -q "for simulated masters only" <<<"$tool_description" ||
    fail "the tool's description does not say the package is for simulated masters"

control_of() { echo "$work/control-$(basename "$1" .deb)"; }
for deb in "${all_debs[@]}"; do
    mkdir "$(control_of "$deb")"
    dpkg-deb -e "$deb" "$(control_of "$deb")"
done
for script in postinst postrm; do
    file=$(control_of "$tool_deb")/$script
    [ -x "$file" ] || fail "iolink-update has no executable $script"
    sh -n "$file" || fail "$script is not a valid shell script"
    cmp -s "$file" "packaging/debian/$script" ||
        fail "the packaged $script differs from packaging/debian/$script"
    for deb in "$lib_deb" "$dev_deb" "$sim_deb" "$py_deb"; do
        [ ! -e "$(control_of "$deb")/$script" ] || fail "$(basename "$deb") has a $script"
    done
done
grep -q 'udevadm control --reload-rules' "$(control_of "$tool_deb")/postinst" ||
    fail "postinst does not reload the udev rules"
shlibs=$(cat "$(control_of "$lib_deb")/shlibs")
[ "$shlibs" = "libmasterlink $major libmasterlink$major (>= $version)" ] ||
    fail "libmasterlink$major's shlibs file is '$shlibs'"
grep -qx 'activate-noawait ldconfig' "$(control_of "$lib_deb")/triggers" ||
    fail "libmasterlink$major does not activate the ldconfig trigger"
echo "control data, dependencies, maintainer scripts, shlibs and triggers as expected"

echo "== lintian"
# Should an override ever be needed, it goes into packaging/debian with a
# comment that says why it is right for these packages.
lintian_rc=0
lintian --fail-on error,warning "${all_debs[@]}" >"$work/lintian.log" 2>&1 ||
    lintian_rc=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$lintian_rc" -eq 0 ] || fail "lintian found errors or warnings"
echo "lintian: no errors or warnings"

echo "== mandoc -T lint"
for page in iolink-update iolink-device iolink-sim iolink-demo; do
    mandoc -T lint -W warning "doc/$page.1" || fail "mandoc warns about doc/$page.1"
done
echo "the man pages pass"

# ---- the packages unpacked -----------------------------------------------------------
mkdir "$work/root"
for deb in "${all_debs[@]}"; do
    dpkg-deb -x "$deb" "$work/root"
done
root=$work/root/usr
cmp -s "$root/lib/udev/rules.d/60-iolink-update.rules" packaging/60-iolink-update.rules ||
    fail "the packaged udev rule differs from packaging/60-iolink-update.rules"
for page in iolink-update iolink-device iolink-sim iolink-demo; do
    gzip -dc "$root/share/man/man1/$page.1.gz" | cmp -s - "doc/$page.1" ||
        fail "the packaged man page $page.1 is not doc/$page.1"
done
for package in iolink-update "libmasterlink$major" libmasterlink-dev iolink-sim python3-masterlink; do
    cmp -s "$root/share/doc/$package/copyright" packaging/debian/copyright ||
        fail "$package's copyright file differs from packaging/debian/copyright"
done
# The tool from the unpacked package, not the build folder: --version, which
# touches no port.
tool_version=$(cd "$work" && "$root/bin/iolink-update" --version) ||
    fail "the packaged iolink-update --version failed"
printf '%s\n' "$tool_version" | sed 's/^/  | /'
[ "$(head -n 1 <<<"$tool_version")" = "iolink-update $version" ] ||
    fail "the packaged tool does not report version $version"
grep -q '^carried firmware: edition ' <<<"$tool_version" ||
    fail "the packaged tool does not report its carried firmware"
echo "the unpacked tool answers --version"

# The demo from the unpacked package, as a user without hardware or
# privileges runs it: its default dialogue, byte for byte as the build's
# output test has it; the tool's options after --; a usage error of the tool.
(cd "$work" && "$root/bin/iolink-demo" >demo.out 2>demo.err </dev/null) ||
    { cat "$work/demo.err" >&2; fail "the packaged iolink-demo did not update its master"; }
cmp -s "$work/demo.out" tests/expected/demo_default.txt ||
    { diff tests/expected/demo_default.txt "$work/demo.out" >&2; fail "the packaged iolink-demo's dialogue differs"; }
(cd "$work" && "$root/bin/iolink-demo" --master aaa0:2.0.1:SE --master aaa1:1.0.8:SE \
    -- --list --json >demo-list.out 2>demo-list.err) ||
    { cat "$work/demo-list.err" >&2; fail "the packaged iolink-demo -- --list --json failed"; }
cmp -s "$work/demo-list.out" tests/expected/demo_list_json.txt ||
    { diff tests/expected/demo_list_json.txt "$work/demo-list.out" >&2; fail "the packaged iolink-demo's listing differs"; }
demo_rc=0
(cd "$work" && "$root/bin/iolink-demo" -- --bogus >/dev/null 2>demo-bad.err) || demo_rc=$?
[ "$demo_rc" -eq 2 ] && cmp -s "$work/demo-bad.err" tests/expected/demo_bad_tool_option.txt ||
    { cat "$work/demo-bad.err" >&2; fail "the packaged iolink-demo -- --bogus ended with $demo_rc"; }
echo "the unpacked demo updates its master and hands its options to the tool"
# The device tool with the sensor's description the simulator's package ships.
(cd "$work" && "$root/bin/iolink-demo" --tool iolink-device -- \
    --iodd "$root/share/iolink-sim/SimulatedDevices-SIM-DIST-1-20261218-IODD1.1.xml" \
    pd --watch --count 2 >demo-iodd.out 2>demo-iodd.err </dev/null) ||
    { cat "$work/demo-iodd.err" >&2; fail "the packaged demo's iolink-device --iodd failed"; }
[ "$(grep -Ec '^ +[0-9.]+  Distance [0-9]+ mm, Switch 1 (on|off), Switch 2 (on|off)  \(status' \
    "$work/demo-iodd.out")" -eq 2 ] ||
    { cat "$work/demo-iodd.out" >&2; fail "the packaged demo's pd with the description differs"; }
echo "the unpacked demo's iolink-device reads the sensor by its shipped description"

# The simulator from the unpacked package: it serves one master until its
# standard input ends.
sim_said=$(cd "$work" && "$root/bin/iolink-sim" --count 1 </dev/null) ||
    fail "the packaged iolink-sim failed"
grep -Eq '^master 1: /dev/pts/[0-9]+ \(version 2\.0\.2, edition SE\)$' <<<"$sim_said" ||
    fail "the packaged iolink-sim said: $sim_said"
echo "the unpacked simulator serves a master"

# The example program as the development package ships it, against the
# unpacked development files: with CMake (find_package) and with pkg-config,
# each running with the unpacked library.
examples=$root/share/doc/libmasterlink-dev/examples
for file in CMakeLists.txt masterlink_example.c masterlink_example.py; do
    cmp -s "$examples/$file" "examples/$file" || fail "the packaged examples/$file differs from the source's"
done
# pkg-config for the /usr the package installs into: no -I or -L of a system folder.
grep -qx 'prefix=/usr' "$root/$libdir/pkgconfig/masterlink.pc" ||
    fail "masterlink.pc does not say prefix=/usr: $(grep '^prefix=' "$root/$libdir/pkgconfig/masterlink.pc")"
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
{ cmake -S "$examples" -B "$work/example" "${generator[@]}" -DCMAKE_PREFIX_PATH="$root" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DMLINK_WERROR=ON &&
    cmake --build "$work/example"; } >"$work/example.log" 2>&1 ||
    { cat "$work/example.log" >&2; fail "the example did not build against the unpacked packages"; }
found_dir=$(sed -n 's/^masterlink_DIR:PATH=//p' "$work/example/CMakeCache.txt")
[ "$found_dir" = "$root/$libdir/cmake/masterlink" ] ||
    fail "find_package found '$found_dir', not the unpacked package"
pc_flags=$(PKG_CONFIG_PATH=$root/$libdir/pkgconfig pkg-config --cflags --libs masterlink) ||
    fail "pkg-config does not find masterlink in the unpacked package"
# Installed, the files are in /usr; unpacked here, the folders are named.
[ "$(xargs <<<"$pc_flags")" = "-DMASTERLINK_SHARED -lmasterlink" ] ||
    fail "pkg-config for the package prints '$pc_flags', not only -DMASTERLINK_SHARED -lmasterlink"
# shellcheck disable=SC2086  # the flags are a word list
cc -std=c11 "$examples/masterlink_example.c" -o "$work/example-pc" -I"$root/include" \
    -L"$root/$libdir" $pc_flags ||
    fail "the example did not build with pkg-config's flags ($pc_flags)"
for program in "$work/example/masterlink-example" "$work/example-pc"; do
    resolved=$(LD_LIBRARY_PATH=$root/$libdir ldd "$program" |
        awk '$1 == "libmasterlink.so.'"$major"'" { print $3 }')
    [ -n "$resolved" ] &&
        [ "$(realpath "$resolved")" = "$(realpath "$root/$libdir/libmasterlink.so.$version")" ] ||
        fail "$program loads '$resolved', not the unpacked library"
    LD_LIBRARY_PATH=$root/$libdir "$program" --help >/dev/null || fail "$program --help failed"
    said=$(LD_LIBRARY_PATH=$root/$libdir "$program" /dev/ttyUSB0 2>&1) &&
        fail "$program took a path for a port name"
    [ "$(head -n 1 <<<"$said")" = "masterlink-example: give the port name without /dev/: ttyUSB0, not /dev/ttyUSB0" ] ||
        fail "$program answered a path with: $said"
done
echo "the example builds against the unpacked packages (CMake and pkg-config) and runs"

# The Python package's tests, as ctest runs them on the build, against the
# unpacked packages: the package from python3-masterlink, the library found on
# the library path as the system would find it (no MASTERLINK_LIBRARY), the
# simulator from iolink-sim, the records compared with the unpacked header.
echo "== the Python package's tests against the unpacked packages"
python=/usr/bin/python3
[ -x "$python" ] || fail "$python is missing: scripts/install-deps.sh --packaging installs it"
cc -std=c11 -I"$root/include" tests/python/record_layout.c -o "$work/record_layout" ||
    fail "the record layout program did not build against the unpacked header"
(cd tests/python && env -u MASTERLINK_LIBRARY PYTHONDONTWRITEBYTECODE=1 \
    PYTHONPATH="$root/lib/python3/dist-packages" LD_LIBRARY_PATH="$root/$libdir" \
    MASTERLINK_TEST_SIM="$root/bin/iolink-sim" MASTERLINK_TEST_LAYOUT="$work/record_layout" \
    MASTERLINK_TEST_VERSION="$version" \
    "$python" -m unittest test_calls test_events test_listing test_package) \
    >"$work/python-tests.log" 2>&1 ||
    { cat "$work/python-tests.log" >&2; fail "the Python package's tests failed on the unpacked packages"; }
tail -n 3 "$work/python-tests.log" | sed 's/^/  | /'
echo "the Python package's tests pass on the unpacked packages"

# ---- the wheel -----------------------------------------------------------------------
# Built offline from a copy of python/ (an in-tree build would leave its
# folders in the sources), with the setuptools and wheel the machine has.
echo "== the wheel of the Python package"
wheel=$out/masterlink-$version-py3-none-any.whl
rm -f "$out"/masterlink-*.whl
cp -R python "$work/python-source"
# The wheel carries the project's license (setuptools takes LICENSE* along).
cp LICENSE "$work/python-source/LICENSE"
"$python" -m pip wheel --no-deps --no-build-isolation --no-index --disable-pip-version-check \
    --wheel-dir "$out" "$work/python-source" >"$work/wheel.log" 2>&1 ||
    { cat "$work/wheel.log" >&2; fail "pip wheel failed"; }
[ -f "$wheel" ] || fail "no $wheel: $(ls "$out")"
wheel_files=$("$python" -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$wheel")
same_list "the files of $wheel" "$({
    for file in __init__.py _errors.py _library.py _master.py py.typed; do
        echo "masterlink/$file"
    done
    for file in LICENSE METADATA RECORD WHEEL top_level.txt; do
        echo "masterlink-$version.dist-info/$file"
    done
} | sorted)" "$(sorted <<<"$wheel_files")"
mkdir "$work/wheel"
wheel_path=$(realpath "$wheel")
(cd "$work/wheel" && "$python" -m zipfile -e "$wheel_path" .) || fail "the wheel does not unpack"
wheel_said=$(cd "$work" && PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$work/wheel" \
    LD_LIBRARY_PATH="$root/$libdir" "$python" -c \
    'import masterlink; print(masterlink.__version__, masterlink.__file__, masterlink.list_masters())') ||
    fail "the package from the wheel does not import"
[ "$wheel_said" = "$version $work/wheel/masterlink/__init__.py []" ] ||
    fail "the package from the wheel said: $wheel_said"
echo "built $wheel; it holds the package, which imports and lists the masters"

# ---- the Windows zip -----------------------------------------------------------------
# The Windows build carries the stand-in image too: packaged for simulated
# masters, as the Debian packages above (a new configure, nothing to rebuild).
cmake -B "$windows_build" -DMLINK_PACKAGE_FOR_SIMULATION=ON >"$work/windows-configure.log" 2>&1 ||
    { cat "$work/windows-configure.log" >&2; fail "configuring $windows_build for packaging failed"; }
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
$zip_name/LICENSE
$zip_name/README.md
$zip_name/bin/iolink-device.exe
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
  for exe in iolink-update iolink-device; do
    imports=$("$objdump_tool" -p "$work/zip/$zip_name/bin/$exe.exe" |
        sed -n 's/^[[:space:]]*DLL Name: //p' | LC_ALL=C sort -f)
    echo "$exe.exe imports: $(tr '\n' ' ' <<<"$imports")"
    while IFS= read -r dll; do
        case "${dll,,}" in
            kernel32.dll | msvcrt.dll | setupapi.dll | advapi32.dll | user32.dll | winmm.dll | shlwapi.dll | ucrtbase.dll | api-ms-win-*) ;;
            *) fail "$exe.exe needs $dll: it is not self-contained" ;;
        esac
    done <<<"$imports"
  done
else
    echo "x86_64-w64-mingw32-objdump not found: the .exe's imports are not checked"
fi

echo "PASS: $tool_deb, $lib_deb, $dev_deb, $sim_deb, $py_deb, $wheel and $zip"
