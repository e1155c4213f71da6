#!/usr/bin/env bash
# Runs the whole test suite: C++ unit tests, the portable wheel in an environment of its own, then the Python tests
# against a fresh install in the project's virtual environment (.venv, the one scripts/setup-and-demo.sh makes).
# QUARN_SANITIZE=1 adds the ASan/UBSan C++ run; QUARN_TSAN=1 the ThreadSanitizer run of the threaded code's suites;
# QUARN_FUZZ_SECONDS=N runs each fuzz target N seconds (and installs the clang toolchain the fuzz build needs);
# QUARN_PYTHONS="3.10 3.13" runs the Python suite also on those CPython versions (scripts/test-pythons.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${QUARN_FUZZ_SECONDS:-0}" != "0" ]; then export QUARN_FUZZ_TOOLCHAIN=1; fi
scripts/install-deps.sh
. scripts/python-env.sh
jobs=$(nproc)

cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=ON >/dev/null
cmake --build build/cpp-tests -j "$jobs"
ctest --test-dir build/cpp-tests -j "$jobs" --output-on-failure

if [ "${QUARN_SANITIZE:-0}" = "1" ]; then
  cmake -S . -B build/cpp-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_BUILD_TESTS=ON \
    -DQUARN_SANITIZE=ON -DCMAKE_CXX_FLAGS=-O1 >/dev/null
  cmake --build build/cpp-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/cpp-asan -j "$jobs" --output-on-failure
fi

if [ "${QUARN_TSAN:-0}" = "1" ]; then
  # ThreadSanitizer over the suites of the threaded code: the bounded channel, the streaming loader's
  # workers and buffers, the process-wide caches, the pool and the writers and readers on it (jvol frames too), and
  # the stops that interrupt threads waiting on the system.
  # tests/cpp/tsan.supp says why it drops what it drops (oneTBB's uninstrumented hand-offs).
  cmake -S . -B build/cpp-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_BUILD_TESTS=ON \
    -DQUARN_TSAN=ON -DCMAKE_CXX_FLAGS=-O1 >/dev/null
  cmake --build build/cpp-tsan -j "$jobs"
  tsan_suites='BoundedChannel.*:FastLoader.*:GzipBufferPool.*:DecompressionCacheTest.*:ProcessCaches.*'
  tsan_suites+=':ParallelFor.*:ParallelLimits.*:OrderedStages.*:GzipParallelWriter.*:Mgzip.*'
  tsan_suites+=':JvolCompression.*:JvolFiles.*:Interruption.*:StopSource.*:ParallelForEachWaiting.*:ParallelCallers.*'
  tsan_suites+=':CallWidth.*:PublicCall.*:LanePieces.*'
  TSAN_OPTIONS="suppressions=$PWD/tests/cpp/tsan.supp history_size=7 halt_on_error=1" \
    build/cpp-tsan/quarn_tests --gtest_filter="$tsan_suites"
fi

if [ "${QUARN_FUZZ_SECONDS:-0}" != "0" ]; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_FUZZ=ON \
    -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
  cmake --build build/fuzz -j "$jobs"
  for target in build/fuzz/*_fuzz; do
    [ -f "$target" ] && [ -x "$target" ] || continue
    corpus="build/fuzz-corpus/$(basename "$target")"
    mkdir -p "$corpus"
    seeds="fuzz/seeds/$(basename "$target")"
    [ -d "$seeds" ] || seeds=""
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$target" -max_total_time="$QUARN_FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=1 \
      "$corpus" $seeds
  done
fi

# The portable wheel: built and repaired, then installed and run in a fresh environment.
scripts/build-wheel.sh
scripts/check-wheel.sh

"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation .
# Most of the suite's time is tests that start processes and wait on them: four workers (fewer on a smaller
# machine) halve it; a file's tests stay in one worker, so its module fixtures run once.
"$PYTHON" -m pytest -q -n auto --maxprocesses 4 --dist loadfile tests/python

if [ -n "${QUARN_PYTHONS:-}" ]; then
  scripts/test-pythons.sh $QUARN_PYTHONS
fi
