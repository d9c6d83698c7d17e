#!/usr/bin/env bash
# Makes sure the Debian packages that the build and the tests need are installed.
# As root it installs the missing ones with apt-get; otherwise it prints the line to run.
set -euo pipefail

# `deps.sh tool`: what building the tool alone needs (`make run`).
# `deps.sh exporter`: what building the exporter alone needs (`make exporter`).
# `deps.sh [EXTRA...]`: what the whole tree needs (the exporter, the tests, the
# benchmarks and the programs the tests run), with the extra packages of a target
# (`deps.sh bench`).
packages=(cmake ninja-build g++ make)
exporter_packages=(
  pkg-config
  libyaml-cpp-dev libmicrohttpd-dev libgnutls28-dev libc-ares-dev libcrypt-dev zlib1g-dev
  libprotobuf-dev protobuf-compiler golang-github-prometheus-client-model-dev
)
if [ "${1:-}" = tool ]; then
  shift
elif [ "${1:-}" = exporter ]; then
  shift
  packages+=("${exporter_packages[@]}")
else
  packages+=(
    "${exporter_packages[@]}"
    libgtest-dev libgmock-dev libbenchmark-dev
    iproute2 libcap2-bin util-linux python3 nftables procps
    dpkg-dev file groff-base man-db binutils systemd
    prometheus victoria-metrics chromium openssl testssl.sh
    python3-dev pybind11-dev python3-pybind11 python3-pytest python3-numpy
    python3-setuptools python3-wheel python3-pip python3-venv
  )
fi
for extra in "$@"; do
  case "$extra" in
    bench) packages+=(iputils-ping fping prometheus-smokeping-prober tcpdump python3-icmplib) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) packages+=("$extra") ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Another package run on the machine (an unattended upgrade, a second build) holds the
# dpkg lock for a while: wait for it instead of failing the build.
lock=(-o DPkg::Lock::Timeout=600)
apt-get "${lock[@]}" update -q
apt-get "${lock[@]}" install -y -q "${missing[@]}"
