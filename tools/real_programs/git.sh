#!/usr/bin/env bash
# git on repositories with history: a clone of this source tree and a
# generated one (1000 commits in the quick run, 6000 in the full one) over
# 400 files. Each is cloned, walked with log, log -p, diff, blame, grep and
# archive, repacked from scratch with a wide delta window on every core, and
# checked with fsck. Large outputs are compared by digest; a run with --keep
# leaves them in the working directory.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

# digest NAME CMD...: runs CMD into NAME and prints NAME's line count and
# digest.
digest() {
  local name="$1"
  shift
  "$@" >"$name"
  echo "$name $(wc -l <"$name") $(sha256sum <"$name" | cut -c1-16)"
}

walk() {
  local repo="$1"
  git clone -q --no-local "$repo" work
  cd work
  local first
  first="$(git rev-list --max-parents=0 HEAD | tail -n 1)"
  echo "commits $(git rev-list --count HEAD)"
  digest log-stat.txt git log --stat --format='%H %an %ad %s' --date=iso
  digest log-patch.txt git log -p --format=fuller
  digest diff-all.txt git diff "$first" HEAD
  git diff --stat "$first" HEAD | tail -n 1
  digest diff-recent.txt git diff HEAD~5 HEAD
  local most_changed
  most_changed="$(git log --format= --name-only | grep -v '^$' | sort | uniq -c | sort -k1,1nr -k2 | sed -n 1p | awk '{print $2}')"
  digest blame.txt git blame -w -M -C "$most_changed"
  digest grep.txt git grep -n -e line -e heap -e include HEAD
  digest archive.tar git archive --format=tar HEAD
  git -c pack.threads="$REAL_PROGRAMS_JOBS" repack -a -d -f -q --window=250 --depth=50
  git count-objects -v | grep -E '^(count|packs|in-pack|garbage)'
  git fsck --full --strict --no-progress
  digest objects.txt sh -c "git cat-file --batch-all-objects --batch-check='%(objectname) %(objecttype) %(objectsize)' | sort"
  cd ..
}

case "$1" in
  prepare)
    git --version
    root="$REAL_PROGRAMS_ROOT"
    if [ "$(git -C "$root" rev-list --count HEAD 2>/dev/null || echo 0)" -ge 20 ]; then
      git clone -q --bare --no-local "$root" "$2/self.git"
    fi
    commits=6000
    [ "$REAL_PROGRAMS_QUICK" = 1 ] && commits=1000
    git init -q --bare --initial-branch=main "$2/generated.git"
    perl "$here/git_history.pl" "$commits" | git -C "$2/generated.git" fast-import --quiet ;;
  run)
    for repo in self generated; do
      [ -d "$2/$repo.git" ] || continue
      echo "== $repo"
      mkdir "$repo"
      (cd "$repo" && walk "$2/$repo.git")
    done ;;
  filter) cat ;;
esac
