#!/bin/sh
# The Debian package as a user gets it: builds it from a Release build of what
# is installed (the "package" presets, build-package/), runs lintian on it,
# installs it into a throwaway root, and runs the installed client against the
# installed demo server in a private network namespace, from a directory that
# holds a copy of the installed click.
#
#   tools/test-package.sh
#
# The package is installed with `dpkg --root` into an empty root under a
# temporary directory: dpkg unpacks it and records it as it would on a user's
# machine, but this machine's own package set stays as it was. The installed
# binaries then run on this machine's libraries, which are the ones the
# package depends on (checked below against its Depends field).
# Ends with "package: passed" or the first failure; exits 1 on a failure.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

fail() {
    echo "package: FAILED: $*" >&2
    exit 1
}

if [ "${1:-}" = "--inside" ]; then
    # ---- inside the network namespace: $2 the installed root, $3 the run
    # directory, $4 the server's script. Prints the client's standard output,
    # then "status N", then the server's output after a line "-- server".
    installed="$2"
    run_dir="$3"
    script="$4"
    ip link set lo up
    timeout 90 "$installed/usr/bin/knockwright-demo-server" --script "$script" \
        >"$run_dir/server.out" 2>&1 &
    server=$!
    cd "$run_dir"
    # The typed line reaches the server through the client's console relay.
    status=0
    printf 'typed into the installed client\n' | timeout 60 \
        "$installed/usr/bin/knockwright" --audio-backend none >client.out 2>client.err || status=$?
    wait "$server" || true
    cat client.out
    printf '\nstatus %s\n' "$status"
    echo "-- stderr"
    cat client.err
    echo "-- server"
    cat server.out
    exit 0
fi

started="$(date +%s)"
step() { echo "== package: $1 ($(($(date +%s) - started)) s)"; }

tools/install-deps.sh build package

step "building (build-package/)"
cmake --preset package >/dev/null
cmake --build --preset package -j2
rm -f build-package/knockwright_*.deb
cpack --preset package >/dev/null
set -- build-package/knockwright_*.deb
[ -f "$1" ] || fail "cpack made no .deb"
deb="$1"
version="$(dpkg-deb -f "$deb" Version)"
step "made $deb"

step "lintian"
# Errors and warnings both fail: the package is meant to have neither.
lintian --fail-on error,warning --display-level '>=warning' "$deb" ||
    fail "lintian found errors or warnings in $deb"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
target="$work/root"

step "installing into a throwaway root"
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates"
: >"$target/var/lib/dpkg/status"
: >"$target/var/lib/dpkg/available"
# The empty root has none of the libraries the package depends on; they are
# this machine's, checked here instead.
# dpkg wants root to set the files' owners; fakeroot stands in for a user.
as_root=""
[ "$(id -u)" -eq 0 ] || as_root="fakeroot"
$as_root dpkg --root="$target" --force-depends --force-script-chrootless --install "$deb" \
    >"$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log"
    fail "dpkg could not install $deb"
}
dpkg --root="$target" -s knockwright | grep -qx 'Status: install ok installed' ||
    fail "dpkg does not list knockwright as installed in $target"
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | while read -r dependency; do
    dpkg-query -W -f '${Status}' "$dependency" 2>/dev/null | grep -q "install ok installed" ||
        fail "dependency $dependency is not installed on this machine"
done

for file in usr/bin/knockwright usr/bin/knockwright-demo-server usr/share/knockwright/kick.mp3 \
    usr/share/man/man1/knockwright.1.gz usr/share/man/man1/knockwright-demo-server.1.gz \
    usr/share/doc/knockwright/copyright usr/share/doc/knockwright/changelog.gz; do
    [ -f "$target/$file" ] || fail "the package does not install /$file"
done
for binary in knockwright knockwright-demo-server; do
    file "$target/usr/bin/$binary" | grep -q ', stripped' || fail "/usr/bin/$binary is not stripped"
done

step "the installed version"
answer="$("$target/usr/bin/knockwright" --version)"
[ "$answer" = "knockwright $version" ] ||
    fail "knockwright --version says \"$answer\", the package is version $version"
"$target/usr/bin/knockwright" --help | grep -qxF "  /usr/share/knockwright/kick.mp3" ||
    fail "knockwright --help does not name the installed click /usr/share/knockwright/kick.mp3"
page="$(zcat "$target/usr/share/man/man1/knockwright.1.gz")"
echo "$page" | head -n 1 | grep -qF "\"Knockwright $version\"" ||
    fail "the manual page's title does not name version $version"
# The page names the click where the package put it, and only there.
echo "$page" | grep -qF '/usr/share/knockwright/kick.mp3' ||
    fail "the manual page does not name /usr/share/knockwright/kick.mp3"
if echo "$page" | grep -q '@'; then
    fail "the manual page keeps a placeholder: $(echo "$page" | grep '@' | head -n 1)"
fi
zcat "$target/usr/share/doc/knockwright/changelog.gz" | head -n 1 |
    grep -qF "knockwright ($version)" || fail "the changelog's newest entry is not $version"

step "installing from the build tree into another prefix"
# The manual page names the click under the prefix given at install time.
cmake --install build-package --strip --prefix "$work/prefix" >/dev/null
other_page="$(zcat "$work/prefix/share/man/man1/knockwright.1.gz" | sed 's/\\-/-/g')"
echo "$other_page" | grep -qF "$work/prefix/share/knockwright/kick.mp3" ||
    fail "after cmake --install --prefix, the manual page does not name $work/prefix/share/knockwright/kick.mp3"
[ -f "$work/prefix/share/knockwright/kick.mp3" ] || fail "cmake --install put no click in $work/prefix"

step "the installed client against the installed demo server"
run_dir="$work/run"
mkdir "$run_dir"
cp "$target/usr/share/knockwright/kick.mp3" "$run_dir/"
cat >"$work/session.txt" <<'SCRIPT'
say Installed from the package
tempo 120
wait 1500ms
off
say Last line
quit
SCRIPT
unshare -rn "$0" --inside "$target" "$run_dir" "$work/session.txt" >"$work/transcript"
# The sender's port differs from run to run.
sed -i 's/^Server found at: 127\.0\.0\.1:[0-9]*$/Server found at: 127.0.0.1:PORT/' "$work/transcript"
expected="$work/expected"
printf '%s\n' \
    'Quillmarch v1.0 Knockwright' \
    '' \
    'Searching for server...' \
    'Server found at: 127.0.0.1:PORT' \
    'Connected to server!' \
    '' \
    'Installed from the package' \
    'Last line' \
    "Stream interrupted, couldn't receive instruction! Error: EOF" \
    'status 0' \
    '-- stderr' \
    '-- server' >"$expected"
sed '/^-- server$/q' "$work/transcript" >"$work/client-part"
if ! diff -u "$expected" "$work/client-part"; then
    cat "$work/transcript"
    fail "the installed client's transcript differs (above)"
fi
grep -q 'typed into the installed client' "$work/transcript" || {
    cat "$work/transcript"
    fail "the demo server never heard the line typed into the client"
}

step "a fatal stop of the installed client"
# Without kick.mp3 in its directory the client stops after joining. The
# trace names the source file relative to the source root, the same on every
# machine that builds the package.
mkdir "$work/empty"
unshare -rn "$0" --inside "$target" "$work/empty" "$work/session.txt" >"$work/fatal"
sed -n '/^-- stderr$/,/^-- server$/p' "$work/fatal" >"$work/fatal-stderr"
if ! grep -q 'Click file could not be opened!' "$work/fatal-stderr" ||
    ! grep -Eq '^ +at: src/main\.cpp:[0-9]+$' "$work/fatal-stderr" ||
    ! grep -qx 'status 2' "$work/fatal"; then
    cat "$work/fatal"
    fail "the fatal stop without a click differs (above)"
fi

step "passed"
echo "package: passed"
