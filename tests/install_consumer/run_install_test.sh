#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the project from a build directory into a temporary prefix and
# checks the result as a library user meets it:
#   - the installed files, exactly (no tests or bench; the simulator and the
#     demo; the udev rule under lib/udev/rules.d of the prefix, whatever the
#     libdir; the compressed man pages and the packages' documentation
#     folders, the development package's with the examples);
#   - the shared library exports exactly the entry points of masterlink.h;
#   - a C program builds against the CMake package (shared and static
#     targets) in a C-only project, and through pkg-config against
#     masterlink.pc (shared, and static with --static), all linked by the C
#     compiler: the static library brings the C++ runtime it needs;
#   - masterlink.pc names the install prefix; for a /usr install (DESTDIR)
#     pkg-config prints no -I or -L of a system folder;
#   - each of those programs tells a missing port from a name with a path
#     (OpenMasterPortEx) and has a text for the result (GetResultText);
#   - each of those programs runs against a simulated master (iolink-sim)
#     and reports the identification the simulator was started with.
# The run needs a name under /dev for the simulator's pseudo-terminal (port
# names hold no '/'), so it needs root; without it the test is skipped (77).
#
# Usage: run_install_test.sh BUILD_DIR SOURCE_DIR IOLINK_SIM [--version=X.Y.Z]
#          [--libdir=DIR] [--cc=CC] [--cxx=CXX] [--cflags=FLAGS]
#          [--cxxflags=FLAGS] [--ldflags=FLAGS]
# The compilers and flags are the build's own, so that a sanitizer build's
# library is used by programs built the same way.
set -euo pipefail

if [ $# -lt 3 ]; then
    echo "usage: $0 BUILD_DIR SOURCE_DIR IOLINK_SIM [options]" >&2
    exit 2
fi
build_dir=$1
source_dir=$2
sim=$3
shift 3
version=0.1.0
libdir=lib
cc=cc
cxx=c++
cflags=
cxxflags=
ldflags=
for arg in "$@"; do
    case "$arg" in
        --version=*) version=${arg#*=} ;;
        --libdir=*) libdir=${arg#*=} ;;
        --cc=*) cc=${arg#*=} ;;
        --cxx=*) cxx=${arg#*=} ;;
        --cflags=*) cflags=${arg#*=} ;;
        --cxxflags=*) cxxflags=${arg#*=} ;;
        --ldflags=*) ldflags=${arg#*=} ;;
        *) echo "run_install_test: unknown option $arg" >&2; exit 2 ;;
    esac
done
major=${version%%.*}

# The identification the simulated master reports: not the simulator's
# defaults, so that a program printing a fixed text cannot pass.
sim_version=1.2.3
sim_edition=QT

work=$(mktemp -d "${TMPDIR:-/tmp}/masterlink-install.XXXXXX")
prefix=$work/prefix
sim_pid=
port_link=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    if [ -n "$port_link" ]; then
        rm -f "$port_link"
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# ---- install -------------------------------------------------------------------
echo "== cmake --install $build_dir --prefix $prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

expected="bin/iolink-demo
bin/iolink-device
bin/iolink-sim
bin/iolink-update
include/masterlink.h
$libdir/cmake/masterlink/masterlinkConfig.cmake
$libdir/cmake/masterlink/masterlinkConfigVersion.cmake
$libdir/cmake/masterlink/masterlinkTargets-CONFIG.cmake
$libdir/cmake/masterlink/masterlinkTargets.cmake
$libdir/libmasterlink.a
$libdir/libmasterlink.so
$libdir/libmasterlink.so.$major
$libdir/libmasterlink.so.$version
$libdir/pkgconfig/masterlink.pc
lib/python3/dist-packages/masterlink/__init__.py
lib/python3/dist-packages/masterlink/_errors.py
lib/python3/dist-packages/masterlink/_library.py
lib/python3/dist-packages/masterlink/_master.py
lib/python3/dist-packages/masterlink/py.typed
lib/udev/rules.d/60-iolink-update.rules
share/doc/iolink-update/README.md
share/doc/iolink-update/changelog.gz
share/doc/iolink-update/copyright
share/doc/iolink-sim/changelog.gz
share/doc/iolink-sim/copyright
share/doc/libmasterlink-dev/changelog.gz
share/doc/libmasterlink-dev/copyright
share/doc/libmasterlink-dev/examples/CMakeLists.txt
share/doc/libmasterlink-dev/examples/masterlink_example.c
share/doc/libmasterlink-dev/examples/masterlink_example.py
share/doc/libmasterlink0/changelog.gz
share/doc/libmasterlink0/copyright
share/doc/python3-masterlink/changelog.gz
share/doc/python3-masterlink/copyright
share/iolink-sim/SimulatedDevices-SIM-DIST-1-20261218-IODD1.1.xml
share/man/man1/iolink-demo.1.gz
share/man/man1/iolink-device.1.gz
share/man/man1/iolink-sim.1.gz
share/man/man1/iolink-update.1.gz"
actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' |
    sed -E 's|masterlinkTargets-[a-z]+\.cmake$|masterlinkTargets-CONFIG.cmake|' | LC_ALL=C sort)
expected=$(printf '%s\n' "$expected" | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
    fail "installed files differ from the expected list (- expected, + installed)"
fi
[ "$(readlink "$prefix/$libdir/libmasterlink.so")" = "libmasterlink.so.$major" ] ||
    fail "libmasterlink.so does not point at libmasterlink.so.$major"
[ "$(readlink "$prefix/$libdir/libmasterlink.so.$major")" = "libmasterlink.so.$version" ] ||
    fail "libmasterlink.so.$major does not point at libmasterlink.so.$version"
soname=$(objdump -p "$prefix/$libdir/libmasterlink.so.$version" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libmasterlink.so.$major" ] || fail "SONAME is '$soname', not libmasterlink.so.$major"
echo "installed files, symlinks and SONAME as expected"

# ---- exports ---------------------------------------------------------------------
# Every MASTERLINK_API declaration of the installed header, and nothing else.
declared=$(grep -E '^MASTERLINK_API ' "$prefix/include/masterlink.h" |
    sed -E 's/\(.*//; s/.*[ *]//' | LC_ALL=C sort -u)
exported=$(nm -D --defined-only "$prefix/$libdir/libmasterlink.so.$version" |
    awk 'NF == 3 { print $3 }' | sed 's/@.*//' | LC_ALL=C sort -u)
[ -n "$declared" ] || fail "found no MASTERLINK_API declarations in the installed header"
if [ "$declared" != "$exported" ]; then
    diff <(printf '%s\n' "$declared") <(printf '%s\n' "$exported") >&2 || true
    fail "the shared library's exports differ from masterlink.h (- declared, + exported)"
fi
echo "exports: $(printf '%s\n' "$exported" | wc -l) entry points, exactly those of masterlink.h"

# ---- a consumer through the CMake package ---------------------------------------
consumer_build=$work/consumer-build
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
echo "== configuring tests/install_consumer against the installed package"
cmake -S "$source_dir/tests/install_consumer" -B "$consumer_build" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$work/consumer-configure.log" 2>&1 ||
    { cat "$work/consumer-configure.log" >&2; fail "configuring the consumer failed"; }
found_dir=$(sed -n 's/^masterlink_DIR:PATH=//p' "$consumer_build/CMakeCache.txt")
[ "$found_dir" = "$prefix/$libdir/cmake/masterlink" ] ||
    fail "find_package found '$found_dir', not the installed package"
cmake --build "$consumer_build" >"$work/consumer-build.log" 2>&1 ||
    { cat "$work/consumer-build.log" >&2; fail "building the consumer failed"; }
# The shared consumer must use the installed library, not the build tree's.
resolved=$(ldd "$consumer_build/consumer_shared" | awk '$1 == "libmasterlink.so.'"$major"'" { print $3 }')
[ -n "$resolved" ] && [ "$(realpath "$resolved")" = "$(realpath "$prefix/$libdir/libmasterlink.so.$version")" ] ||
    fail "consumer_shared loads '$resolved', not the installed library"
if ldd "$consumer_build/consumer_static" | grep -q libmasterlink; then
    fail "consumer_static depends on the shared library"
fi
echo "find_package consumer built (shared and static)"

# The examples as the development package ships them build on their own.
example_build=$work/example-build
cmake -S "$prefix/share/doc/libmasterlink-dev/examples" -B "$example_build" "${generator[@]}" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DMLINK_WERROR=ON \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$work/example.log" 2>&1 &&
    cmake --build "$example_build" >>"$work/example.log" 2>&1 ||
    { cat "$work/example.log" >&2; fail "the installed C example did not build"; }
"$example_build/masterlink-example" --help >/dev/null || fail "the installed C example's --help failed"
echo "the installed C example builds against the installed package"

# ---- a consumer through pkg-config ---------------------------------------------
command -v pkg-config >/dev/null 2>&1 || fail "pkg-config is missing (scripts/install-deps.sh installs it)"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pc_version=$(pkg-config --modversion masterlink)
[ "$pc_version" = "$version" ] || fail "pkg-config reports version '$pc_version', not $version"
pc_flags=$(pkg-config --cflags --libs masterlink)
pc_static=$(pkg-config --libs --static masterlink)
case " $pc_static " in *" -lpthread "*) ;; *) fail "static libs lack -lpthread: $pc_static" ;; esac
# The file names the prefix it was installed under, not a path relative to
# itself.
grep -qx "prefix=$prefix" "$prefix/$libdir/pkgconfig/masterlink.pc" ||
    fail "masterlink.pc does not say prefix=$prefix: $(grep '^prefix=' "$prefix/$libdir/pkgconfig/masterlink.pc")"
pc_include=$(pkg-config --variable=includedir masterlink)
[ "$pc_include" = "$prefix/include" ] ||
    fail "pkg-config's includedir '$pc_include' is not the installed include directory"
echo "pkg-config: $pc_flags"
echo "pkg-config --static: $pc_static"
# shellcheck disable=SC2086  # the flags are word lists
"$cc" $cflags "$source_dir/tests/install_consumer/main.c" -o "$work/consumer_pc" $pc_flags $ldflags ||
    fail "compiling with pkg-config's flags failed"
# The static library through `pkg-config --static`, linked by the C compiler:
# Libs.private must bring the C++ runtime. The archive is named (-l:) so that
# the linker cannot take the shared library beside it.
pc_static_archive=$(printf '%s\n' "$pc_static" | sed 's/\(^\| \)-lmasterlink\( \|$\)/\1-l:libmasterlink.a\2/')
case " $pc_static_archive " in *" -l:libmasterlink.a "*) ;; *) fail "no -lmasterlink in: $pc_static" ;; esac
# shellcheck disable=SC2086  # the flags are word lists
"$cc" $cflags -DCONSUMER_STATIC "$source_dir/tests/install_consumer/main.c" \
    -o "$work/consumer_pc_static" $(pkg-config --cflags masterlink) $pc_static_archive $ldflags ||
    fail "linking the static library with pkg-config --static's flags failed"
if ldd "$work/consumer_pc_static" | grep -q libmasterlink; then
    fail "consumer_pc_static depends on the shared library"
fi

# For a /usr install (the Debian packages') the file says prefix=/usr, and
# pkg-config leaves the system folders out: no -I, no -L.
stage=$work/stage
DESTDIR=$stage cmake --install "$build_dir" --prefix /usr --component extra >"$work/stage.log" ||
    { cat "$work/stage.log" >&2; fail "cmake --install --prefix /usr (DESTDIR) failed"; }
usr_pc=$stage/usr/$libdir/pkgconfig/masterlink.pc
grep -qx 'prefix=/usr' "$usr_pc" || fail "masterlink.pc of a /usr install says $(grep '^prefix=' "$usr_pc")"
usr_flags=$(PKG_CONFIG_PATH=$stage/usr/$libdir/pkgconfig pkg-config --cflags --libs masterlink)
case "$libdir" in
    lib | lib/*-linux-gnu*)
        # pkg-config's system folders: /usr/include, /usr/lib and the
        # multiarch ones.
        [ "$(printf '%s' "$usr_flags" | xargs)" = "-DMASTERLINK_SHARED -lmasterlink" ] ||
            fail "pkg-config for a /usr install prints '$usr_flags', not only -DMASTERLINK_SHARED -lmasterlink"
        ;;
    *)
        case " $usr_flags " in *" -I"*) fail "pkg-config for a /usr install prints an -I: $usr_flags" ;; esac
        ;;
esac
echo "pkg-config for a /usr install: $usr_flags"

# ---- the reasons of a failed open, without a master --------------------------------
# Each program tells a missing port from a name with a path through the
# installed header's OpenMasterPortEx, and has a text for the result.
check_reasons() {
    local name=$1
    shift
    local output rc=0
    output=$(timeout 60 "$@" --reasons "ttyNOSUCH$$" 2>&1) || rc=$?
    printf '%s --reasons: %s\n' "$name" "$output"
    [ "$rc" -eq 0 ] || fail "$name --reasons exited with $rc"
    [ -n "$(printf '%s\n' "$output" | head -n 1)" ] || fail "$name printed no text for -2"
}
check_reasons consumer_shared "$consumer_build/consumer_shared"
check_reasons consumer_static "$consumer_build/consumer_static"
check_reasons consumer_pc env LD_LIBRARY_PATH="$prefix/$libdir" "$work/consumer_pc"
check_reasons consumer_pc_static "$work/consumer_pc_static"

# ---- run them against a simulated master ----------------------------------------
if [ "$(id -u)" -ne 0 ] || [ ! -w /dev ]; then
    echo "SKIPPED the run: it needs root to give the simulated master a name under /dev"
    exit 77
fi
# An empty standard input, as a script's background job has: --until-signal
# keeps the simulator serving until it is killed.
"$sim" --count 1 --version "$sim_version" --edition "$sim_edition" --until-signal \
    </dev/null >"$work/sim.out" 2>&1 &
sim_pid=$!
pts=
for _ in $(seq 100); do
    pts=$(sed -n 's|^master 1: \(/dev/pts/[0-9]*\) .*|\1|p' "$work/sim.out")
    [ -n "$pts" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$pts" ] || { cat "$work/sim.out" >&2; fail "the simulated master did not start"; }
port=ttySIM$$
port_link=/dev/$port
ln -s "$pts" "$port_link"
echo "simulated master on $pts, named $port"

run_consumer() {
    local name=$1
    shift
    local output rc=0
    output=$(timeout 60 "$@" "$port" 2>&1) || rc=$?
    printf '%s: %s\n' "$name" "$output"
    [ "$rc" -eq 0 ] || fail "$name exited with $rc"
    [ "$(printf '%s\n' "$output" | head -n 1)" = "$sim_version $sim_edition" ] ||
        fail "$name did not report the simulated master's '$sim_version $sim_edition'"
    printf '%s\n' "$output" | grep -q '^library ' || fail "$name printed no library information"
}
run_consumer consumer_shared "$consumer_build/consumer_shared"
run_consumer consumer_static "$consumer_build/consumer_static"
run_consumer consumer_pc env LD_LIBRARY_PATH="$prefix/$libdir" "$work/consumer_pc"
run_consumer consumer_pc_static "$work/consumer_pc_static"

# A port that does not exist must fail, so the runs above proved something.
if "$consumer_build/consumer_shared" ttyNOSUCH$$ >/dev/null 2>&1; then
    fail "consumer_shared succeeded on a port that does not exist"
fi
echo "PASS"
