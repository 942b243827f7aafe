#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the C and C++ files a change touches are laid out as
# .clang-format says, from the repository root:
#   .ci/check_format.sh [BASE | --all]
# BASE is a commit, branch or tag. The files checked are the *.c, *.cpp, *.h
# and *.inc files that differ between BASE and the working tree (so the
# commits since BASE and any edit not yet committed), as they stand on disk.
# Without an argument BASE is $ECHO_FORMAT_BASE, else the point where HEAD
# left origin/main. When there is none (no origin/main, a shallow clone that
# lacks the shared history, or HEAD on origin/main itself), every tracked
# C/C++ file is checked, as with --all. Files listed in .clang-format-ignore
# are skipped.
# clang-format is installed with apt-get when missing (as root on Debian);
# CLANG_FORMAT names another binary (say clang-format-14).
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null 2>&1; then
  if [ -n "${CLANG_FORMAT:-}" ]; then
    echo "check_format: $clang_format (from CLANG_FORMAT) not found" >&2
    exit 1
  fi
  echo "installing: clang-format"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang-format
fi
version=$("$clang_format" --version)
echo "$version"
# The layout was settled with version 14; another major version may place
# some lines differently.
case "$version" in
  *" version 14."*) ;;
  *) echo "note: .clang-format was tuned with clang-format 14; this is another version" ;;
esac

is_source() {
  case "$1" in
    *.c | *.cpp | *.h | *.inc) return 0 ;;
    *) return 1 ;;
  esac
}

# Paths to leave alone, one a line from the root; '#' starts a comment.
ignored=()
if [ -f .clang-format-ignore ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%%#*}
    line=${line%"${line##*[![:space:]]}"}
    line=${line#"${line%%[![:space:]]*}"}
    [ -n "$line" ] && ignored+=("$line")
  done < .clang-format-ignore
fi
is_ignored() {
  local pattern
  for pattern in "${ignored[@]+"${ignored[@]}"}"; do
    # shellcheck disable=SC2053 # the pattern may hold wildcards
    [[ "$1" == $pattern ]] && return 0
  done
  return 1
}

have_git=false
git rev-parse --is-inside-work-tree >/dev/null 2>&1 && have_git=true

base=${1:-${ECHO_FORMAT_BASE:-}}
scope=""
if [ "$base" = --all ]; then
  base=""
elif [ -n "$base" ]; then
  if ! $have_git || ! git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
    echo "check_format: base '$base' is not a commit of this repository" >&2
    exit 2
  fi
  base=$(git rev-parse "$base^{commit}")
  scope="files changed since $base"
elif $have_git && git rev-parse --verify --quiet "origin/main^{commit}" >/dev/null; then
  if merge_base=$(git merge-base origin/main HEAD 2>/dev/null) &&
    [ "$merge_base" != "$(git rev-parse HEAD)" ]; then
    base=$merge_base
    scope="files changed since $base (where HEAD left origin/main)"
  fi
fi

files=()
if [ -n "$base" ]; then
  while IFS= read -r -d '' f; do
    files+=("$f")
  done < <(git diff --name-only -z --no-renames --diff-filter=d "$base" --)
else
  scope="every tracked C/C++ file"
  if $have_git; then
    while IFS= read -r -d '' f; do
      files+=("$f")
    done < <(git ls-files -z)
  else
    scope="every C/C++ file (not a git work tree)"
    while IFS= read -r -d '' f; do
      files+=("${f#./}")
    done < <(find . -path ./build -prune -o -path ./.git -prune -o -type f -print0)
  fi
fi

checked=()
for f in "${files[@]+"${files[@]}"}"; do
  is_source "$f" && [ -f "$f" ] && ! is_ignored "$f" && checked+=("$f")
done
echo "checking the layout of ${#checked[@]} file(s): $scope"
if [ "${#checked[@]}" -eq 0 ]; then
  exit 0
fi

unformatted=()
for f in "${checked[@]}"; do
  if ! "$clang_format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    unformatted+=("$f")
  fi
done
if [ "${#unformatted[@]}" -eq 0 ]; then
  echo "layout: all ${#checked[@]} file(s) as .clang-format says"
  exit 0
fi

echo >&2
echo "layout: ${#unformatted[@]} file(s) differ from .clang-format:" >&2
printf '  %s\n' "${unformatted[@]}" >&2
echo >&2
echo "first differences (clang-format's view, at most 20 lines a file, 10 files):" >&2
for f in "${unformatted[@]:0:10}"; do
  echo "--- $f" >&2
  diff -u --label "$f" --label "$f (formatted)" "$f" <("$clang_format" --style=file "$f") |
    sed -n '3,22p' >&2 || true
done
if [ "${#unformatted[@]}" -gt 10 ]; then
  echo "(and $((${#unformatted[@]} - 10)) more file(s))" >&2
fi
echo >&2
echo "to fix them, from the repository root:" >&2
printf '  %s --style=file -i' "$clang_format" >&2
printf ' %q' "${unformatted[@]}" >&2
echo >&2
exit 1
