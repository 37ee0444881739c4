#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, and only those that
# are missing: a second run costs a dpkg query and nothing else.
#
#   scripts/install-deps.sh [test|bench]    (default: test)
#
# As root it runs `apt-get update` once and installs; as any other user it prints the one
# `apt-get install` line to run and fails, so that a build never starts half-equipped.
set -euo pipefail

profile=${1:-test}

packages=(
  # build
  cmake ninja-build make g++ pkg-config
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  # tests and the command-line host
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libopenimageio-dev openimageio-tools
  # zqhost's own PNG reader and writer
  libpng-dev zlib1g-dev libdeflate-dev
  # zqhost's own OpenEXR reader and writer
  libopenexr-dev
  wine wine64
  python3 python3-pefile python3-yaml
  zip unzip
  valgrind clang libclang-rt-14-dev
  melt frei0r-plugins-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad libxml2-utils
  # GStreamer's movie decoders (avdec_*), for the documented movie pipeline; a display for the
  # Kdenlive project's track compositing (MLT's Qt module)
  gstreamer1.0-libav xvfb xauth
  # make deb: CPack's dependency list (dpkg-shlibdeps), and the package's checks
  dpkg-dev lintian man-db
  ffmpeg time
  # readers that check what zqhost writes without having written it
  pngcheck libtiff-tools openexr imagemagick libopenexr-dev
  # zqhost's movies (zqhost-movies.so)
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  # zqhost-farm's test: a one-node Slurm cluster with its MUNGE authentication
  slurmctld slurmd slurm-client munge
  # zqhost-farm's batch scripts are checked by shellcheck; zqhost's CPU test runs under taskset
  shellcheck util-linux
)
if [ "$profile" = bench ]; then
  packages+=(hyperfine imagemagick ffmpeg jq time)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages; install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
