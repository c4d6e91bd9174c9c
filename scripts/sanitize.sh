#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test, C++ and Python. Any sanitizer report fails the run: UBSan halts on
# its first finding, ASan and LeakSanitizer fail the process they report in.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build-asan}
JOBS=${JOBS:-$(nproc)}

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The embedded interpreter keeps some allocations for the life of the
# process on purpose; that is all the file suppresses.
export LSAN_OPTIONS=suppressions=$here/scripts/lsan-suppressions.txt:print_suppressions=0

cmake -S "$here" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_SANITIZE=address > /dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

# /usr/bin/python3 is not instrumented: the sanitizer runtime must be loaded
# before anything else, and the C++ runtime with it so that ASan finds the
# exception functions it wraps.
cd "$here"
PYTHON_PRELOAD="$(gcc -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so.6)" \
  BUILD_DIR="$BUILD_DIR" JOBS="$JOBS" bash scripts/run-tests.sh
