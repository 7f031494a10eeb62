#!/usr/bin/env bash
# Builds the sanitizer configuration and runs every test: unit tests (ctest), black-box tests (pytest with
# real clients), the Debian package's check (built from the release configuration, installed, run and
# removed) and the fuzz targets. Ends with one line "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Each stage's wall time, printed as it ends.
stage_start=$SECONDS
stage() {
  echo "stage $1: $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}

"$root/scripts/deps.sh" || exit 1
stage deps
python3 "$root/scripts/check-layers.py" || { echo "0 passed, 1 failed"; exit 1; }
"$root/scripts/build.sh" asan || { echo "0 passed, 1 failed"; exit 1; }
stage build
build="$root/build/asan"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

(cd "$build" && ctest --output-on-failure -j2 --timeout 300) 2>&1 | tee "$log/ctest.txt"
ctest_rc=${PIPESTATUS[0]}
stage "unit tests"
unit_total=$(sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\2/p' "$log/ctest.txt" | tail -1)
unit_failed=$(sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/p' "$log/ctest.txt" | tail -1)
unit_total=${unit_total:-0}
unit_failed=${unit_failed:-0}
[[ $ctest_rc -ne 0 && $unit_failed -eq 0 ]] && unit_failed=1

# Runs pytest on a folder and adds its counts to py_passed and py_failed.
py_passed=0
py_failed=0
run_pytest() {
  local out="$log/pytest-$(basename "$1").txt"
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$1" 2>&1 | tee "$out"
  local rc=${PIPESTATUS[0]}
  local summary passed failed
  summary=$(grep -E '^(=+ )?[0-9]+ (passed|failed|error|skipped)' "$out" | tail -1)
  passed=$(grep -oE '[0-9]+ passed' <<<"$summary" | awk '{s+=$1} END {print s+0}')
  failed=$(grep -oE '[0-9]+ (failed|error)' <<<"$summary" | awk '{s+=$1} END {print s+0}')
  # 5: no tests collected, which is not a failure of the code under test.
  [[ $rc -ne 0 && $rc -ne 5 && ${failed:-0} -eq 0 ]] && failed=1
  py_passed=$((py_passed + ${passed:-0}))
  py_failed=$((py_failed + ${failed:-0}))
}

export SSHTUNNEL_BUILD_DIR="$build"
export PYTHONWARNINGS=ignore
run_pytest "$root/tests/e2e"
stage "black-box tests"

# The package is built (a release build) where its progress shows, then checked.
if "$root/scripts/package.sh"; then
  SSHTUNNEL_DEB=$(ls "$root"/build/sshtunnel_*_amd64.deb)
  export SSHTUNNEL_DEB
  run_pytest "$root/tests/package"
else
  echo "package build FAILED"
  py_failed=$((py_failed + 1))
fi
stage package

# Fuzz targets: each runs briefly from its saved corpus; a crash or a sanitizer report fails it.
fuzz_passed=0
fuzz_failed=0
fuzz_seconds=${FUZZ_SECONDS:-20}
if "$root/scripts/build.sh" fuzz fuzzers; then
  for bin in "$root"/build/fuzz/*_fuzz; do
    name=$(basename "$bin")
    corpus="$root/build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    # Seeds kept in the tree (read, never written) give a target the shape of its input from the start.
    seeds=()
    [[ -d "$root/fuzz/seeds/$name" ]] && seeds=("$root/fuzz/seeds/$name")
    if (cd "$log" && "$bin" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 "$corpus" "${seeds[@]}" \
          >"$log/$name.txt" 2>&1); then
      echo "fuzz $name: ok ($(grep -oE 'Done [0-9]+ runs' "$log/$name.txt" | tail -1))"
      fuzz_passed=$((fuzz_passed + 1))
    else
      echo "fuzz $name: FAILED"; tail -40 "$log/$name.txt"
      fuzz_failed=$((fuzz_failed + 1))
    fi
  done
else
  echo "fuzz build FAILED"
  fuzz_failed=1
fi

stage fuzz
passed=$(( unit_total - unit_failed + py_passed + fuzz_passed ))
failed=$(( unit_failed + py_failed + fuzz_failed ))
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
