#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs it with the example settings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target vandrel-connector -j "$(nproc)"
exec ./build/release/vandrel-connector/vandrel-connector --config-path examples/Settings.toml "$@"
