"""The thread pool's size: the CPUs the process may use (its main thread's, when the pool first runs), whichever thread
imports quarn or makes the first call, and never more workers than those CPUs less the calling thread."""
import os
import subprocess
import sys
import textwrap

import pytest

# A child kept to two CPUs that makes its calls as `case` says, then prints the threads the pool started: those that
# appeared after the import, less the Python threads it started itself (a thread Python has joined may still be listed
# for a moment) and quarn's stand-ins (named), so that what is left is the pool's workers.
#   - import: the main thread is narrowed to one CPU while it imports quarn, and widened to both before its first call;
#   - first: a thread narrowed to one CPU makes the first calls, then the main thread, on both, makes one;
#   - callers: eight threads on both CPUs call at once, each many times.
POOL_WORKERS = textwrap.dedent("""
    import os, sys, threading
    case, cpus = sys.argv[1], {int(cpu) for cpu in sys.argv[2:]}
    os.sched_setaffinity(0, {min(cpus)} if case == "import" else cpus)
    import numpy as np
    import quarn
    os.sched_setaffinity(0, cpus)


    def tasks():
        return set(os.listdir("/proc/self/task"))


    before = tasks()
    values = np.random.default_rng(0).random((96, 96, 96), dtype=np.float32)
    python_threads = []


    def in_threads(count, body):
        threads = [threading.Thread(target=body) for _ in range(count)]
        for thread in threads:
            thread.start()
        python_threads.extend(str(thread.native_id) for thread in threads)
        for thread in threads:
            thread.join()


    def narrowed_first_calls():
        os.sched_setaffinity(0, {min(cpus)})
        quarn.z_normalization(quarn.NiftiImage(values))


    def many_calls():
        image = quarn.NiftiImage(values)
        for _ in range(20):
            quarn.z_normalization(image)


    if case == "first":
        in_threads(1, narrowed_first_calls)
    elif case == "callers":
        in_threads(8, many_calls)
    quarn.z_normalization(quarn.NiftiImage(values))
    started = tasks() - before - set(python_threads)
    stand_ins = {tid for tid in started if open(f"/proc/self/task/{tid}/comm").read().strip() == "quarn-stand-in"}
    print(len(started - stand_ins))
""")


@pytest.mark.parametrize("case", ["import", "first", "callers"])
def test_a_process_on_two_cpus_has_one_pool_worker_whichever_thread_imports_or_calls_first(case):
    cpus = sorted(os.sched_getaffinity(0))[:2]
    if len(cpus) < 2:
        pytest.skip("one CPU: the pool has no worker")
    child = subprocess.run([sys.executable, "-c", POOL_WORKERS, case, *map(str, cpus)], capture_output=True, text=True,
                           timeout=600)
    assert child.returncode == 0, child.stderr
    assert int(child.stdout) == 1
