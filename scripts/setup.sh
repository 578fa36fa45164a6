#!/usr/bin/env bash
# Installs the Debian 12 packages the agent, its tests and benchmarks need, then
# builds into build/ (or the directory given; --packages-only stops after the packages).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libfmt-dev libsqlite3-dev librabbitmq-dev libssl-dev libyaml-cpp-dev nlohmann-json3-dev
  libcurl4-openssl-dev libzip-dev libcpp-httplib-dev libgoogle-perftools-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  rabbitmq-server openssl zip unzip python3 python3-pika procps psmisc util-linux
  iproute2 bc  # the fleet simulation (scripts/fleet.sh)
  chromium chromium-driver python3-selenium  # the console page's browser test
  debhelper lintian logrotate
  # libFuzzer builds (scripts/fuzz.sh): clang, its fuzzer runtime, symbolized reports
  clang libclang-rt-14-dev llvm
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  sudo_=""
  [[ $(id -u) -eq 0 ]] || sudo_=sudo
  $sudo_ apt-get update -q
  # The package's own broker service is not needed: tests run a private node.
  $sudo_ apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[[ $build == --packages-only ]] && exit 0
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_WERROR=ON
ninja -C "$build"
