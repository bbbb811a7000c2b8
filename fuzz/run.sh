#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on)
# and runs each one for a bounded time from its committed seed corpus fuzz/corpus/<target>/.
# Inputs found during the run go to the build folder, never into the repository; a crash
# leaves its input in <build>/artifacts/ (add it to fuzz/corpus/<target>/ once fixed).
#
#   fuzz/run.sh [seconds per target]        default 12 (8 targets: about 100 s of fuzzing)
#   FUZZ_BUILD_DIR=<dir>                    default build-fuzz in the repository
#   FUZZ_TARGETS="request unzip"            run only these
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir="$PWD"
seconds="${1:-12}"
build="${FUZZ_BUILD_DIR:-$source_dir/build-fuzz}"
cxx="${FUZZ_CXX:-clang++-14}"
targets="${FUZZ_TARGETS:-request path form preferences printers template pdf unzip}"
jobs="$(nproc)"

# The agent library with coverage instrumentation and the sanitizers, from the project's own
# CMakeLists.txt ("Fuzz" is a build type without flags of its own). embed_assets, built the
# same way, runs during the build: leak reports of that tool are of no interest.
export ASAN_OPTIONS=detect_leaks=0
instrument="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
cmake -S "$source_dir" -B "$build/core" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DVEXILO_TESTS=OFF \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$instrument" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build/core" -j"$jobs" --target vexilo_core
cmake -S fuzz -B "$build/targets" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DVEXILO_CORE_BUILD="$build/core" >/dev/null
cmake --build "$build/targets" -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1
mkdir -p "$build/artifacts"
# The agent keeps preferences.txt and printers.json in "data" beside its executable. The
# targets rewrite them for every input, and on a disk file system each truncate-and-rewrite
# waits for the disk: they go to memory when the machine has /dev/shm, and so do the
# targets' scratch folders.
rm -rf "$build/targets/data"
if [ -d /dev/shm ]; then
  data_dir="$(mktemp -d /dev/shm/vxfuzz-data.XXXXXX)"
  trap 'rm -rf "$data_dir"' EXIT
  ln -s "$data_dir" "$build/targets/data"
  export TMPDIR="$data_dir"  # the targets' scratch folders too (Unzip writes a lot)
fi
passed=0
failed=0
for target in $targets; do
  seeds="$source_dir/fuzz/corpus/$target"  # absolute: the targets work in a scratch folder
  found="$build/corpus/$target"
  mkdir -p "$found"
  options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -close_fd_mask=1
           -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-")
  dict="$source_dir/fuzz/dict/$target.dict"
  if [ -f "$dict" ]; then options+=(-dict="$dict"); fi
  echo "== fuzz_$target: ${seconds}s from $(ls "$seeds" | wc -l) seeds"
  if "$build/targets/fuzz_$target" "${options[@]}" "$found" "$seeds" 2>"$build/fuzz_$target.log"; then
    grep -aE '^stat::(number_of_executed_units|peak_rss_mb)' "$build/fuzz_$target.log" | tr '\n' ' '
    echo
    passed=$((passed + 1))
  else
    tail -n 60 "$build/fuzz_$target.log"
    echo "fuzz_$target FAILED (log: $build/fuzz_$target.log)"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
