#!/usr/bin/env bash
# scripts/playground as a newcomer uses it: the lines it prints set up a
# second shell that checks the slice out, mounts a lazy workspace and syncs
# the other user's change the printed control line lands; then Ctrl-C stops
# it with nothing left behind (no server, mount, mount supervisor or folder).
# Needs tw and tw-testserver built in $TW_BUILD_DIR (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
log=$(mktemp)
pid=""
finish() {
  local status=$?
  if [ "$status" -ne 0 ]; then
    echo "--- playground output:" >&2
    cat "$log" >&2
    if [ -n "$pid" ]; then kill -TERM -- "-$pid" 2>/dev/null || true; fi
  fi
  rm -f "$log"
  exit "$status"
}
trap finish EXIT
fail() {
  echo "playground_test: $*" >&2
  exit 1
}

# A terminal's Ctrl-C goes to the whole foreground process group, and a
# background job of a script ignores SIGINT: the playground runs in a group
# of its own with SIGINT restored, so that it gets the signal as from a
# terminal.
python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])' "$root/scripts/playground" --no-build >"$log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  grep -q '^Ctrl-C here' "$log" && break
  kill -0 "$pid" 2>/dev/null || fail "the playground ended before it was ready"
  sleep 0.1
done
grep -q '^Ctrl-C here' "$log" || fail "the playground was not ready in 60 s"

home=$(sed -n 's/^  export HOME=//p' "$log")
if [ -z "$home" ] || [ ! -d "$home" ]; then fail "no export HOME line naming a folder"; fi
work=$(dirname "$home")
land=$(grep 'content.commit -$' "$log" | sed 's/^ *//')

(
  set -euo pipefail
  eval "$(grep '^  export ' "$log")"
  [ "$(command -v tw)" = "${TW_BUILD_DIR:-$root/build}/tw" ] || [ "$(command -v tw)" -ef "${TW_BUILD_DIR:-$root/build}/tw" ]
  mkdir ~/shop
  cd ~/shop
  tw init acme:web >/dev/null
  grep -q 'VAT_RATE = 0.2;' acme/web/src/pricing.js
  eval "$land" >/dev/null
  tw sync >/dev/null
  grep -q 'const sign' acme/web/src/pricing.js
  if [ -c /dev/fuse ] && [ -r /dev/fuse ] && [ -w /dev/fuse ]; then
    tw init --lazy acme:payments ~/lazy >/dev/null 2>&1
    grep -q 'class Ledger' ~/lazy/acme/payments/ledger/ledger.py
  fi
) || fail "the printed lines did not set up a working shell"

supervisor=$(cat "$home/.tarnwick/run/tw-mountd.pid" 2>/dev/null || true)
kill -INT -- "-$pid"
for _ in $(seq 1 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the playground still runs 20 s after Ctrl-C"
wait "$pid" || fail "the playground exited with $? after Ctrl-C"
pid=""

grep -q '^playground: stopped' "$log" || fail "no stop line after Ctrl-C"
[ ! -e "$work" ] || fail "$work is still there"
! grep -qF " $work/" /proc/self/mounts || fail "a mount under $work is still there"
if [ -n "$supervisor" ] && [ "$(tr '\0' ' ' 2>/dev/null <"/proc/$supervisor/cmdline")" = "tw mountd " ]; then
  fail "the mount supervisor $supervisor still runs"
fi
left=$(grep -alsF -- "$work/" /proc/[0-9]*/cmdline || true)
[ -z "$left" ] || fail "processes still name $work: $left"
echo "playground_test: passed"
