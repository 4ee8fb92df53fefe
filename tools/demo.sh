#!/usr/bin/env bash
# The demo in one command: installs what is missing, builds, and runs the demo
# server and the client side by side in a private network namespace, so that
# neither root, a privileged port nor traffic on the LAN is needed. The clicks
# go to the user's sound server when there is one and are silent otherwise.
# Runs without standard input (CI); on a terminal, typed lines go from the
# client to the server.
#
#   tools/demo.sh [--script FILE]
#
# KW_BUILD_DIR chooses the build directory (default: build), KW_JOBS the
# number of build jobs (default: all cores).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
    cat <<'EOF'
Usage: tools/demo.sh [--script FILE]

Installs what is missing, builds, and runs knockwright-demo-server and the
knockwright client side by side in a private network namespace. The server's
lines start with "[server] ". Without --script the server plays its built-in
session of about 25 s; FILE holds server commands (see
man/knockwright-demo-server.1).
EOF
}

# ---- inside the namespace ---------------------------------------------------
# Arguments: client, server, run directory, then the server's own arguments.
server_pid=""
in_namespace() {
    local client="$1" server="$2" run_dir="$3"
    shift 3
    ip link set lo up

    # A client that stops early leaves the server waiting for it; it goes too.
    trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; true' EXIT
    trap 'exit 130' INT TERM

    "$server" --prefix "[server] " "$@" </dev/null &
    server_pid=$!

    # The client's lines pass through as they come, all but its last message,
    # which has no line end: that one waits for the server's last lines, so
    # the run ends with it.
    cd "$run_dir"
    local line="" client_status=0 server_status=0
    while IFS= read -r line; do
        printf '%s\n' "$line"
    done < <("$client")
    wait $! || client_status=$?

    if [ "$client_status" -ne 0 ]; then
        kill "$server_pid" 2>/dev/null || true
    fi
    wait "$server_pid" || server_status=$?
    server_pid=""
    [ -n "$line" ] && printf '%s\n' "$line"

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
while [ $# -gt 0 ]; do
    case "$1" in
    --help | -h)
        usage
        exit 0
        ;;
    --script)
        [ $# -ge 2 ] || { echo "demo: --script needs a file" >&2; exit 1; }
        [ -f "$2" ] || { echo "demo: no script file $2" >&2; exit 1; }
        server_args=(--script "$(cd "$(dirname "$2")" && pwd)/$(basename "$2")")
        shift 2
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
tools/install-deps.sh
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
if [ -n "${SDL_AUDIODRIVER:-}" ]; then
    sound="the output SDL_AUDIODRIVER=$SDL_AUDIODRIVER names"
elif [ -n "${PULSE_SERVER:-}" ]; then
    export SDL_AUDIODRIVER=pulseaudio
    sound="the sound server at $PULSE_SERVER"
elif [ -S "$runtime/pulse/native" ]; then
    export PULSE_SERVER="unix:$runtime/pulse/native"
    export SDL_AUDIODRIVER=pulseaudio
    sound="the sound server at $PULSE_SERVER"
elif [ -S "$runtime/pipewire-0" ]; then
    export SDL_AUDIODRIVER=pipewire
    sound="PipeWire at $runtime/pipewire-0"
else
    # No sound server: the dummy output keeps the clicks' timing in silence.
    export SDL_AUDIODRIVER=dummy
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
if [ -t 0 ]; then
    echo "    Type a line and press Enter to send it to the server."
fi
echo
"${enter[@]}" "$root/tools/demo.sh" --in-namespace "$client" "$server" "$run_dir" \
    "${server_args[@]}"
echo "==> The demo is over."
