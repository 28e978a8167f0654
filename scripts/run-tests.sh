#!/usr/bin/env bash
# Runs the tests of each given build directory, one after the other, then
# prints one summary per build as the last lines: tests passed, failed and
# skipped, each failed test by name and each skipped test with its reason.
# Exits non-zero when any test of any build failed or did not report.
#
#   scripts/run-tests.sh JOBS BUILD_DIR...
#
# Environment: CTEST_ARGS, further arguments for ctest (e.g. "-R Trie").
set -uo pipefail

jobs=$1
shift
status=0
for dir in "$@"; do
  rm -f "$dir/test-results.xml"
  # shellcheck disable=SC2086
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --output-junit test-results.xml \
     ${CTEST_ARGS:-} 2>&1) || status=1
done

# The build's name for the summary: its directory, type and sanitizers.
describe() {
  local cache=$1/CMakeCache.txt type sanitize
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
  sanitize=$(sed -n 's/^MORVANE_SANITIZE:[A-Z]*=//p' "$cache")
  if [[ "$sanitize" == ON ]]; then
    echo "$1 ($type, ASan+UBSan)"
  else
    echo "$1 ($type)"
  fi
}

# One summary from ctest's JUnit file.  A skipped test's reason is the text
# GoogleTest prints between its "Skipped" line and its "[  SKIPPED ]" line.
summarize() {
  awk -v build="$1" '
    function unescape(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
      gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
      return s
    }
    function attribute(line, key,    at, rest) {
      at = index(line, " " key "=\"")
      if (at == 0) return ""
      rest = substr(line, at + length(key) + 3)
      return substr(rest, 1, index(rest, "\"") - 1)
    }
    function closeCase() {
      if (name == "") return
      if (state == "run") passed++
      else if (state == "fail") failedNames[++failed] = name
      else skippedLines[++skipped] = name ": " (reason != "" ? reason : "did not run (" why ")")
      name = ""
    }
    /^\t<testcase / {
      closeCase()
      name = unescape(attribute($0, "name")); state = attribute($0, "status")
      why = ""; reason = ""; inReason = 0
      next
    }
    /^\t\t<skipped / { why = unescape(attribute($0, "message")); next }
    /^\[  SKIPPED \]/ { inReason = 0; next }
    inReason { reason = reason (reason == "" ? "" : " ") unescape($0); next }
    /: Skipped$/ { inReason = 1; next }
    END {
      closeCase()
      printf "%s: %d passed, %d failed, %d skipped\n", build, passed, failed, skipped
      for (i = 1; i <= failed; i++) print "  failed:  " failedNames[i]
      for (i = 1; i <= skipped; i++) print "  skipped: " skippedLines[i]
    }
  ' "$2"
}

echo
echo "==== summary ===="
for dir in "$@"; do
  if [[ -f "$dir/test-results.xml" ]]; then
    summarize "$(describe "$dir")" "$dir/test-results.xml"
  else
    echo "$(describe "$dir"): no test results"
    status=1
  fi
done
exit $status
