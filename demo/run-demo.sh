#!/usr/bin/env bash
# Runs Velmaris once on a copy of the demo system and shows where the mail
# went. The mail waiting in in/ (the ZIP bundle 00000001.MO0 from the hub
# 2:250/2 and the packet 6A1B0002.PKT from the downlink 2:250/3, both written
# by mkpackets.py) is unpacked and tossed into *.MSG areas and a Hudson base,
# checked for duplicates, and forwarded to the other link in ZIP bundles with
# their flow files; mail for an unknown area and a duplicate are kept aside
# and reported to the sysop in a netmail made of Velmaris.Why; the schedule
# DAILY leaves a poll for the hub.
#
# The copy lives in a scratch directory (under $TMPDIR, default /tmp), so the
# demo can be run again and again. VELMARIS names the binary (default
# build/velmaris of the repository); velmaris-inspect is taken from beside it
# (or from VELMARIS_INSPECT). The exit status is that of velmaris.
set -u

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
bin="${VELMARIS:-$repo/build/velmaris}"
if [ ! -x "$bin" ] || [ -d "$bin" ]; then
  echo "run-demo.sh: $bin not found; build it first:" >&2
  echo "  cmake -S . -B build && cmake --build build -j8" >&2
  exit 1
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
hudtool="${VELMARIS_INSPECT:-$(dirname "$bin")/velmaris-inspect}"

work="$(mktemp -d "${TMPDIR:-/tmp}/velmaris-demo.XXXXXX")" || exit 1
cp -R "$here"/. "$work"/ || exit 1
rm -f "$work/run-demo.sh" "$work/mkpackets.py"
find "$work" -name .keep -delete
# Drive C: of the configuration is the copy.
# (The path escaped for sed: a TMPDIR may hold '&', '|' or a backslash.)
sedwork="$(printf '%s' "$work" | sed 's/[&|\\]/\\&/g')"
sed -i "s|^DRIVE     C: /srv/fido|DRIVE     C: $sedwork|" "$work/Velmaris.Cfg"

echo "Demo system copied to $work"
echo "Waiting in in/: $(cd "$work/in" && ls | tr '\n' ' ')"
echo "Running: velmaris -ET -ES -NS -NT -S DAILY -X"
cd "$work" || exit 1
status=0
# -X: the plain console, so that its lines stay on a terminal too.
"$bin" -ET -ES -NS -NT -S DAILY -X </dev/null || status=$?
echo
echo "velmaris ended with exit status $status"

# ------------------------------------------------------------------ helpers

# The second word of the first configuration line with this keyword.
cfgword() {
  tr -d '\r' < Velmaris.Cfg | sed 's/;.*//' |
    awk -v k="$1" 'toupper($1) == toupper(k) && NF > 1 { print $2; exit }'
}

# The directory of the copy that a configuration path names: drive C: is the
# copy itself, and letter case does not matter (as for Velmaris).
hostpath() {
  local p="$1" cur part found
  case $p in
    [A-Za-z]:*) p="${p#??}"; cur="$work" ;;
    /*) cur="" ;;
    *) cur="$work" ;;
  esac
  p="${p//\\//}"
  local IFS=/
  for part in $p; do
    if [ -z "$part" ] || [ "$part" = . ]; then continue; fi
    found="$(find "${cur:-/}" -mindepth 1 -maxdepth 1 -iname "$part" -print -quit 2>/dev/null)"
    cur="${found:-$cur/$part}"
  done
  echo "${cur:-/}"
}

# A path shown relative to the copy.
rel() {
  local p="${1#"$work"/}"
  [ "$p" = "$work" ] && p=.
  echo "$p"
}

# A NUL-terminated header field of a *.MSG file: file, offset, width.
msgfield() {
  dd if="$1" bs=1 skip="$2" count="$3" 2>/dev/null | tr '\0' '\n' | sed -n 1p
}

# The text of a *.MSG file, one line a line, without control lines.
msgbody() {
  dd if="$1" bs=190 skip=1 2>/dev/null | tr -d '\0' | tr '\r' '\n' | grep -av $'^\x01' || true
}

# The message files of a *.MSG directory, in number order; the high water
# mark (1.MSG of an echo area) is left out.
msgfiles() {
  local f
  [ -d "$1" ] || return 0
  find "$1" -maxdepth 1 -type f -iname '*.msg' -printf '%f\n' 2>/dev/null | sort -n |
    while read -r f; do
      [ "$(msgfield "$1/$f" 72 72)" = "High water mark" ] && continue
      echo "$1/$f"
    done
}

plural() { if [ "$1" = 1 ]; then echo "1 $2"; else echo "$1 $2s"; fi; }

# The destination of an outbound bundle: its name is the net and node of our
# address minus those of the destination (four hex digits each).
bundledest() {
  local own net node
  own="$(cfgword ADDRESS)"
  net="${own#*:}"; net="${net%%/*}"
  node="${own##*/}"; node="${node%%.*}"
  [[ $1 =~ ^[0-9A-F]{8}$ ]] || { echo "?"; return; }
  echo "$2:$(( (net - 16#${1:0:4}) & 0xFFFF ))/$(( (node - 16#${1:4:4}) & 0xFFFF ))"
}

# The members of a ZIP bundle, one line each, when unzip is here.
bundlelist() {
  command -v unzip >/dev/null 2>&1 || return 0
  unzip -Z1 "$1" 2>/dev/null | while read -r m; do
    echo "      holds $m, $(unzip -p "$1" "$m" | wc -c) bytes"
  done
}

# One line per message of a *.MSG directory: number, area, from, to, subject.
listmsgs() {
  local f area from subj note
  msgfiles "$1" | while read -r f; do
    area="$(msgbody "$f" | sed -n '1s/^AREA://p')"
    from="$(msgfield "$f" 0 36)"
    subj="$(msgfield "$f" 72 72)"
    note=""
    [ "$from $subj" = "Velmaris Auto-Message" ] && note="  <- Velmaris.Why"
    printf '  %-6s %-16s %s -> %s, "%s"%s\n' "$(basename "$f")" "${area:-(netmail)}" \
      "$from" "$(msgfield "$f" 36 36)" "$subj" "$note"
  done
}

# The configured directory of a keyword, with its *.MSG messages listed.
msgdir() {
  local key="$1" what="$2" word dir n
  word="$(cfgword "$key")"
  if [ -z "$word" ]; then
    echo "$what: no $key directory configured"
    return
  fi
  dir="$(hostpath "$word")"
  n="$(msgfiles "$dir" | wc -l)"
  echo "$what in $(rel "$dir")/ ($key): $(plural "$n" message)"
  listmsgs "$dir"
}

# The Hudson board counts (board number, then messages) from velmaris-inspect.
hudboards() {
  [ -x "$hudtool" ] && [ -n "$hudbase" ] || return 0
  "$hudtool" hudson boards "$hudbase" 2>/dev/null | sed -n 's/^board *\([0-9]*\): *\([0-9]*\)$/\1 \2/p'
}

# ------------------------------------------------------------------ summary
echo
echo "=================================================================== summary"
echo "Everything is in $work; paths below are relative to it."

hudword="$(cfgword MSGDIR)"
hudbase=""
[ -n "$hudword" ] && hudbase="$(hostpath "$hudword")"
boardcounts="$(hudboards)"

echo
echo "Echo areas (AREAS.BBS) and what they hold now:"
tr -d '\r' < AREAS.BBS | sed 's/;.*//' | while read -r where tag _; do
  [ -n "${tag:-}" ] || continue
  case $where in
    /[Aa][Nn][Dd] | /[Ff][Rr][Oo][Mm] | /[Oo][Rr][Gg] | /[Gg][Aa][Tt][Ee] | /[Bb][Rr][Ii][Dd][Gg][Ee]) ;;
    [Pp] | '#'*)
      printf '  %-16s pass-through: forwarded to the links, not stored\n' "$tag" ;;
    [A-Za-z]:* | /* | ./*)
      dir="$(hostpath "$where")"
      n="$(msgfiles "$dir" | wc -l)"
      printf '  %-16s *.MSG   %-22s %s\n' "$tag" "$(rel "$dir")/" "$(plural "$n" message)" ;;
    [0-9]*)
      board="${where%%@*}"
      n="$(echo "$boardcounts" | awk -v b="$board" '$1 == b { print $2 }')"
      if [ -x "$hudtool" ]; then n="$(plural "${n:-0}" message)"; else n="(see below)"; fi
      printf '  %-16s Hudson  %-22s %s\n' "$tag" "$(rel "${hudbase:-?}")/ board $board" "$n" ;;
    *) ;;  # the origin line at the top, and bases the demo does not use
  esac
done

if [ -n "$hudbase" ]; then
  echo
  if [ -x "$hudtool" ]; then
    echo "Hudson base $(rel "$hudbase")/ (velmaris-inspect hudson boards, list):"
    "$hudtool" hudson boards "$hudbase" 2>&1 | sed 's/^/  /'
    "$hudtool" hudson list "$hudbase" 2>&1 | sed 's/^ *//; s/^/  /'
  else
    echo "Hudson base $(rel "$hudbase")/: $(ls "$hudbase" | tr '\n' ' ')"
    echo "  ($hudtool not found: build it to list the boards)"
  fi
fi

echo
msgdir MAILDIR "Netmail"
msgdir DUPES "Duplicates"
msgdir UNKNOWN "Unknown areas"
msgdir BADMSG "Bad messages"

# The reasons file, as it reached the sysop.
maildir="$(hostpath "$(cfgword MAILDIR)")"
reasons=""
while read -r f; do
  [ -n "$f" ] || continue
  if [ "$(msgfield "$f" 0 36)" = Velmaris ] && [ "$(msgfield "$f" 72 72)" = Auto-Message ]; then
    reasons="$f"
  fi
done <<< "$(msgfiles "$maildir")"
echo
if [ -n "$reasons" ]; then
  echo "The reasons netmail $(rel "$reasons") (Velmaris.Why), from Velmaris to $(msgfield "$reasons" 36 36):"
  msgbody "$reasons" | sed 's/^/  | /'
else
  echo "No reasons netmail this run (nothing went wrong)."
fi

# Outbound: packets, bundles, flow files and the rest, in every zone and
# point directory.
zone="$(cfgword ADDRESS)"
zone="${zone%%:*}"
outdir="$(hostpath "$(cfgword OUTBOUND)")"
echo
echo "Outbound ($(rel "$outdir")/ and its zone and point directories):"
shown=0
while read -r f; do
  [ -n "$f" ] || continue
  shown=1
  name="$(basename "$f")"
  up="$(echo "$name" | tr a-z A-Z)"
  parent="$(basename "$(dirname "$f")" | tr a-z A-Z)"
  # The zone: the primary one in the outbound itself, else the hexadecimal
  # extension of the zone directory (out.00a is zone 10).
  zonedir="$(dirname "$f")"
  [[ $parent == *.PNT ]] && zonedir="$(dirname "$zonedir")"
  z="$zone"
  if [ "$zonedir" != "$outdir" ] && [[ ${zonedir##*.} =~ ^[0-9A-Fa-f]{3}$ ]]; then
    z="$((16#${zonedir##*.}))"
  fi
  base="${up%.*}"
  dest=""
  if [[ $parent == *.PNT ]]; then
    hex="${parent%.PNT}"
    [[ $hex =~ ^[0-9A-F]{8}$ && $base =~ ^[0-9A-F]{8}$ ]] &&
      dest="$z:$((16#${hex:0:4}))/$((16#${hex:4:4})).$((16#$base))"
  elif [[ $base =~ ^[0-9A-F]{8}$ ]]; then
    dest="$z:$((16#${base:0:4}))/$((16#${base:4:4}))"
  fi
  case $up in
    *.OUT | *.CUT | *.HUT | *.DUT | *.IUT)
      case $up in *.O*) fl=normal ;; *.C*) fl=crash ;; *.H*) fl=hold ;; *.D*) fl=direct ;; *) fl=immediate ;; esac
      areas="$(tr '\0\r' '\n\n' < "$f" | sed -n 's/^AREA://p' | sort | uniq -c |
        awk '{ printf "%s%s %d", (NR > 1 ? ", " : ""), $2, $1 }')"
      printf '  %-20s %s packet for %s, %s bytes\n' "$(rel "$f")" "$fl" "${dest:-?}" \
        "$(stat -c %s "$f")"
      echo "echomail: ${areas:-none}" | fold -s -w 70 | sed 's/^/      /' ;;
    *.FLO | *.CLO | *.HLO | *.DLO | *.ILO)
      printf '  %-20s flow file for %s:\n' "$(rel "$f")" "${dest:-?}"
      tr -d '\r' < "$f" | sed 's/^/      /' ;;
    *.REQ) printf '  %-20s file request for %s\n' "$(rel "$f")" "${dest:-?}" ;;
    *.BSY) printf '  %-20s busy flag for %s\n' "$(rel "$f")" "${dest:-?}" ;;
    *.[MTWFS][OUEHRA][0-9A-Z])
      printf '  %-20s mail bundle for %s, %s bytes\n' "$(rel "$f")" "$(bundledest "$base" "$z")" \
        "$(stat -c %s "$f")"
      bundlelist "$f" ;;
    *) printf '  %-20s\n' "$(rel "$f")" ;;
  esac
done <<< "$(find "$(dirname "$outdir")" -mindepth 1 -maxdepth 1 -iname "$(basename "$outdir")*" \
  -type d -print0 2>/dev/null | xargs -0 -r -I{} find {} -type f 2>/dev/null | sort)"
[ "$shown" = 1 ] || echo "  (nothing)"

indir="$(hostpath "$(cfgword INBOUND)")"
left="$(ls -A "$indir" 2>/dev/null | tr '\n' ' ')"
echo
echo "Inbound $(rel "$indir")/: ${left:-empty, every packet was tossed}"
echo "Statistics: ECHOSTAT.TXT; log: VELMARIS.LOG (below)"

# What each outbound packet holds, message by message, when python3 is here;
# the packets inside ZIP bundles too, when unzip is here.
# Left out when no scratch directory can be made for the bundles' packets.
if command -v python3 >/dev/null 2>&1 && [ -f "$repo/tests/peers/genpkt.py" ] &&
    peek="$(mktemp -d "${TMPDIR:-/tmp}/velmaris-peek.XXXXXX")" && [ -d "$peek" ]; then
  echo
  echo "--- outbound packets, message by message (genpkt.py dump)"
  find "$(dirname "$outdir")" -mindepth 1 -maxdepth 1 -iname "$(basename "$outdir")*" -type d \
    -print0 2>/dev/null | xargs -0 -r -I{} find {} -type f | sort |
    while read -r p; do
      case "$(basename "$p" | tr a-z A-Z)" in
        *.?UT) python3 "$repo/tests/peers/genpkt.py" dump "$p" | sed "s|$work/||" ;;
        *.[MTWFS][OUEHRA][0-9A-Z])
          command -v unzip >/dev/null 2>&1 || continue
          rm -rf "$peek/b" && mkdir "$peek/b" && unzip -qq -d "$peek/b" "$p" 2>/dev/null || continue
          for m in "$peek"/b/*; do
            python3 "$repo/tests/peers/genpkt.py" dump "$m" |
              sed "s|^$peek/b/|$(rel "$p") holds |"
          done ;;
      esac
    done
  rm -rf "$peek"
fi

if [ -f VELMARIS.LOG ]; then
  echo
  echo "--- VELMARIS.LOG"
  tr -d '\r' < VELMARIS.LOG
fi
exit "$status"
