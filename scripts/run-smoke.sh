#!/usr/bin/env bash
# The run command's smoke test: runs scripts/run.sh without its set-up and build (the programs come from the
# build directory given), with short intervals, until the daemon has enrolled, the cloud has received an asset
# change and a command's response; then stops it with SIGINT as Ctrl-C would and checks that nothing it started
# is left: no process of its process group, nothing in its temporary directory.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
build=${1:?usage: run-smoke.sh BUILD_DIR}
patience=${VANDREL_SMOKE_PATIENCE:-90}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-smoke.XXXXXX")
log="$scratch.log"
mkdir "$scratch/tmp"
: >"$log"
# run.sh leads a process group of its own, so that the group can be signalled the way a terminal does.
TMPDIR="$scratch/tmp" VANDREL_BUILD_DIR="$build" VANDREL_RUN_COMMAND_INTERVAL=3 VANDREL_RUN_CHANGE_AFTER=3 \
  setsid bash scripts/run.sh --no-build >"$log" 2>&1 &
group=$!

group_members() {
  local stat line pid
  for stat in /proc/[0-9]*/stat; do
    # The fifth field is the process group; the command name in field two may hold spaces. The split into
    # fields is wanted.
    read -r line 2>/dev/null <"$stat" || continue
    # shellcheck disable=SC2086
    set -- ${line##*) }
    pid=${stat#/proc/}
    [ "${3:-}" = "$group" ] && echo "${pid%/stat}"
  done
}

expect=(
  "Enrollment completed successfully"
  "cloud <- device/.*/event \[AssetChange\]"
  "cloud <- device/.*/response/.* \[Nymea\]"
  '"change_type":"Deleted"'
)
failed=0
deadline=$((SECONDS + patience))
for pattern in "${expect[@]}"; do
  until grep -q -- "$pattern" "$log"; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$group" 2>/dev/null; then
      echo "run-smoke: never saw: $pattern"
      failed=1
      break
    fi
    sleep 0.2
  done
done

kill -INT -- "-$group" 2>/dev/null
status=
for _ in $(seq 300); do
  if ! kill -0 "$group" 2>/dev/null; then
    wait "$group"
    status=$?
    break
  fi
  sleep 0.1
done
if [ -z "$status" ]; then
  echo "run-smoke: run.sh did not stop within 30 s of SIGINT"
  failed=1
elif [ "$status" != 0 ]; then
  echo "run-smoke: run.sh ended with status $status"
  failed=1
fi
grep -q "Shutdown finished!" "$log" || { echo "run-smoke: the daemon did not finish its shutdown"; failed=1; }
# Every member got the SIGINT itself and may still be on its way out when run.sh has ended: give them a few
# seconds before anything counts as left behind.
left=$(group_members)
for _ in $(seq 50); do
  [ -z "$left" ] && break
  sleep 0.1
  left=$(group_members)
done
if [ -n "$left" ]; then
  echo "run-smoke: processes left behind:"
  for pid in $left; do echo "  $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"; done
  kill -KILL -- "-$group" 2>/dev/null
  failed=1
fi
if [ -n "$(ls -A "$scratch/tmp")" ]; then
  echo "run-smoke: files left behind: $(ls -A "$scratch/tmp")"
  failed=1
fi

if [ "$failed" != 0 ]; then
  echo "---- run.sh output (last 80 lines) ----"
  tail -n 80 "$log"
else
  echo "run-smoke: enrolled, asset changes and a command response seen; everything stopped and removed"
fi
rm -rf "$scratch" "$log"
exit "$failed"
