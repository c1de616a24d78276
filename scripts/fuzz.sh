#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: clang 16, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and fuzzes each for a while, one process per target.
#
#   scripts/fuzz.sh [--corpus DIR] [--jobs N] [--can-build] [--replay] [SECONDS] [TARGET...]
#
# SECONDS per target (default 60); TARGETs default to every target but the set-up's own
# selfcheck. Each run starts from tests/fuzz/corpus/<target> and tests/fuzz/regressions/<target>;
# the inputs that add coverage are merged into DIR/<target> (default a scratch folder, so a run
# changes no tracked file unless you copy inputs in, or pass --corpus tests/fuzz/corpus). Prints,
# per target, executions per second (also per CPU second, for a machine others share), edges
# covered and any crash, leak, time-out or memory blow-up with the file holding its input; exits
# 1 on any finding. --can-build only says, by its exit status, whether the preset can be built;
# --replay runs each target once over its seed and regression inputs instead of fuzzing (the same
# every time), built unoptimised (preset fuzz-replay, build/fuzz-replay):
# a replay runs a few hundred inputs, and clang compiles -O0 in under half the time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

seconds=60
replay=0
jobs=1
corpus_out=""
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --corpus) corpus_out="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --can-build)
      command -v clang++-16 >/dev/null 2>&1 && [ -f /usr/lib/llvm-16/lib/libFuzzer.a ] &&
        compgen -G "/usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null
      exit $? ;;
    --replay) replay=1; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) seconds="$1"; shift ;;
    *) targets+=("$1"); shift ;;
  esac
done
scripts/bootstrap.sh
preset=fuzz
[ "$replay" = 1 ] && preset=fuzz-replay
bins="$root/build/$preset/tests/fuzz"
cmake --preset "$preset" >/dev/null
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}"
cmake --build --preset "$preset"
if [ ${#targets[@]} -eq 0 ]; then
  # Every target the preset built, so a new one is fuzzed without a list to keep.
  for bin in "$bins"/*_fuzz; do
    t="$(basename "$bin" _fuzz)"
    [ "$t" = selfcheck ] || targets+=("$t")
  done
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kelto-fuzz.XXXXXX")"
if [ -z "$corpus_out" ]; then
  corpus_out="$work/merged"
fi
mkdir -p "$corpus_out"
corpus_out="$(cd "$corpus_out" && pwd)"
if [ "$replay" = 1 ]; then
  echo "fuzz: one replay of each target's inputs, findings and logs in $work"
else
  echo "fuzz: ${seconds} s per target, findings and logs in $work, merged corpus in $corpus_out"
fi

# One target: fuzz, then merge what added coverage. Writes $work/<t>/summary.
fuzz_one() {
  local t="$1" bin="$bins/${t}_fuzz"
  local dir="$work/$t" seeds="$root/tests/fuzz/corpus/$t" regressions="$root/tests/fuzz/regressions/$t"
  mkdir -p "$dir/new" "$dir/artifacts" "$corpus_out/$t"
  local inputs=("$dir/new" "$corpus_out/$t" "$seeds")
  [ -d "$regressions" ] && inputs+=("$regressions")
  local dict=()
  [ -f "$root/tests/fuzz/$t.dict" ] && dict=("-dict=$root/tests/fuzz/$t.dict")
  local asan="${ASAN_OPTIONS:-detect_leaks=1}:abort_on_error=0"
  # The HTTP server starts a thread per connection, and the sanitizer's fake stack for each one
  # cost more than the request itself.
  [ "$t" = http_request ] && asan+=":detect_stack_use_after_return=0"
  local rc=0 TIMEFORMAT='%U %S'
  # The sanitizers' own exit: a finding is libFuzzer's exit status, never an abort of this shell.
  # Inputs stay at 4 KiB (longer seeds are read cut); a replay runs them whole. The CPU time
  # gives the rate per core on a machine that others share.
  local mode=(-max_total_time="$seconds" -max_len=4096)
  [ "$replay" = 1 ] && mode=(-runs=0)
  { time ASAN_OPTIONS="$asan" \
    "$bin" "${mode[@]}" -rss_limit_mb=512 -timeout=2 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "${dict[@]}" "${inputs[@]}" >"$dir/log" 2>&1; } 2>"$dir/cpu" || rc=$?
  if [ "$rc" -eq 0 ]; then
    "$bin" -merge=1 -rss_limit_mb=512 -timeout=2 -max_len=4096 "$corpus_out/$t" "$dir/new" >"$dir/merge.log" 2>&1 || true
  fi
  local execs runs cpu per_cpu="" edges finding="" artifact
  execs="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)"
  cpu="$(awk '{print $1 + $2}' "$dir/cpu" 2>/dev/null)"
  if [ -n "$runs" ] && [ -n "$cpu" ]; then
    per_cpu="$(awk -v r="$runs" -v c="$cpu" 'BEGIN { if (c > 0) printf "%d", r / c }')"
  fi
  # A run that stopped at its first input printed no coverage line: not a reason to stop here.
  edges="$(grep -oE 'cov: [0-9]+' "$dir/log" | tail -1 | cut -d' ' -f2 || true)"
  for artifact in "$dir"/artifacts/*; do
    [ -e "$artifact" ] || continue
    case "$(basename "$artifact")" in
      crash-*) finding+=" crash $artifact" ;;
      leak-*) finding+=" leak $artifact" ;;
      timeout-*) finding+=" time-out $artifact" ;;
      oom-*) finding+=" memory $artifact" ;;
      slow-unit-*) ;;  # slow but within the time-out: not a fault
      *) finding+=" finding $artifact" ;;
    esac
  done
  if [ "$rc" -ne 0 ] && [ -z "$finding" ]; then
    finding=" fuzzer exited $rc without an input (see $dir/log)"
  fi
  printf '%-18s exec/s %-6s (%-6s per CPU second) edges %-6s %s\n' "$t" "${execs:-?}" "${per_cpu:-?}" \
    "${edges:-?}" "${finding:+FOUND$finding}" >"$dir/summary"
  [ -z "$finding" ]
}

failed=0
pids=()
names=()
for t in "${targets[@]}"; do
  if [ ! -x "$bins/${t}_fuzz" ]; then
    echo "fuzz: no target $t" >&2
    failed=$((failed + 1))
    continue
  fi
  fuzz_one "$t" &
  pids+=($!)
  names+=("$t")
  # At most $jobs at once: wait for the oldest before starting another.
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || true
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || true; done

passed=0
for t in "${names[@]}"; do
  cat "$work/$t/summary"
  if grep -q FOUND "$work/$t/summary"; then
    failed=$((failed + 1))
    sed -n '/==ERROR\|^SUMMARY\|check failed: /p' "$work/$t/log" | head -5
  else
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
# A replay that found nothing leaves nothing behind (the test command runs one every time);
# findings, and the merged corpus of a fuzzing run, stay.
if [ "$failed" -eq 0 ] && [ "$replay" = 1 ]; then rm -rf "$work"; fi
[ "$failed" -eq 0 ]
