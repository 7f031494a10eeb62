#!/usr/bin/env bash
# Builds the sanitizer configuration and runs every test: unit tests (ctest) and black-box tests
# (pytest with real clients). Ends with one line "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" || exit 1
"$root/scripts/build.sh" asan || { echo "0 passed, 1 failed"; exit 1; }
build="$root/build/asan"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

(cd "$build" && ctest --output-on-failure -j2 --timeout 300) 2>&1 | tee "$log/ctest.txt"
ctest_rc=${PIPESTATUS[0]}
unit_total=$(sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\2/p' "$log/ctest.txt" | tail -1)
unit_failed=$(sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/p' "$log/ctest.txt" | tail -1)
unit_total=${unit_total:-0}
unit_failed=${unit_failed:-0}
[[ $ctest_rc -ne 0 && $unit_failed -eq 0 ]] && unit_failed=1

export SSHTUNNEL_BUILD_DIR="$build"
export PYTHONWARNINGS=ignore
/usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/e2e" 2>&1 | tee "$log/pytest.txt"
py_rc=${PIPESTATUS[0]}
summary=$(grep -E '^(=+ )?[0-9]+ (passed|failed|error)' "$log/pytest.txt" | tail -1)
py_passed=$(grep -oE '[0-9]+ passed' <<<"$summary" | awk '{s+=$1} END {print s+0}')
py_failed=$(grep -oE '[0-9]+ (failed|error)' <<<"$summary" | awk '{s+=$1} END {print s+0}')
py_passed=${py_passed:-0}
# 5: no tests collected, which is not a failure of the code under test.
[[ $py_rc -ne 0 && $py_rc -ne 5 && $py_failed -eq 0 ]] && py_failed=1

passed=$(( unit_total - unit_failed + py_passed ))
failed=$(( unit_failed + py_failed ))
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
