#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test, C++ and Python. Any sanitizer report fails the run: UBSan halts on
# its first finding, ASan and LeakSanitizer fail the process they report in.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build-asan}
JOBS=${JOBS:-$(nproc)}

# Slow unwinding gives leak reports whole stacks through libpython, which
# the suppressions below match on.
export ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The embedded interpreter keeps some allocations for the life of the
# process on purpose; that is all the file suppresses.
export LSAN_OPTIONS=suppressions=$here/scripts/lsan-suppressions.txt:print_suppressions=0

# Clang: GCC takes about three times as long to compile with UBSan, and the
# thread-sanitizer recipe needs clang and its OpenMP runtime anyway.
bash "$here/scripts/install-packages.sh" clang libclang-rt-14-dev libomp-14-dev
CC=clang CXX=clang++ cmake -S "$here" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=address > /dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
# Clang's shared ASan runtime carries the UBSan handlers too.
runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so)

# /usr/bin/python3 is not instrumented: the sanitizer runtime must be loaded
# before anything else, and the C++ runtime with it so that ASan finds the
# exception functions it wraps. The stand-alone interpreter leaves objects of
# its own behind at exit (importing typing alone does), with no frame of this
# library on their stacks, so its processes are checked for memory errors and
# undefined behaviour but not for leaks; leaks are checked by the rest of the
# C++ suite.
cd "$here"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" -LE embedded_python
# The binding tests run inside one embedded interpreter that lives as long as
# the process; what it imports (numpy among them) stays allocated at exit
# with only interpreter frames on the stack, as in the stand-alone case below.
ASAN_OPTIONS=detect_leaks=0 \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" -L embedded_python
# One test is left out here and runs only in the release suite
# (scripts/run-tests.sh): it forks right after telemetry starts its server
# threads. Clang 14's ASan runtime does not hold its allocator's locks across
# fork, so a thread that is allocating at that moment (a new thread sets
# itself up with calloc) leaves a size-class lock taken in the child, whose
# next allocation of that size waits forever. No ASan option changes this;
# a plain C program that forks while three new threads start hangs the same
# way.
forked_child=tests/python/test_telemetry.py::test_forked_child_exits_with_telemetry_running
echo "sanitize: not run under ASan (fork while threads allocate): $forked_child"
ASAN_OPTIONS=detect_leaks=0 \
  LD_PRELOAD="$runtime:$(g++ -print-file-name=libstdc++.so.6)" \
  BUILD_DIR="$BUILD_DIR" PYTHONPATH="$BUILD_DIR/python" /usr/bin/python3 -m pytest -q tests/python \
  --deselect "$forked_child"
# Damaged copies of every binary form the library writes, each loaded and
# used once in a worker process with limits of its own, for a fixed time: a
# crash, a sanitizer report, or a case over 2 s or 1 GB fails, with the
# inputs kept under the output folder's findings.
fuzz_dir=$(mktemp -d)
ASAN_OPTIONS=detect_leaks=0 \
  LD_PRELOAD="$runtime:$(g++ -print-file-name=libstdc++.so.6)" \
  /usr/bin/python3 scripts/fuzz-loaders.py "$BUILD_DIR" "$fuzz_dir" "${FUZZ_SECONDS:-60}"
rm -rf "$fuzz_dir"
# Every bound call on live instances with one argument wrong at a time and
# two at once, out of order and with bad paths, and the legs that check what
# calls answer (rows, ids, stateful programs, calls back during training),
# each case in a fresh child under limits of its own (scripts/sweep_cases.py
# and sweep_answers.py hold the tables); SWEEP_PER_CALL cases of each call,
# or all of them when 0.
sweep_dir=$(mktemp -d)
ASAN_OPTIONS=detect_leaks=0 \
  LD_PRELOAD="$runtime:$(g++ -print-file-name=libstdc++.so.6)" \
  /usr/bin/python3 scripts/fuzz-loaders.py --sweep "$BUILD_DIR" "$sweep_dir" "${SWEEP_PER_CALL:-0}"
rm -rf "$sweep_dir"
