#!/usr/bin/env bash
# perl over a large text (20 MiB quick, 400 MiB full): word frequencies and
# every distinct line in hashes, sorting, digests, and a rebuilt string of
# all distinct lines rewritten by regular expressions.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
case "$1" in
  prepare)
    perl -v | sed -n 2p
    size=400
    [ "$REAL_PROGRAMS_QUICK" = 1 ] && size=20
    bash "$here/text_input.sh" "$size" "$2/text" ;;
  run) perl "$here/text_stats.pl" "$2/text" ;;
  filter) cat ;;
esac
