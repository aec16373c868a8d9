#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing need on a fresh Debian machine.
# Usage: scripts/install-deps.sh [--windows] [--fuzz] [--packaging]
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev pkg-config nlohmann-json3-dev libpugixml-dev
          python3)
for arg in "$@"; do
  case "$arg" in
    --windows) packages+=(g++-mingw-w64-x86-64-posix wine wine64) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    --packaging) packages+=(dpkg-dev file binutils lintian mandoc unzip python3-pip python3-setuptools
                            python3-wheel) ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-deps: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
