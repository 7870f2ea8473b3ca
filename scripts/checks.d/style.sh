#!/usr/bin/env bash
# The code's style on the whole tree, checked and never rewritten: every C++
# source against .clang-format (clang-format-14), every Python file against
# .flake8 (flake8: pyflakes' errors and pycodestyle's layout). Each file that
# fails is named with what fails; the status is 1 when any does.
#
#   scripts/checks.d/style.sh          check
#   clang-format-14 -i FILE            format one C++ file as the check wants it
set -uo pipefail
cd "$(dirname "$0")/../.."

# The tree's own files: not the build folders, not what git keeps.
sources() {
  find . \( -path ./.git -o -path './build*' \) -prune -o -type f \( "$@" \) -print | sort
}

status=0
mapfile -t cxx < <(sources -name '*.cpp' -o -name '*.h')
failed=()
for f in "${cxx[@]}"; do
  if ! clang-format-14 --dry-run --Werror "$f" 2>/dev/null; then
    failed+=("$f")
  fi
done
echo "== clang-format: ${#cxx[@]} C++ files, ${#failed[@]} not formatted"
for f in "${failed[@]}"; do
  echo "   $f ($(clang-format-14 "$f" | diff "$f" - | grep -c '^[<>]') lines differ)"
  status=1
done

mapfile -t py < <(sources -name '*.py')
echo "== flake8: ${#py[@]} Python files"
if ! flake8 "${py[@]}"; then
  status=1
fi
exit $status
