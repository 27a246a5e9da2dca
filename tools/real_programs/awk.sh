#!/usr/bin/env bash
# awk over a large text (20 MiB quick, 400 MiB full): field and word counts
# in associative arrays, substitutions, long strings built and dropped, and
# sort over its results.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
case "$1" in
  prepare)
    awk -W version 2>/dev/null | head -n 1 || true
    size=400
    [ "$REAL_PROGRAMS_QUICK" = 1 ] && size=20
    bash "$here/text_input.sh" "$size" "$2/text" ;;
  run)
    awk '
      {
        fields += NF
        for (i = 1; i <= NF; i++) count[$i]++
        line_length[length($0)]++
        block = block $0 "\n"
        if (NR % 2000 == 0) { blocks += length(block); block = "" }
        doubled += gsub(/[aeiou]/, "&&")
        longest = length($0) > longest ? length($0) : longest
      }
      END {
        distinct = 0
        for (w in count) distinct++
        lengths = 0
        for (l in line_length) lengths++
        print "lines", NR, "fields", fields, "distinct", distinct, "lengths", lengths
        print "blocks", blocks + length(block), "doubled", doubled, "longest", longest
        for (w in count) if (count[w] >= 200) print count[w], w > "frequent"
      }' "$2/text"
    LC_ALL=C sort -k1,1nr -k2 frequent | sed -n 1,60p
    LC_ALL=C sort "$2/text" | uniq -c | LC_ALL=C sort -k1,1nr -k2 | sed -n 1,20p | sha256sum ;;
  filter) cat ;;
esac
