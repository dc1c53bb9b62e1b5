#!/usr/bin/env bash
# Installs what is missing, builds the daemon and the local peers, starts the peers (a nymead
# stand-in serving a sample installation on 127.0.0.1:2223, a mosquitto broker on 127.0.0.1:1883)
# and runs the daemon with the example settings in the foreground. Ctrl-C stops the daemon; the
# peers stop with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target vandrel-connector nymead-peer-server -j "$(nproc)"

peers=()
cleanup() {
  for pid in "${peers[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

./build/release/testing/nymead-peer --port 2223 \
  --sample testing/nymead-peer/sample-installation.json --quiet &
peers+=("$!")

# A local broker on 127.0.0.1:1883 that takes the example settings' credentials.
broker_dir=$(mktemp -d)
mosquitto_passwd -b -c "$broker_dir/passwords" example example-password >/dev/null
{
  echo "listener 1883 127.0.0.1"
  echo "allow_anonymous false"
  echo "password_file $broker_dir/passwords"
  if [ "$(id -u)" = 0 ]; then echo "user root"; fi
} >"$broker_dir/mosquitto.conf"
mosquitto -c "$broker_dir/mosquitto.conf" >"$broker_dir/broker.log" 2>&1 &
peers+=("$!")

./build/release/vandrel-connector/vandrel-connector --config-path examples/Settings.toml "$@" &
daemon=$!
trap 'kill -TERM "$daemon" 2>/dev/null || true' INT TERM
status=0
wait "$daemon" || status=$?
# A signal interrupts the first wait; wait again for the daemon's own exit.
if kill -0 "$daemon" 2>/dev/null; then wait "$daemon" || status=$?; fi
exit "$status"
