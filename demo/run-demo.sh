#!/usr/bin/env bash
# Runs Velmaris once on a copy of the demo system: the packets waiting in in/
# (the hub's 6A1B0001.PKT, and 6A1B0002.PKT from the downlink, which
# mkpackets.py writes) are tossed, the areas are scanned, netmail is handled,
# and the outbound packets are listed. The copy lives in a
# scratch directory outside the repository, so the demo can be run again.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
bin="${VELMARIS:-$repo/build/velmaris}"
if [ ! -x "$bin" ]; then
  echo "run-demo.sh: $bin not found; build it first:" >&2
  echo "  cmake -S . -B build && cmake --build build -j" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/velmaris-demo.XXXXXX")"
cp -R "$here"/. "$work"/
rm -f "$work/run-demo.sh" "$work/mkpackets.py"
find "$work" -name .keep -delete
# Drive C: of the configuration is the copy.
sed -i "s|^DRIVE     C: /srv/fido|DRIVE     C: $work|" "$work/Velmaris.Cfg"

echo "Demo system copied to $work"
echo "Running: velmaris -ET -ES -NS -NT"
cd "$work"
status=0
"$bin" -ET -ES -NS -NT </dev/null || status=$?

echo
echo "velmaris ended with exit status $status"
echo
echo "Results in $work:"
echo "  log          $work/VELMARIS.LOG"
echo "  statistics   $work/ECHOSTAT.TXT"
for dir in echo/* netmail bad unknown; do
  count=$(find "$dir" -maxdepth 1 -iname '*.msg' 2>/dev/null | wc -l)
  printf '  %-12s %s (%d *.MSG)\n' "$dir" "$work/$dir" "$count"
done
echo "  outbound     $work/out: $(ls -A out | tr '\n' ' ')"
echo "  inbound      $work/in: $(ls -A in | tr '\n' ' ')"
# What was forwarded where: each outbound packet with its messages.
if command -v python3 >/dev/null 2>&1; then
  echo
  echo "--- forwarded (outbound packets and what each holds)"
  find out* -type f -iname '*.?ut' | sort | while read -r p; do
    python3 "$repo/tests/peers/genpkt.py" dump "$p"
  done
fi
if [ -f VELMARIS.LOG ]; then
  echo
  echo "--- VELMARIS.LOG"
  tr -d '\r' < VELMARIS.LOG
fi
exit "$status"
