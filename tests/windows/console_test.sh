#!/bin/sh
# The Windows client in a real console: tmux gives Wine a terminal, and Wine
# turns it into a Windows console, so the client reads with ReadConsoleW and
# writes with WriteConsoleW. Checks that typed accented letters reach the
# server as UTF-8, that Ctrl+Z splits a line and is never sent, and that the
# server's text shows on the console (accents as themselves, controls inert).
#
#   console_test.sh WINE CLIENT_EXE TYPIST_EXE DEMO_SERVER KICK_MP3
#
# Runs inside a private network namespace whose wineserver runs there too
# (tools/test-windows.sh). Prints "console test: passed" or the reason it
# failed, and exits 0 or 1.
set -eu

wine="$1"
client="$2"
typist="$3"
server="$4"
kick="$5"

work="$(mktemp -d /tmp/knockwright-console-XXXXXX)"
socket="kw-console-$$"
server_pid=""
cleanup() {
    tmux -L "$socket" kill-server 2>/dev/null || true
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

failed() {
    echo "console test: FAILED: $1"
    echo "--- screen"
    tmux -L "$socket" capture-pane -p 2>/dev/null || true
    echo "--- server"
    cat "$work/server.out" 2>/dev/null || true
    exit 1
}

screen() { tmux -L "$socket" capture-pane -p; }

# Waits up to $2 seconds for the screen to show the fixed string $1.
awaitScreen() {
    tries=$(($2 * 5))
    while ! screen | grep -qF -- "$1"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || failed "the screen never showed: $1"
        sleep 0.2
    done
}

# What the client sent, as the server reported it, without the client's
# address: "client says: TEXT" for each line.
clientLines() {
    sed -n 's/^client [^ ]* says: /client says: /p' "$work/server.out"
}
# Waits up to $2 seconds for the server to report the line $1 (in the form
# clientLines gives).
awaitServer() {
    tries=$(($2 * 5))
    while ! clientLines | grep -qxF -- "$1"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || failed "the server never reported: $1"
        sleep 0.2
    done
}

cp "$kick" "$work/kick.mp3"
greeting="$(printf 'Gr\303\274\303\237e, caf\303\251')"
printf 'say %s\nsay bell\033[31mred\nwait 120s\n' "$greeting" >"$work/session"
(cd "$work" && exec "$server" --script session >server.out 2>&1) &
server_pid=$!

# Ctrl+Z goes in as console key events (see console_typist.cpp); the client
# reads them once connected, before anything typed on the terminal.
tmux -u -L "$socket" new-session -d -x 120 -y 30 -c "$work" \
    "LC_ALL=C.UTF-8 '$wine' '$typist' 'one^Ztwo^M^Z^M^Zthree^Z^M' 'Z:$client'; echo client-exit=\$?; sleep 600"

awaitScreen "Connected to server!" 60
awaitScreen "$greeting" 20
awaitScreen "bell^[[31mred" 20

# Typed on the terminal, with the pauses of a person typing.
for keys in "caf é ñ" Enter "end" Enter; do
    if [ "$keys" = Enter ]; then
        tmux -L "$socket" send-keys Enter
    else
        tmux -L "$socket" send-keys -l "$keys"
    fi
    sleep 0.3
done
awaitServer "client says: end" 30

printf 'client says: %s\n' one two three "$(printf 'caf \303\251 \303\261')" end >"$work/expected"
clientLines >"$work/got"
if ! cmp -s "$work/expected" "$work/got"; then
    echo "--- expected"
    od -c "$work/expected"
    echo "--- got"
    od -c "$work/got"
    failed "the server did not get exactly the typed lines"
fi
if grep -q "$(printf '\032')" "$work/server.out"; then
    failed "a Ctrl+Z reached the server"
fi

# The server goes: the client ends its run as on Linux.
kill "$server_pid"
server_pid=""
awaitScreen "client-exit=0" 30
echo "console test: passed"
