#!/usr/bin/env bash
# Fuzzes the parsers of outside input with libFuzzer (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer): builds one fuzzer per harness of
# tests/fuzz/harnesses.cpp into build-fuzz/bin/ (CMake with -DQUARLD_FUZZ=ON),
# runs them all at once for the given number of seconds each (default 600),
# and merges what they found into
# the small committed corpus under tests/fuzz/corpus/<target>/, which
# FuzzRegressionTest replays in every test run.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# A finding (crash, hang, sanitizer report, broken check) is kept under
# build-fuzz/artifacts/<target>/ and the script exits with status 1. Once it
# is mended, copy the input into the corpus as regression-<what>; files whose
# names begin with regression- always stay in the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
all_targets=(option_parser ioconf cpu_stat meminfo pid_stat disk_stats disk_registry counter_text upload_name
             qlf_continuation)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

bash scripts/install-deps.sh
out=build-fuzz

# Longest input per target: a little beyond what the daemon reads at once.
declare -A max_len=([option_parser]=256 [ioconf]=2048 [cpu_stat]=1024 [meminfo]=2048 [pid_stat]=1024
                    [disk_stats]=1024 [disk_registry]=2048 [counter_text]=64 [upload_name]=640
                    [qlf_continuation]=256)
# Fixture files that seed the search.
declare -A seeds=([option_parser]="" [ioconf]="tests/fixtures/ioconf" [cpu_stat]="tests/fixtures/proc"
                  [meminfo]="tests/fixtures/proc" [pid_stat]="tests/fixtures/proc/pid"
                  [disk_stats]="tests/fixtures/proc tests/fixtures/sys" [disk_registry]="tests/fixtures/proc"
                  [counter_text]="tests/fixtures/sys"
                  [upload_name]="" [qlf_continuation]="")

# The fuzzers are the CMake targets fuzz_<target> of the same library as the
# daemon, built with clang, the sanitizers and fuzzer coverage.
cmake -S . -B "$out" -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARLD_FUZZ=ON -DQUARLD_TESTS=OFF >/dev/null
echo "Building the fuzzers with $("${CXX:-clang++}" --version | head -1)"
cmake --build "$out" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

echo "Fuzzing ${targets[*]} for $seconds s each"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "tests/fuzz/corpus/$t" "$out/work/$t" "$out/artifacts/$t"
  # -close_fd_mask=3: the parsers' own messages would drown the fuzzer's.
  # shellcheck disable=SC2086
  "$out/bin/fuzz_$t" -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/" \
    "$out/work/$t" "tests/fuzz/corpus/$t" ${seeds[$t]} >"$out/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$t: $(grep -E '^stat::number_of_executed_units' "$out/$t.log" | awk '{print $2}') runs, no finding"
  else
    echo "$t: FINDING, see $out/$t.log and $out/artifacts/$t/"
    status=1
  fi
done

# Keep a minimal set that reaches every edge that was reached (hit counts left
# aside, which keeps it to a few dozen files), plus the regression inputs.
for t in "${targets[@]}"; do
  merged="$out/merged/$t"
  rm -rf "$merged"
  mkdir -p "$merged"
  # shellcheck disable=SC2086
  "$out/bin/fuzz_$t" -merge=1 -use_counters=0 -max_len="${max_len[$t]}" -close_fd_mask=3 "$merged" "tests/fuzz/corpus/$t" \
    "$out/work/$t" ${seeds[$t]} >"$out/$t.merge.log" 2>&1 || { echo "$t: merge failed"; status=1; continue; }
  find "tests/fuzz/corpus/$t" -maxdepth 1 -name 'regression-*' -exec cp {} "$merged/" \;
  rm -rf "tests/fuzz/corpus/$t"
  mv "$merged" "tests/fuzz/corpus/$t"
  echo "$t: $(find "tests/fuzz/corpus/$t" -type f | wc -l) corpus files"
done
exit $status
