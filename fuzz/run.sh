#!/bin/sh
# Builds the libFuzzer targets in build-fuzz/ and runs each for SECONDS
# (default 60) from its committed seeds in fuzz/corpus/<target>/. New inputs
# go to build-fuzz/corpus/<target>/, so the committed corpus stays as it is;
# findings go to build-fuzz/artifacts/. Exits non-zero on the first crash,
# leak, timeout or out-of-memory.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# Without targets it runs every target that fuzz/CMakeLists.txt builds (the
# one list of them), by the name after "fuzz_": line_buffer, decimal, ...
set -eu
cd "$(dirname "$0")/.."

seconds="${1:-60}"
[ $# -gt 0 ] && shift

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"
targets="${*:-$(find build-fuzz/fuzz -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x |
    sed 's|.*/fuzz_||' | sort | tr '\n' ' ')}"

mkdir -p build-fuzz/artifacts build-fuzz/logs
# Symbolized stacks in the reports, when llvm-symbolizer is there.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
    ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
    export ASAN_SYMBOLIZER_PATH
fi
for target in $targets; do
    mkdir -p "build-fuzz/corpus/$target"
    log="build-fuzz/logs/$target.log"
    echo "fuzz_$target: ${seconds} s"
    # -timeout: one input running this long is a hang. The allocator and
    # leak checks stay at libFuzzer's defaults (2 GiB, leaks on).
    if ! "build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" \
        "build-fuzz/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "fuzz_$target FAILED; the input is in build-fuzz/artifacts/, the log in $log"
        exit 1
    fi
    # Libraries must keep quiet on stderr: the client's stderr carries fatal
    # stops only. libFuzzer's closing dictionary quotes bytes from the inputs
    # and is left out of the search.
    chatter="$(sed '/^###### Recommended dictionary/,$d' "$log" | grep -m 5 'libmpg123\|^SDL' || true)"
    if [ -n "$chatter" ]; then
        printf '%s\n' "$chatter"
        echo "fuzz_$target: a library wrote to stderr; the log is in $log"
        exit 1
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log" |
        sed "s/^/  /"
    echo "  corpus: $(ls "build-fuzz/corpus/$target" | wc -l) new + $(ls "fuzz/corpus/$target" | wc -l) seeds"
done
