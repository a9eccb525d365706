#!/usr/bin/env bash
# Installs what kelp needs from Debian's packages (only what is missing), then
# configures and builds a Release build in build/. Safe to run again: with nothing
# missing it only brings the build up to date.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make pkg-config libzstd-dev zlib1g-dev libtbb-dev libcli11-dev libjxl-dev libgtest-dev zstd liblzma-dev)
# libseccomp: the system-call filter of the worker processes that run libjxl.
packages+=(libseccomp-dev)
# scripts/sanitize.sh and scripts/fuzz.sh: clang 16 with its sanitizer and libFuzzer
# runtimes, and llvm-16 for the symbolizer that those runtimes call.
packages+=(clang-16 libclang-rt-16-dev llvm-16)
# quillon's corpus tests and bench/quillon.sh: the deflate compressors whose
# streams they are made of, and jar files, Python wheels and PNG images as Debian
# ships them.
packages+=(gzip pigz zip 7zip libdeflate-tools zopfli libcommons-cli-java python3-pip-whl adwaita-icon-theme)
# The JPEG transform's tests: the four photos of lomiri-wallpapers-20.04 (11 MB, the
# smallest Debian package of real photos found) and variants made from them with
# libjpeg-turbo's cjpeg and jpegtran and ImageMagick's convert.
packages+=(libjpeg-turbo-progs imagemagick lomiri-wallpapers-20.04)
# The Debian package and its test (scripts/package.sh): dpkg-deb and
# dpkg-shlibdeps, man to format the installed page, desktop-file-validate for the
# menu entries; the completion tests run zsh and fish themselves.
packages+=(dpkg-dev man-db groff-base desktop-file-utils shared-mime-info zsh fish)
# The metadata tests: setfacl/getfacl for POSIX ACLs, setcap for file capabilities,
# getfattr/setfattr to look at extended attributes.
packages+=(acl libcap2-bin attr)
# The tests of `l --json`, `c --json` and `t --json` read the documents back with
# Python's JSON parser; jq for the manual's example of a script.
packages+=(python3 jq)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# BLAKE3's C sources come from librust-blake3-dev, which CMake downloads (not
# installs) into the build folder; that needs the package lists.
if ! apt-cache show librust-blake3-dev >/dev/null 2>&1 || [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build_type=${KELP_BUILD_TYPE:-Release}
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE="$build_type"
fi
cmake --build build -j "$(nproc)"
