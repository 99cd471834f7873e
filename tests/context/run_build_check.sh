#!/usr/bin/env bash
# Builds the way scripts/run does (no VELMORA_TESTING_BUILD in the
# environment) into its own folder and runs the build-kind test there, which
# must find a release build.
set -euo pipefail
root="$1"
dir="$2"
env -u VELMORA_TESTING_BUILD VELMORA_BUILD_DIR="$dir" VELMORA_JOBS="${VELMORA_JOBS:-2}" \
  bash "$root/scripts/build" tests_context
grep -qx "VELMORA_TESTING_BUILD:BOOL=OFF" "$dir/CMakeCache.txt"
out="$("$dir/tests/context/tests_context" --gtest_filter='BuildKind.*')"
echo "$out"
grep -q '^\[  PASSED  \] 1 test' <<<"$out"
