#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: when all of
# them are present it only checks and returns.
set -euo pipefail

packages=(
  g++ make cmake ninja-build pkg-config git ca-certificates python3
  protobuf-compiler protobuf-compiler-grpc libprotobuf-dev libgrpc++-dev
  libabsl-dev libcli11-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcpp-httplib-dev libboost-dev libcurl4-openssl-dev uuid-dev zlib1g-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus-cpp-dev prometheus
  clang libclang-rt-14-dev
  chromium fonts-dejavu-core
  python3-grpcio python3-protobuf python3-numpy
  python3-venv python3-pip python3-setuptools python3-wheel
  python3-torch python3-matplotlib
  slurm-wlm munge
)

# The browser viewer is built with Node.js and npm. A machine that already
# has them (for example Node.js from another source, whose package provides
# npm) keeps them; otherwise Debian's are installed. Debian 12 ships Node.js 18
# and npm 9, which the viewer's lock file is made to work with.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
