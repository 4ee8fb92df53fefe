#!/bin/sh
# Installs what is missing, builds, and runs every test: the normal build, then
# the whole suite again under ASan + UBSan (build-asan/) and under TSan
# (build-tsan/), then each libFuzzer target for a bounded time (build-fuzz/).
# The sanitizer runs take their options from the test presets in
# CMakePresets.json; the e2e tests' client inherits them, so a report in the
# client fails its test too.
set -eu
cd "$(dirname "$0")/.."

stage() {
    echo "== $1 ($(date +%H:%M:%S))"
}

tools/install-deps.sh

stage "normal build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j2

for sanitizer in asan tsan; do
    stage "$sanitizer build and tests"
    cmake --preset "$sanitizer" >/dev/null
    cmake --build --preset "$sanitizer" -j"$(nproc)"
    ctest --preset "$sanitizer" -j2
done

stage "fuzzing, 60 s a target"
fuzz/run.sh 60

# ---- Windows --------------------------------------------------------------
# The client cross-built for 64-bit Windows (mingw-w64) and its unit,
# end-to-end and console tests run under Wine; see tools/test-windows.sh.
echo "== windows build and tests under Wine ($(date +%H:%M:%S))"
tools/test-windows.sh
