#!/usr/bin/env bash
# sqlite3: a table of a million rows (200 000 in the quick run) created,
# filled, indexed, queried, updated, deleted from and vacuumed, with a page
# cache of 256 MiB in the heap, then checked for integrity.
set -euo pipefail
case "$1" in
  prepare)
    rows=1000000
    [ "$REAL_PROGRAMS_QUICK" = 1 ] && rows=200000
    sed "s/@ROWS@/$rows/g" "$REAL_PROGRAMS_ROOT/tools/real_programs/sqlite.sql" >"$2/script.sql"
    sqlite3 --version ;;
  run) sqlite3 -bail rows.db <"$2/script.sql" ;;
  filter) cat ;;
esac
