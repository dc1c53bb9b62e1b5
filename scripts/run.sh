#!/usr/bin/env bash
# The daemon in a local world, on loopback and in a temporary directory: a mosquitto broker with a TLS listener
# (throw-away CA), a private system bus with the device-token service, the HTTPS enrollment API (local-cloud
# starts these three and watches the broker as the cloud does) and the nymead test peer with its sample
# installation. The daemon starts without MQTT credentials, enrolls, writes them, connects and publishes. Lines
# "cloud <- ..." are what the cloud receives, "cloud -> ..." the command it sends every 30 s. Ctrl-C stops
# everything and removes the temporary directory.
#
# usage: bash scripts/run.sh [--no-build] [daemon options...]
#   --no-build  skip the set-up and the build (the programs come from VANDREL_BUILD_DIR, default build/release)
# VANDREL_RUN_COMMAND_INTERVAL (30) and VANDREL_RUN_CHANGE_AFTER (60: seconds until a thing is added, and again
# until one is removed) make the run faster; VANDREL_RUN_LOG (info) is the daemon's log filter.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANDREL_BUILD_DIR:-build/release}
command_interval=${VANDREL_RUN_COMMAND_INTERVAL:-30}
change_after=${VANDREL_RUN_CHANGE_AFTER:-60}

if [ "${1:-}" = --no-build ]; then
  shift
else
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target vandrel-connector nymead-peer-server local-cloud -j "$(nproc)"
fi
for program in vandrel-connector/vandrel-connector testing/nymead-peer testing/local-cloud; do
  [ -x "$build/$program" ] || { echo "run.sh: $build/$program is missing: build it or drop --no-build" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-run.XXXXXX")
pids=()
stop_all() {
  trap - EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT
# Ctrl-C reaches every program of the terminal's process group; the script only has to wait for them.
stopping=0
trap 'stopping=1' INT TERM

# The peers' own temporary directories go inside ours.
TMPDIR="$work" "$build/testing/local-cloud" --dir "$work" --command-interval "$command_interval" &
pids+=("$!")
for _ in $(seq 300); do
  [ -f "$work/cloud.env" ] || [ "$stopping" = 1 ] || ! kill -0 "${pids[0]}" 2>/dev/null && break
  sleep 0.1
done
[ -f "$work/cloud.env" ] || { echo "run.sh: the local cloud did not come up" >&2; exit 1; }
# shellcheck disable=SC1091
. "$work/cloud.env"

# The installation changes while served: a thing is added after a while, another one removed later. The
# feeder sleeps with bash's own read, so that stopping it leaves no child behind.
mkfifo "$work/nymead-input" "$work/sleep"
pause() { read -r -t "$1" <>"$work/sleep" || true; }
(
  pause "$change_after"
  echo 'add {"id":"{3b9e1f02-6c4d-4e8a-9f17-2d5c8a0b6e41}","thingClassId":"{3c2fd6dc-f55d-51cb-b0ce-492b15180991}","name":"Garden power plant","setupComplete":true,"setupStatus":"ThingSetupStatusComplete","setupError":"ThingErrorNoError","setupDisplayMessage":"","params":[{"paramTypeId":"{13f1449e-95a3-5b33-9fb7-f349517e2919}","value":"BPP-600-0042"}],"settings":[],"states":[{"stateTypeId":"{df29d23e-c799-53a7-825d-325ec82f13f3}","value":true,"filter":"StateValueFilterNone"},{"stateTypeId":"{43a8923b-d311-57f5-8365-dc885e63b993}","value":-410.0,"filter":"StateValueFilterNone"},{"stateTypeId":"{d9f0433f-6e39-5794-981c-e7f305571a4c}","value":0.6,"filter":"StateValueFilterNone"}]}'
  pause "$change_after"
  echo 'remove {c2eb6c1d-0621-5e0d-8ab9-7ad48560d0a4}'
  pause 1000000
) >"$work/nymead-input" &
pids+=("$!")
"$build/testing/nymead-peer" --port "$NYMEA_PORT" --sample testing/nymead-peer/sample-installation.json \
  --quiet <"$work/nymead-input" &
pids+=("$!")

# No MQTT credentials: the daemon enrolls and writes them into this file.
cat >"$work/Settings.toml" <<EOF
NYMEA_ADDR = "127.0.0.1:$NYMEA_PORT"
POLL_INTERVAL = 60
SERIAL_NUMBER = "LOCAL-0001"
HEMS_SERVER_UUID = "2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d"
ENROLL_API_URL = "$ENROLL_API_URL"
EOF

daemon=(env DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" SSL_CERT_FILE="$SSL_CERT_FILE"
  VANDRELCONNECTOR_LOG="${VANDREL_RUN_LOG:-info}" "$build/vandrel-connector/vandrel-connector"
  --config-path "$work/Settings.toml" "$@")
# The daemon keeps its things snapshot in /var/lib/nymea. As root, it runs in a mount namespace of its own
# where /var/lib is overlaid by the temporary directory, so that the machine's own files stay untouched.
if [ "$(id -u)" = 0 ] && mkdir -p "$work/var-lib/upper" "$work/var-lib/work" &&
  unshare --mount --propagation private sh -c "mount -t overlay overlay -o lowerdir=/var/lib,upperdir=$work/var-lib/upper,workdir=$work/var-lib/work /var/lib" 2>/dev/null; then
  # shellcheck disable=SC2016 # $0 and $@ are the inner shell's.
  unshare --mount --propagation private sh -c 'mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$0/upper,workdir=$0/work" /var/lib && mkdir -p /var/lib/nymea && exec "$@"' "$work/var-lib" "${daemon[@]}" &
else
  "${daemon[@]}" &
fi
daemon_pid=$!
pids+=("$daemon_pid")

status=0
wait "$daemon_pid" || status=$?
# A signal ends the first wait early; the daemon then shuts down by itself.
if kill -0 "$daemon_pid" 2>/dev/null; then
  status=0
  wait "$daemon_pid" || status=$?
fi
stop_all
echo "run.sh: stopped (daemon exit status $status)"
exit "$status"
