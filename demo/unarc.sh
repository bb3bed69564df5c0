#!/bin/sh
# Unpacks the compressed mail bundles in the current (inbound) directory:
# every day-named bundle (*.MO0, *.TU1, ...) whose archiver is installed,
# deleting each bundle once it has been unpacked.
for f in *.[MmTtWwFfSs][OoUuEeHhRrAa]?; do
  [ -f "$f" ] || continue
  case "$(od -An -c -N2 "$f" | tr -d ' ')" in
    PK) unzip -o -qq "$f" && rm -f "$f" ;;
    *) echo "unarc.sh: $f: not a ZIP bundle, left in place" >&2 ;;
  esac
done
exit 0
