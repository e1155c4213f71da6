"""test_exit_and_fork.py - processes that end while a daemon thread is inside a quarn call, and children forked while
other threads load through the caches, the buffer pools and the thread pool."""
import os
import subprocess
import sys
import textwrap

import nibabel as nib
import numpy as np
import pytest

import quarn

VOLUMES = 4


@pytest.fixture(scope="module")
def volume_dir(tmp_path_factory):
    """Four small float32 .nii.gz volumes written by nibabel, and a .jvol copy of each."""
    directory = tmp_path_factory.mktemp("volumes")
    for i in range(VOLUMES):
        values = np.random.default_rng(i).random((32, 32, 32), dtype=np.float32)
        path = directory / f"v{i}.nii.gz"
        nib.save(nib.Nifti1Image(values, np.eye(4)), str(path))
        quarn.save_jvol(quarn.load(str(path)), str(directory / f"v{i}.jvol"))
    return directory


# ---- Interpreter exit --------------------------------------------------------------------------

# The daemon thread loops in one kind of call; the main thread returns once the thread has made one, so the
# interpreter shuts down while the thread is inside a call with the interpreter lock released (or about to
# take it back).
EXIT_SCRIPT = textwrap.dedent("""
    import os, sys, threading, time
    import quarn

    kind, directory, out = sys.argv[1:4]
    paths = [os.path.join(directory, f"v{i}.nii.gz") for i in range(4)]
    image = quarn.load(paths[0])
    calls = {
        "loader next": lambda n: [None for _ in quarn.FastLoader(paths, [8, 8, 8], workers=2)],
        "save": lambda n: quarn.save_jvol(image, os.path.join(out, f"{os.getpid()}.jvol")),
        "resample": lambda n: image.resample([0.5, 0.5, 0.5]),
        "cached load": lambda n: quarn.load_cached(paths[n % 4]),
        "load_multi": lambda n: quarn.load_multi([{"path": p} for p in paths], use_cache=False),
    }
    started = threading.Event()

    def loop():
        n = 0
        while True:
            calls[kind](n)
            n += 1
            started.set()

    threading.Thread(target=loop, daemon=True).start()
    started.wait()
    time.sleep(0.05)
""")

EXIT_RUNS = 20


@pytest.mark.parametrize("kind", ["loader next", "save", "resample", "cached load", "load_multi"])
def test_exit_with_a_daemon_thread_inside_a_call_exits_cleanly(volume_dir, tmp_path, kind):
    runs = [subprocess.Popen([sys.executable, "-c", EXIT_SCRIPT, kind, str(volume_dir), str(tmp_path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(EXIT_RUNS)]
    results = []
    try:
        for child in runs:
            _, err = child.communicate(timeout=120)
            results.append((child.returncode, err))
    finally:
        for child in runs:
            child.kill()
    failures = [(code, err) for code, err in results if code != 0 or err]
    assert failures == [], f"{len(failures)} of {EXIT_RUNS} runs failed; first: {failures[0]}"


# ---- fork() ------------------------------------------------------------------------------------

# Five threads keep the decompression cache, the jvol cache, a FastLoader's workers and buffers, the pool and its
# stand-ins busy (caches of two files over four, so most loads also insert and evict) while the main thread forks. Each
# child repeats those calls under an alarm whose default action kills it, so a child that hangs ends by
# SIGALRM; a wrong result exits 1. The parent prints every child's wait status that is not 0.
FORK_SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    import quarn

    directory, forks = sys.argv[1], int(sys.argv[2])
    paths = [os.path.join(directory, f"v{i}.nii.gz") for i in range(4)]
    jvols = [os.path.join(directory, f"v{i}.jvol") for i in range(4)]
    volumes = [quarn.load(p).to_numpy() for p in paths]
    decoded = [quarn.load_jvol(p).to_numpy() for p in jvols]
    resampled = quarn.load(paths[0]).resample([0.8, 0.8, 0.8]).to_numpy()
    quarn.set_cache_size(2)
    quarn.set_jvol_cache_size(2)

    stop = threading.Event()
    def hammer(kind):
        n = 0
        while not stop.is_set():
            n += 1
            if kind == 0:
                quarn.load_cached(paths[n % 4])
            elif kind == 1:
                quarn.load_jvol_cached(jvols[n % 4])
            elif kind == 2:
                for _ in quarn.FastLoader(paths, [8, 8, 8], workers=2):
                    pass
            elif kind == 3:
                quarn.load(paths[n % 4]).resample([0.8, 0.8, 0.8])
            else:
                quarn.load_multi([{"path": p} for p in paths], use_cache=False)

    threads = [threading.Thread(target=hammer, args=(k,), daemon=True) for k in range(5)]
    for t in threads:
        t.start()
    time.sleep(0.2)

    def child(i):
        signal.alarm(30)
        ok = np.array_equal(quarn.load_cached(paths[i % 4]).to_numpy(), volumes[i % 4])
        ok &= np.array_equal(quarn.load_jvol_cached(jvols[i % 4]).to_numpy(), decoded[i % 4])
        ok &= np.array_equal(quarn.load(paths[0]).resample([0.8, 0.8, 0.8]).to_numpy(), resampled)
        ok &= len([p for p in quarn.FastLoader(paths, [8, 8, 8], workers=2)]) == 4
        loaded = quarn.load_multi([{"path": p} for p in paths], use_cache=False)
        ok &= all(np.array_equal(image.to_numpy(), v) for image, v in zip(loaded, volumes))
        os._exit(0 if ok else 1)

    failed = []
    for i in range(forks):
        pid = os.fork()
        if pid == 0:
            child(i)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            failed.append(status)
    stop.set()
    for t in threads:
        t.join()
    print(forks, failed)
""")


def test_children_forked_while_threads_load_never_hang(volume_dir):
    forks = 150
    result = subprocess.run([sys.executable, "-c", FORK_SCRIPT, str(volume_dir), str(forks)], capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[0] == f"{forks} []"


def test_a_loader_made_before_a_fork_is_refused_in_the_child_and_still_serves_the_parent(volume_dir):
    # The child's thread has the creating thread's ident, but the workers feeding the loader stayed in the
    # parent: waiting there for an item would never end, and releasing it must not wait on them either.
    script = textwrap.dedent("""
        import os, signal, sys
        import quarn

        paths = [os.path.join(sys.argv[1], f"v{i}.nii.gz") for i in range(4)] * 5
        loader = quarn.FastLoader(paths, [8, 8, 8], prefetch=1, workers=2)
        pid = os.fork()
        if pid == 0:
            signal.alarm(30)
            try:
                next(loader)
                print("child: item")
            except RuntimeError as e:
                print("child:", e)
            del loader
            sys.stdout.flush()
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("parent:", status, len(list(loader)))
    """)
    result = subprocess.run([sys.executable, "-c", script, str(volume_dir)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["child: PyFastLoader is unsendable, but sent to another thread",
                                          "parent: 0 20"]


def test_a_child_forked_by_a_signal_handler_inside_a_call_fails_that_call(tmp_path):
    # The handler returns in the child, which so goes on with the parent's load_multi, whose file a stand-in of the
    # parent reads: the child's call must end with an error saying so, and the parent's must still end on Ctrl-C.
    script = textwrap.dedent("""
        import os, signal, sys, threading, time
        import quarn

        fifo = os.path.join(sys.argv[1], "never-written.nii.gz")
        os.mkfifo(fifo)
        parent = os.getpid()
        child_ended = []

        def fork_once(signum, frame):
            pid = os.fork()
            if pid == 0:
                return
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    child_ended.append(f"exit {os.waitstatus_to_exitcode(status)}")
                    break
                time.sleep(0.01)
            else:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                child_ended.append("running after 60 s")
            raise KeyboardInterrupt

        def fork_once_a_stand_in_reads():
            # The first stand-in starts inside the call, and the call lasts: nothing ever writes to the file.
            def stand_in(tid):
                try:
                    with open(f"/proc/self/task/{tid}/comm") as comm:
                        return comm.read().strip() == "quarn-stand-in"
                except FileNotFoundError:  # a thread that ended meanwhile
                    return False
            while not any(stand_in(tid) for tid in os.listdir("/proc/self/task")):
                time.sleep(0.01)
            os.kill(parent, signal.SIGUSR1)

        signal.signal(signal.SIGUSR1, fork_once)
        threading.Thread(target=fork_once_a_stand_in_reads, daemon=True).start()
        try:
            quarn.load_multi([{"path": fifo}])
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "interrupted"
        except OSError as e:
            outcome = f"failed: {e}"
        if os.getpid() != parent:
            print("child:", outcome, flush=True)
            os._exit(0)
        print("parent:", *child_ended, outcome)
    """)
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True,
                            timeout=180)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "child: failed: load_multi: a process forked during a call cannot go on with it: the call's threads stayed "
        "in the parent process",
        "parent: exit 0 interrupted"]
