#!/usr/bin/env bash
# toss-bench.sh - how fast velmaris -ET tosses a large inbound into *.MSG areas.
#
#   bench/toss-bench.sh [RUNS=3] [CASES="plain dupes forward hudson again"]
#
# Builds a release build in build-bench, makes the packets once with bench/gen
# (DATA, default /tmp/velmaris-bench-data: 200 packets x 500 echomail = 100,000
# messages, 20 areas, ~1 KB bodies), then per case and run: a fresh system in
# WORK (default /tmp/velmaris-bench-work), the packets copied in (not timed),
# `velmaris -ET` timed by /usr/bin/time -v, then `sync` timed on its own.
# Cases:
#   plain    areas linked to 2:250/2 and 2:250/3, both in every SEEN-BY: import only
#   dupes    the same with duplicate checking on (DUPES and SIGDIR)
#   forward  dupes, and a third link 2:250/4 that has not seen the mail, so
#            every message is also written to the outbound packet 00FA0004.OUT
#   hudson   plain, but the 20 areas are boards 1-20 of a Hudson base (MSGDIR),
#            and only the first HUDSON packets (default 20: 10,000 messages,
#            about 50,000 of the 65,535 text blocks a Hudson base can address)
#   again    the first AGAIN packets (default half: 50,000 messages) tossed
#            with duplicate checking but no DUPES directory, not timed, then
#            the same packets once more, timed: every message is a duplicate
#            and dropped (SIGKEEP holds all of an area's messages)
# Env: PACKETS, MSGS (per packet), AREAS, PREFIX (area tags, GEN.AREA: one
# signature file for all; a tag of 3 characters such as TAG gives one per area), BODY, DATA, WORK, KEEP=1 (keep the
# last work dir), PERF=1 (record the last run with perf into
# PERFDIR/velmaris-CASE.perf, default /tmp), BUILD (build
# directory, default build-bench).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
runs=${1:-3}
cases=${2:-"plain dupes forward hudson again"}
packets=${PACKETS:-200}
msgs=${MSGS:-500}
export AREAS=${AREAS:-20} BODY=${BODY:-1024} PREFIX=${PREFIX:-GEN.AREA}
data=${DATA:-/tmp/velmaris-bench-data}
work=${WORK:-/tmp/velmaris-bench-work}
n=$((packets * msgs))
hudpkts=${HUDSON:-20}
againpkts=${AGAIN:-$((packets / 2))}

build=${BUILD:-$repo/build-bench}
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 --target velmaris >/dev/null
bin="$build/velmaris"

if [ "$(find "$data" -maxdepth 1 -iname '*.pkt' 2>/dev/null | wc -l)" != "$packets" ]; then
  rm -rf "$data"
  "$here/gen" "$data" "$packets" "$msgs" >/dev/null
fi
echo "input: $packets packets, $n echomail, $(du -sb "$data" | cut -f1) bytes in $data"

setup() {  # setup CASE
  rm -rf "$work"
  mkdir -p "$work"/{in,out,netmail,bad,echo,hudson}
  {
    echo "SYSOP Bench Sysop"
    echo "ADDRESS 2:250/1"
    echo "MAILDIR $work/netmail"
    echo "INBOUND $work/in"
    echo "OUTBOUND $work/out"
    echo "BADMSG $work/bad"
    echo "LOGFILE $work/VELMARIS.LOG"
    echo "LOGLEVEL 3"
    [ "$1" = hudson ] && echo "MSGDIR $work/hudson"
    if [ "$1" != plain ] && [ "$1" != hudson ]; then
      mkdir -p "$work/dupes" "$work/sigs"
      [ "$1" != again ] && echo "DUPES $work/dupes"
      echo "SIGDIR $work/sigs"
    fi
    if [ "$1" = again ]; then
      local keep=$((againpkts * msgs / AREAS + 10))
      [ "$keep" -lt 2000 ] && keep=2000
      echo "SIGKEEP $keep"
    fi
  } >"$work/Velmaris.Cfg"
  local links="2:250/2 2:250/3"
  [ "$1" = forward ] && links="$links 2:250/4"
  {
    echo "Velmaris bench"
    for i in $(seq -w 1 "$AREAS"); do
      [ "${#i}" -lt 2 ] && i="0$i"
      if [ "$1" = hudson ]; then
        echo "$((10#$i)) $PREFIX$i $links"
      else
        echo "$work/echo/area$i $PREFIX$i $links"
      fi
    done
  } >"$work/AREAS.BBS"
  if [ "$1" = hudson ]; then
    find "$data" -maxdepth 1 -iname '*.pkt' | sort | head -n "$hudpkts" | xargs cp -t "$work/in/"
  elif [ "$1" = again ]; then
    find "$data" -maxdepth 1 -iname '*.pkt' | sort | head -n "$againpkts" | xargs cp -t "$work/in/"
    (cd "$work" && "$bin" -ET </dev/null >/dev/null 2>&1) || true
    find "$data" -maxdepth 1 -iname '*.pkt' | sort | head -n "$againpkts" | xargs cp -t "$work/in/"
  else
    cp "$data"/* "$work/in/"
  fi
  sync
}

field() { grep "$1" "$work/time.txt" | awk '{print $NF}'; }
seconds() { awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }'; }

for c in $cases; do
  n=$((packets * msgs))
  [ "$c" = hudson ] && n=$((hudpkts * msgs))
  [ "$c" = again ] && n=$((againpkts * msgs))
  times=()
  for r in $(seq 1 "$runs"); do
    setup "$c"
    cd "$work"
    status=0
    if [ "${PERF:-0}" = 1 ] && [ "$r" = "$runs" ]; then
      perf record -g -o "${PERFDIR:-/tmp}/velmaris-$c.perf" "$bin" -ET </dev/null >/dev/null 2>&1 || status=$?
      setup "$c"
      cd "$work"
    fi
    /usr/bin/time -v -o "$work/time.txt" "$bin" -ET </dev/null >"$work/console.txt" 2>&1 || status=$?
    t0=$(date +%s.%N); sync; t1=$(date +%s.%N)
    cd - >/dev/null
    el=$(field 'Elapsed' | seconds)
    stored=$(find "$work/echo" -iname '*.msg' ! -iname '1.msg' | wc -l)
    # Hudson: one 187-byte header record per message
    hdr=$(find "$work/hudson" -maxdepth 1 -iname 'msghdr.bbs' | head -1)
    [ -n "$hdr" ] && stored=$(( $(stat -c %s "$hdr") / 187 ))
    fwd=0
    [ -f "$work/out/00FA0004.OUT" ] && fwd=$(stat -c %s "$work/out/00FA0004.OUT")
    printf '%-8s run %d: exit %d, elapsed %ss (user %s sys %s), %s msg/s, max RSS %s KB, stored %d, bad %d, forwarded %d bytes, then sync %.2fs\n' \
      "$c" "$r" "$status" "$el" "$(field 'User time')" "$(field 'System time')" \
      "$(awk -v n="$n" -v e="$el" 'BEGIN { if (e > 0) printf "%.0f", n / e; else print "inf" }')" \
      "$(field 'Maximum resident')" "$stored" "$(find "$work/bad" -type f | wc -l)" "$fwd" \
      "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
    times+=("$el")
  done
  med=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  printf '%-8s median of %d: %ss = %s msg/s\n' "$c" "$runs" "$med" \
    "$(awk -v n="$n" -v e="$med" 'BEGIN { if (e > 0) printf "%.0f", n / e; else print "inf" }')"
done
echo "crashmail on the same kind of input (peers README, MSG base): 17,921 msg/s with its dupe check,"
echo "42,918 msg/s without, 19,120 msg/s forwarding to a third link; max RSS 3.4-4.5 MB."
[ "${KEEP:-0}" = 1 ] || rm -rf "$work"
