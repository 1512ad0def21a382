# shellcheck shell=bash disable=SC2154
# Shared by scripts/demo and scripts/playground (sourced, not run): a test
# server seeded with the demo's repository, a throwaway HOME signed in as
# zorn, and the clean-up that leaves nothing of them behind.
#
# The caller sets root (the repository), bin (the build folder with tw and
# tw-testserver) and work (a new empty temporary folder), then calls
# demo_environment, demo_start_server and demo_sign_in, and demo_stop from
# its exit trap (trap 'status=$?; demo_stop; exit $status' EXIT).

server_pid=""

# tw sees nothing of the caller's own sign-in, caches, runtime folders or
# settings: its HOME is a folder of $work, and nothing goes beyond loopback.
demo_environment() {
  local name
  for name in $(compgen -e); do
    case "$name" in
      TW_* | TARNWICK_* | XDG_*) unset "$name" ;;
    esac
  done
  export HOME="$work/home"
  export PATH="$bin:$PATH"
  export TW_NO_UPDATE_CHECK=1
  mkdir -p "$HOME"
}

# Starts tw-testserver with the seed of scripts/demo-data and sets
# TW_SERVER_ADDR. The server reads its standard input from a pipe that this
# shell holds open on descriptor 9: when the shell ends, even killed, the
# server sees the pipe close and stops. Commands that may outlive a step
# must not inherit descriptor 9 (run them with 9>&-).
demo_start_server() {
  "$root/scripts/demo-data/make-seed" >"$work/seed.json"
  mkfifo "$work/server-stdin"
  "$bin/tw-testserver" --seed "$work/seed.json" --addr-file "$work/addr" \
    <"$work/server-stdin" >"$work/server.log" 2>&1 &
  server_pid=$!
  exec 9>"$work/server-stdin"
  for _ in $(seq 1 200); do
    [ -s "$work/addr" ] && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "tw-testserver did not start:" >&2
      cat "$work/server.log" >&2
      return 1
    fi
    sleep 0.05
  done
  if [ ! -s "$work/addr" ]; then
    echo "tw-testserver did not write its address in 10 s" >&2
    return 1
  fi
  TW_SERVER_ADDR=$(cat "$work/addr")
  export TW_SERVER_ADDR
}

# Signs zorn in: an API key made with zorn's seeded session token, saved
# with tw auth use-key into $HOME/.tarnwick/config.json.
demo_sign_in() {
  TW_TOKEN=demo-token-zorn tw auth keys create --name demo --jq .secret 9>&- | tw auth use-key 9>&-
}

# Lands the change of another user named in seed.json's "landings" on the
# main line, through the test server's control channel.
demo_land() {
  "$root/scripts/demo-data/make-seed" "$1" | tw-testserver --control "$TW_SERVER_ADDR" content.commit - 9>&-
}

# Unmounts the lazy workspaces of this HOME, waits for the mount supervisor
# to go (it exits after the last unmount), stops the server and removes
# $work. Safe to call more than once and after a partial start.
demo_stop() {
  set +e +o pipefail
  local p pid
  # Only ever the throwaway HOME's workspaces and supervisor, never the
  # caller's (before demo_environment, HOME is still theirs).
  if [ "$HOME" = "$work/home" ] && [ -d "$HOME/.local/share/tarnwick/mounts" ]; then
    "$bin/tw" mount list --jq '.workspaces[] | select(.mounted) | .mount_path' 9>&- 2>/dev/null |
      while IFS= read -r p; do "$bin/tw" unmount "$p" >/dev/null 2>&1 9>&- || true; done
  fi
  local pidfile="$work/home/.tarnwick/run/tw-mountd.pid"
  for _ in $(seq 1 100); do
    [ -e "$pidfile" ] || break
    sleep 0.05
  done
  # Still there: stop it by its id, once sure the id is still the supervisor's.
  pid=$(cat "$pidfile" 2>/dev/null || true)
  if [ -n "$pid" ] && [ "$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")" = "tw mountd " ]; then
    kill "$pid" 2>/dev/null || true
    # Gone before the removal below: a supervisor still ending (slow under
    # a sanitizer) writes its last records into the HOME.
    for _ in $(seq 1 200); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
  fi
  # A mount whose server is gone is taken off, so that the removal below
  # never meets it.
  local mnt
  grep -F " $work/" /proc/self/mounts 2>/dev/null | while read -r _ mnt _; do
    fusermount3 -uz "$mnt" 2>/dev/null || fusermount -uz "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  done
  exec 9>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
  rm -rf --one-file-system "$work"
}
