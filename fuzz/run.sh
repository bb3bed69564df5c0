#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan, UBSan) and runs each for
# the given time, starting from the seeds in fuzz/corpus/<target>/. Prints
# executions and findings per target; exits 1 on any finding (crash, leak,
# timeout, out of memory, sanitizer report) and keeps the inputs that caused it.
#
#   fuzz/run.sh [-j JOBS] [-k] SECONDS [TARGET...]
#
#   -j JOBS  targets run at the same time (default 6)
#   -k       keep the work directory (grown corpora, logs) even without findings
#
# A fuzzed configuration or area file names directories and files anywhere.
# As root the targets therefore run as the user nobody, who can write little
# but /tmp, /var/tmp and /dev/shm, and where the system allows, in a mount
# namespace of their own with those three as empty memory file systems that
# vanish with it. The work directory (seeds, grown corpora, findings, logs)
# is made in the build directory.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs=6
keep=0
while getopts "j:k" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    k) keep=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh [-j JOBS] [-k] SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift

build=${VELMARIS_FUZZ_BUILD:-build-fuzz}
cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
  echo "fuzz/run.sh: clang++ not found (apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi
mkdir -p "$build"
if ! { cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DVELMARIS_FUZZ=ON \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build "$build" -j"$jobs"; } \
       >"$build/fuzzbuild.log" 2>&1; then
  cat "$build/fuzzbuild.log" >&2
  echo "fuzz/run.sh: the build failed" >&2
  exit 2
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name%_fuzz}")
  done
fi

bindir=$(cd "$build" && pwd)
work=$(mktemp -d "$bindir/fuzzrun-XXXXXX")
chmod 755 "$work"
# The scratch systems of the targets go to memory when there is room.
scratch=""
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
asuser=()
if [ "$(id -u)" -eq 0 ]; then
  asuser=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  private='for d in /tmp /var/tmp /dev/shm; do mount -t tmpfs -o mode=1777,size=2g tmpfs "$d" || exit 99; done; exec "$@"'
  case $work in
    /tmp/* | /var/tmp/* | /dev/shm/*) private="" ;;  # the namespace would hide it
  esac
  if [ -n "$private" ] && unshare --mount --propagation private sh -c "$private" sh true 2>/dev/null; then
    asuser=(unshare --mount --propagation private sh -c "$private" sh "${asuser[@]}")
  fi
fi

# One target: its own corpus copy, scratch and crash directory, and a log.
runone() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/tmp" "$dir/found"
  if [ -d "fuzz/corpus/$t" ]; then cp fuzz/corpus/"$t"/* "$dir/corpus/" 2>/dev/null || true; fi
  if [ ${#asuser[@]} -gt 0 ]; then chown -R nobody:nogroup "$dir"; fi
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="$PWD/fuzz/dict/$t.dict")
  local status=0
  (cd "$dir" && TMPDIR="$dir/tmp" VELMARIS_FUZZ_SCRATCH="$scratch" ASAN_OPTIONS=detect_leaks=1 \
    "${asuser[@]}" "$bindir/${t}_fuzz" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/found/" "${dict[@]}" \
    corpus >"$dir/log" 2>&1) || status=$?
  echo "$status" >"$dir/status"
}

running=0
for t in "${targets[@]}"; do
  if [ ! -x "$build/${t}_fuzz" ]; then
    echo "fuzz/run.sh: no target $t" >&2
    exit 2
  fi
  runone "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

total=0
printf '%-10s %14s %10s %8s %8s %9s\n' target executions "exec/s" corpus cover findings
for t in "${targets[@]}"; do
  dir=$work/$t
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1 || true)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$dir/log" | tail -1 || true)
  cover=$( (grep -o 'cov: [0-9]*' "$dir/log" || true) | tail -1 | cut -d' ' -f2)
  found=$(find "$dir/found" -type f | wc -l)
  status=$(cat "$dir/status")
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then found=1; fi
  total=$((total + found))
  rate=0
  [ -n "$execs" ] && [ -n "$secs" ] && [ "$secs" -gt 0 ] && rate=$((execs / secs))
  printf '%-10s %14s %10s %8s %8s %9s\n' "$t" "${execs:-?}" "$rate" \
    "$(find "$dir/corpus" -type f | wc -l)" "${cover:-?}" "$found"
done

if [ "$total" -gt 0 ]; then
  echo "fuzz/run.sh: $total finding(s); inputs and logs in $work/<target>/found and log" >&2
  for t in "${targets[@]}"; do
    if [ "$(cat "$work/$t/status")" -ne 0 ]; then
      echo "=== $t" >&2
      grep -E 'ERROR|SUMMARY|==[0-9]+==|runtime error|deadly signal' "$work/$t/log" | head -20 >&2 || true
    fi
  done
  exit 1
fi
if [ "$keep" -eq 1 ]; then
  echo "work directory: $work"
else
  rm -rf "$work"
fi
