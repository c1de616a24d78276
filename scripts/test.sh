#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (clang 16, which also
# builds the fuzz targets: the fuzz.* entries replay their inputs through this build) and runs
# every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/bootstrap.sh
# Include directions between folders, and the checker's own planted cases.
python3 scripts/check_layers.py --self-test >/dev/null
python3 scripts/check_layers.py
cmake --preset debug-asan >/dev/null
cmake --build --preset debug-asan
# handle_sigill: undefined behaviour traps (CMakeLists.txt), and the report names its line.
# intercept_tls_get_addr=0: clang 16's leak checker now and then recorded a garbage range for a
# dynamic TLS block and crashed scanning it at exit. Without the hook the blocks are plain heap
# chunks that glibc's per-thread vector points to, so the scan still reaches what they hold.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:handle_sigill=1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
results="$root/build/debug-asan/Testing/results.xml"
# Each suite's GoogleTest report, where its skipped cases show (cmake/kelto_suites.cmake).
reports="$root/build/debug-asan/Testing/gtest"
rm -rf "$results" "$reports"
status=0
# Most entries wait on an agent, a browser or a peer more than they compute (a few wait out a
# minute-long limit), so four more than the cores keep a small machine's cores busy: on two cores
# two more left a seventh of them idle (twice as many on many cores made more entries fail under
# load for little gain); fewer where the memory would not hold them at about 1 GB an entry.
jobs=$(( $(nproc) + 4 ))
fits=$(awk '/^MemAvailable:/ { print int($2 / 1000000) }' /proc/meminfo)
[ -n "$fits" ] && [ "$fits" -ge 1 ] && [ "$fits" -lt "$jobs" ] && jobs="$fits"
ctest --preset debug-asan -j "$jobs" --output-junit "$results" --test-output-size-passed 65536 "$@" || status=$?
if [ "$status" -ne 0 ]; then
  # A test that fails only with every core busy is named, then run again alone: a fault that is not
  # about timing fails there too and fails the run.
  echo "Failed under full load: $(tr '\n' ' ' < build/debug-asan/Testing/Temporary/LastTestsFailed.log)" >&2
  status=0
  ctest --preset debug-asan --rerun-failed -j 1 || status=$?
fi
# Every skip with its reason; with CI set, a test skipped for want of a real peer fails the run.
python3 scripts/skipped_tests.py "$results" "$reports" || status=1
exit "$status"
