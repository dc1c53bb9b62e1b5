#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the
# daemon need. Safe to run again: apt-get skips what is already there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  libboost1.81-dev nlohmann-json3-dev libtomlplusplus-dev libfmt-dev
  libsystemd-dev libmosquitto-dev libcurl4-openssl-dev libsdbus-c++-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  mosquitto dbus
  # The footprint benchmark sets the daemon beside mosquitto_sub.
  mosquitto-clients
  # The enrollment tests: busctl calls the claiming interface, openssl makes a throw-away CA; the bus
  # policy tests create the claiming group with systemd-sysusers.
  systemd openssl ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
