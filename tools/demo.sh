#!/usr/bin/env bash
# The demo in one command: installs what is missing, builds, and runs the demo
# server and the client side by side in a private network namespace, so that
# neither root, a privileged port nor traffic on the LAN is needed. The clicks
# go to the user's sound server when there is one and are silent otherwise.
# Runs without standard input (CI); on a terminal, typed lines go from the
# client to the server, or, with --interactive, to the server as commands.
#
#   tools/demo.sh [--script FILE | --interactive]
#
# KW_BUILD_DIR chooses the build directory (default: build), KW_JOBS the
# number of build jobs (default: all cores).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
    cat <<'EOF'
Usage: tools/demo.sh [--script FILE | --interactive]

Installs what is missing, builds, and runs knockwright-demo-server and the
knockwright client side by side in a private network namespace. The server's
lines start with "[server] ". Without options the server plays its built-in
session of 24 s.

  --script FILE   the server runs the commands in FILE instead (see
                  man/knockwright-demo-server.1)
  --interactive   you drive the session: each line you type is a server
                  command (tempo 120, say Bar 1, off, wait 2s, quit), and
                  the client's output shows beside the server's; Ctrl+D or
                  quit ends it
  -h, --help      show this text
EOF
}

# ---- inside the namespace ---------------------------------------------------
# Arguments: client, server, run directory, who reads the terminal ("client"
# or "server"), then the server's own arguments.
server_pid=""
client_pid=""
in_namespace() {
    local client="$1" server="$2" run_dir="$3" typist="$4"
    shift 4
    ip link set lo up

    # Whichever side stops early takes the other with it.
    trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
          [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null; true' EXIT
    trap 'exit 130' INT TERM

    # A background job's standard input would be /dev/null: the terminal is
    # handed over explicitly, to the side that reads it.
    exec 3<&0
    local server_in=/dev/null client_in=/dev/null
    if [ "$typist" = server ]; then server_in=/dev/fd/3; else client_in=/dev/fd/3; fi

    "$server" --prefix "[server] " "$@" <"$server_in" 3<&- &
    server_pid=$!

    # The client's lines pass through as they come, all but its last message,
    # which has no line end: that one waits for the server's last lines, so
    # the run ends with it.
    local client_out="$run_dir/client.out" last="$run_dir/client.last"
    rm -f "$client_out"
    mkfifo "$client_out"
    (cd "$run_dir" && exec "$client" --audio-backend "$KW_DEMO_BACKEND" <"$client_in" \
        >"$client_out" 3<&-) &
    client_pid=$!
    (
        line=""
        while IFS= read -r line; do
            printf '%s\n' "$line"
        done
        printf '%s' "$line" >"$last"
    ) <"$client_out" 3<&- &
    local relay_pid=$!
    exec 3<&-

    # Whichever ends first decides; a server that stops with an error (a bad
    # script line, its port taken) ends the demo at once with its status.
    local first=0 client_status=0 server_status=0
    wait -n "$server_pid" "$client_pid" || first=$?
    if ! kill -0 "$server_pid" 2>/dev/null; then
        server_status=$first
        server_pid=""
        if [ "$server_status" -ne 0 ]; then
            kill "$client_pid" 2>/dev/null || true
            wait "$client_pid" 2>/dev/null || true
            client_pid=""
            wait "$relay_pid" 2>/dev/null || true
            echo "demo: the demo server stopped with status $server_status" >&2
            exit "$server_status"
        fi
        wait "$client_pid" || client_status=$?
        client_pid=""
    else
        client_status=$first
        client_pid=""
        if [ "$client_status" -ne 0 ]; then
            kill "$server_pid" 2>/dev/null || true
        fi
        wait "$server_pid" || server_status=$?
        server_pid=""
    fi
    wait "$relay_pid" 2>/dev/null || true
    if [ -s "$last" ]; then
        printf '%s\n' "$(cat "$last")"
    fi

    if [ "$client_status" -ne 0 ]; then
        echo "demo: the client stopped with status $client_status" >&2
        exit "$client_status"
    fi
    if [ "$server_status" -ne 0 ]; then
        echo "demo: the demo server stopped with status $server_status" >&2
        exit "$server_status"
    fi
}

if [ "${1:-}" = "--in-namespace" ]; then
    shift
    in_namespace "$@"
    exit 0
fi

# ---- outside: install, build, prepare, enter the namespace -------------------
server_args=()
typist=client
only_one() {
    echo "demo: give only one of --script and --interactive" >&2
    exit 1
}
while [ $# -gt 0 ]; do
    case "$1" in
    --help | -h)
        usage
        exit 0
        ;;
    --script)
        [ $# -ge 2 ] || { echo "demo: --script needs a file" >&2; exit 1; }
        [ -f "$2" ] || { echo "demo: no script file $2" >&2; exit 1; }
        [ ${#server_args[@]} -eq 0 ] || only_one
        server_args=(--script "$(cd "$(dirname "$2")" && pwd)/$(basename "$2")")
        shift 2
        ;;
    --interactive)
        [ ${#server_args[@]} -eq 0 ] || only_one
        server_args=(--interactive)
        typist=server
        shift
        ;;
    *)
        echo "demo: unknown argument $1 (see --help)" >&2
        exit 1
        ;;
    esac
done

# Without any standard input (a closed descriptor) the client reads nothing.
if ! { true <&0; } 2>/dev/null; then
    exec </dev/null
fi

cd "$root"
build="${KW_BUILD_DIR:-build}"
jobs="${KW_JOBS:-$(nproc)}"

echo "==> Installing what is missing"
tools/install-deps.sh build
echo "==> Building in $build"
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target knockwright knockwright-demo-server

client="$root/$build/knockwright"
server="$root/$build/tools/knockwright-demo-server"
case "$build" in /*) client="$build/knockwright" server="$build/tools/knockwright-demo-server" ;; esac

if [ ! -f data/kick.mp3 ]; then
    echo "demo: data/kick.mp3 is missing; the client needs it to click" >&2
    exit 1
fi
run_dir="$(mktemp -d "${TMPDIR:-/tmp}/knockwright-demo.XXXXXX")"
trap 'rm -rf "$run_dir"' EXIT
cp data/kick.mp3 "$run_dir/"

# The namespace has its own network but shares the file system, so the sound
# server's unix socket is still reachable; the user namespace maps us to root,
# and so the address, runtime directory and cookie are passed explicitly.
runtime="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}"
[ -d "$runtime" ] && export XDG_RUNTIME_DIR="$runtime"
cookie="${PULSE_COOKIE:-${HOME:-/nonexistent}/.config/pulse/cookie}"
[ -f "$cookie" ] && export PULSE_COOKIE="$cookie"
# The client is told which way to play (its --audio-backend): the way of the
# sound server found here, or none, which keeps the clicks' timing in silence.
if [ -S "$runtime/pipewire-0" ]; then
    export KW_DEMO_BACKEND=pipewire
    sound="PipeWire at $runtime/pipewire-0"
elif [ -n "${PULSE_SERVER:-}" ]; then
    export KW_DEMO_BACKEND=pulseaudio
    sound="the sound server at $PULSE_SERVER"
elif [ -S "$runtime/pulse/native" ]; then
    export PULSE_SERVER="unix:$runtime/pulse/native"
    export KW_DEMO_BACKEND=pulseaudio
    sound="the sound server at $PULSE_SERVER"
else
    export KW_DEMO_BACKEND=none
    sound=""
fi

# Unprivileged user namespaces may be turned off; root manages without one.
if unshare -rn true 2>/dev/null; then
    enter=(unshare -rn)
elif [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    enter=(unshare -n)
else
    echo "demo: cannot make a private network namespace (unshare -rn failed);" >&2
    echo "      allow user namespaces (sysctl kernel.unprivileged_userns_clone=1) or run as root" >&2
    exit 1
fi

echo
echo "==> The demo: the server's lines start with [server], the rest is the client"
if [ -n "$sound" ]; then
    echo "    Clicks play through $sound."
else
    echo "    No sound server found: the clicks are silent, everything else runs."
fi
if [ "$typist" = server ]; then
    echo "    Type server commands (tempo 120, say Bar 1, off, wait 2s); quit or Ctrl+D ends."
elif [ -t 0 ]; then
    echo "    Type a line and press Enter to send it to the server."
fi
echo
"${enter[@]}" "$root/tools/demo.sh" --in-namespace "$client" "$server" "$run_dir" "$typist" \
    "${server_args[@]}"
echo "==> The demo is over."
