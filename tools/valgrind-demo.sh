#!/usr/bin/env bash
# Runs the example program under valgrind's memcheck with the installed plume
# and fails on any invalid access, use of uninitialised memory or definitely
# lost block.
#
#   tools/valgrind-demo.sh PYTHON [PROGRAM]     (PROGRAM: examples/demo.py)
#
# The interpreter runs on the C allocator (PYTHONMALLOC=malloc) so that
# memcheck sees every object. Possibly lost blocks are the interpreter's live
# objects, which it reaches through pointers past their collector headers;
# they are not errors. tools/valgrind-python.supp holds the suppressions for
# the interpreter's own reports.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=$1
program=${2:-$root/examples/demo.py}
command -v valgrind >/dev/null || { echo "valgrind-demo: valgrind is not installed" >&2; exit 2; }

log=$(mktemp "${TMPDIR:-/tmp}/plume-valgrind.XXXXXX")
trap 'rm -f "$log"' EXIT
errors_found=97
status=0
PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=$errors_found \
  --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --track-origins=yes --num-callers=40 \
  --suppressions="$root/tools/valgrind-python.supp" \
  --log-file="$log" "$python" "$program" || status=$?
grep -E 'ERROR SUMMARY|definitely lost|Invalid|uninitialised' "$log" | sed 's/^==[0-9]*== *//' || true
if [ "$status" -eq "$errors_found" ]; then
  cat "$log" >&2
  echo "valgrind-demo: FAILED: memcheck reported errors (full log above)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  echo "valgrind-demo: FAILED: $program exited with status $status" >&2
  exit "$status"
fi
echo "valgrind-demo: PASS: no memcheck errors, nothing definitely lost"
