"""Ctrl-C and the release of a loader under the conditions a real program brings: a sub-interpreter, a fork made by a
thread other than the main one, every real-time signal blocked, handlers of the program's own that do not raise, and
waits that only an interruption ends (a pipe nobody opens, a write to a server that has stopped answering). Each call
goes on through the handlers that do not raise, ends with KeyboardInterrupt within seconds of Ctrl-C, without a crash,
and a save leaves the old file whole and nothing beside it. A server deaf to interruptions holds a call until it
answers, but neither the program's other threads nor more than one signal per waiting thread."""
import contextlib
import errno
import functools
import os
import queue
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types

import numpy as np
import pytest

import quarn
from conftest import nibabel_volume, served

# How long a call may take to end once interrupted (a loader's release once its workers have stopped waiting too).
ENDS_WITHIN = 15

# ---- The child and the conditions it runs under ------------------------------------------------------------------

# The start of every child, run as `python -c SCRIPT ARGS...`. It keeps to two CPUs from before anything starts a
# thread, since the pool sizes itself then, and with a small pool a call's waits land on its stand-ins, and on the
# caller where one is more than a step late. It sets Python's own SIGINT handler itself: a suite started with SIGINT
# ignored (in the background, under nohup) would leave it none, and Ctrl-C would do nothing. `body`, which the
# condition runs, names the process that makes the call (the one Ctrl-C is sent to), starts a timer whose handler does
# not raise, as a program's own handlers do, makes the call, and says how many times that handler ran.
PRELUDE = """
import os, signal, sys, threading, time
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
import quarn

alarms = 0


def count_alarm(signum, frame):
    global alarms
    alarms += 1


def body():
    print("pid", os.getpid(), flush=True)
    signal.signal(signal.SIGALRM, count_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
    call(*sys.argv[1:])
    signal.setitimer(signal.ITIMER_REAL, 0)
    print("alarms", alarms, flush=True)
"""

# What the program did before its call, each ending in the call (`body()`); none of them starts a thread of quarn's.
CONDITIONS = {
    "plain": "body()",
    # One sub-interpreter is enough: the call is still made on the main interpreter's main thread.
    "a sub-interpreter": """
        try:
            import _interpreters as interpreters  # 3.13
        except ImportError:
            import _xxsubinterpreters as interpreters
        interpreters.create()
        body()
    """,
    # The threads quarn starts inherit the mask, so not one of them can be sent a real-time signal.
    "blocked real-time signals": """
        signal.pthread_sigmask(signal.SIG_BLOCK, range(signal.SIGRTMIN, signal.SIGRTMAX + 1))
        body()
    """,
    # The forked process has the forking thread alone, which Python makes its main thread there. The process that
    # forked ends as the forked one does, a crash included.
    "a fork from another thread": """
        import traceback, warnings
        # Python 3.12 on warns of a fork in a process with threads, which is the condition made here.
        warnings.filterwarnings("ignore", "This process", DeprecationWarning)

        def fork_and_call():
            global forked
            forked = os.fork()
            if forked == 0:
                code = 0
                try:
                    body()
                except BaseException:
                    traceback.print_exc()
                    code = 1
                sys.stdout.flush()
                os._exit(code)

        forker = threading.Thread(target=fork_and_call)
        forker.start()
        forker.join()
        status = os.waitpid(forked, 0)[1]
        if os.WIFSIGNALED(status):
            signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
            os.kill(os.getpid(), os.WTERMSIG(status))
        os._exit(os.WEXITSTATUS(status))
    """,
}


def script(condition, call):
    """The child's script: the prelude, the call (a `call` function taking the child's arguments), the condition."""
    return PRELUDE + textwrap.dedent(call) + textwrap.dedent(CONDITIONS[condition])


class Child:
    """A child running a script in a process group of its own, so that a test that fails ends every process of it (one
    it forked too); its output is read line by line as it comes, its errors go to a file. `prefix`, a command that sets
    up where the interpreter runs, execs it in its own process."""

    def __init__(self, tmp_path, source, *args, prefix=()):
        self.errors = tmp_path / "child_errors"
        with open(self.errors, "w") as errors:
            self.process = subprocess.Popen([*prefix, sys.executable, "-B", "-c", source, *map(str, args)],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors, text=True,
                                            start_new_session=True)
        self.lines = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()
        self.pid = None

    def read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout=ENDS_WITHIN):
        """The next line of output; None where none came within `timeout` seconds, or the output ended."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def tell(self, text):
        with contextlib.suppress(BrokenPipeError):  # a child that ended is reported by what waits on it next
            self.process.stdin.write(text + "\n")
            self.process.stdin.flush()

    def running(self):
        return self.process.poll() is None

    def state(self):
        """For a failed assertion's message: whether the child runs, or how it ended, and its errors."""
        code = self.process.poll()
        with open(self.errors) as errors:
            return f"{'still running' if code is None else f'ended with {code}'}; errors: {errors.read()[-3000:]!r}"

    def finish(self):
        """The count of alarms the child reports last, once it has ended by itself."""
        last = self.line()
        try:
            self.process.wait(timeout=ENDS_WITHIN)
        except subprocess.TimeoutExpired:
            pass
        assert last is not None and last.startswith("alarms "), self.state()
        assert self.process.returncode == 0, self.state()
        with open(self.errors) as errors:
            assert errors.read() == ""
        return int(last.split()[1])


@contextlib.contextmanager
def running(tmp_path, source, *args, before_kill=lambda: None, prefix=()):
    """The child, ended with every process of its group when the test leaves it. `before_kill` lets go what could
    hold it: the kernel waits out a request a FUSE server has taken once it was interrupted, even for SIGKILL."""
    child = Child(tmp_path, source, *args, prefix=prefix)
    try:
        first = child.line(60)
        assert first is not None and first.startswith("pid "), child.state()
        child.pid = int(first.split()[1])
        yield child
    finally:
        before_kill()
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.process.pid, signal.SIGKILL)  # its group: start_new_session made it the leader
        child.process.wait(timeout=60)


def wait_until(child, condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert child.running(), f"the child ended before {what}: {child.state()}"
        assert time.monotonic() < deadline, f"{what} did not happen within {timeout} s: {child.state()}"
        time.sleep(0.02)


def interrupt(child):
    """Ctrl-C, once the handler that does not raise has run in the wait a few times, which the call must go on
    through."""
    time.sleep(0.3)
    assert child.running() and child.lines.empty(), f"the call ended without being interrupted: {child.state()}"
    os.kill(child.pid, signal.SIGINT)


# ---- Calls waiting on pipes --------------------------------------------------------------------------------------

# Named pipes that nobody opens for writing: each open of one for reading waits until a signal ends it.
@pytest.fixture
def pipes(tmp_path):
    paths = [tmp_path / f"scan{i}.nii.gz" for i in range(4)]
    for path in paths:
        os.mkfifo(path)
    return paths


def threads_waiting_on_a_pipe(pid):
    """The threads of the process that wait in open() for the other end of a pipe (none once it has ended)."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return 0
    waiting = 0
    for task in tasks:
        with contextlib.suppress(FileNotFoundError), open(f"/proc/{pid}/task/{task}/wchan") as wchan:
            waiting += wchan.read() == "wait_for_partner"
    return waiting


LOAD_MULTI = """
    def call(*paths):
        try:
            quarn.load_multi([{"path": path} for path in paths])
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
"""

# Interrupted while it waits for an item, the loader is released by the caller with both workers still waiting.
LOADER_RELEASE = """
    def call(*paths):
        loader = quarn.FastLoader(list(paths), [2, 2, 2], workers=2)
        try:
            next(loader)
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        del loader
        print("released", flush=True)
"""

# A handler of the program's own (a checkpoint on SIGUSR1, say) runs while load_multi waits with the lock released, and
# makes a call that keeps the lock: a TrainingDataLoader, which reads its volume's header (on the last pipe) holding it.
# The alarms interrupt that call's wait as they do the outer one's, and the handler's call goes on through them with
# the lock it holds. At Ctrl-C both end.
HANDLER_CALL_IN_LOAD_MULTI = """
    def call(*paths):
        def make_loader(signum, frame):
            print("handler calls", flush=True)
            try:
                quarn.TrainingDataLoader([paths[-1]], [2, 2, 2], 1, [0, 0, 0], False)
                print("handler's call returned", flush=True)
            except KeyboardInterrupt:
                print("handler's call interrupted", flush=True)
                raise

        signal.signal(signal.SIGUSR1, make_loader)
        try:
            quarn.load_multi([{"path": path} for path in paths[:-1]])
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
"""

# Each call on pipes: its script, how many of its threads wait on a pipe before Ctrl-C, the signal the parent sends
# them first (None: none), and what it says after Ctrl-C.
PIPE_CALLS = {
    "load_multi": (LOAD_MULTI, 1, None, ["interrupted"]),
    "FastLoader release": (LOADER_RELEASE, 2, None, ["interrupted", "released"]),
    "a handler's TrainingDataLoader in load_multi": (HANDLER_CALL_IN_LOAD_MULTI, 1, signal.SIGUSR1,
                                                     ["handler's call interrupted", "interrupted"]),
}


@pytest.mark.parametrize("call", PIPE_CALLS)
@pytest.mark.parametrize("condition", CONDITIONS)
def test_ctrl_c_ends_a_call_waiting_on_pipes_and_the_release_of_its_threads(tmp_path, pipes, condition, call):
    source, threads, first, said = PIPE_CALLS[call]
    with running(tmp_path, script(condition, source), *pipes) as child:
        wait_until(child, lambda: threads_waiting_on_a_pipe(child.pid) >= threads,
                   f"{threads} of its threads wait on pipes")
        if first is not None:
            os.kill(child.pid, first)
            assert child.line() == "handler calls", child.state()
        interrupt(child)
        assert [child.line() for _ in said] == said, child.state()
        assert child.finish() > 0


# ---- A call's width ----------------------------------------------------------------------------------------------

def let_go_waiting_pipes(pipes):
    """Opens for writing, and closes, each pipe whose open waits for a writer: that open returns, on an empty file."""
    for path in pipes:
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError as error:
            if error.errno != errno.ENXIO:  # nobody waits on it now
                raise


def test_a_thread_narrowed_to_one_cpu_waits_on_one_pipe_at_a_time(pipes):
    """A call's width is the CPUs its caller may run on: load_multi from a thread narrowed to one CPU has one thread
    waiting in an open at a time, not one per file. Once one waits, the others are given a while to begin where they
    would; then the waiting pipes are let go, whose empty files fail their loads."""
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one CPU: every caller is that narrow")
    failures = []

    def call():
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        try:
            quarn.load_multi([{"path": str(path)} for path in pipes])
        except (OSError, ValueError) as error:
            failures.append(error)

    caller = threading.Thread(target=call)
    caller.start()
    most = 0
    try:
        deadline = time.monotonic() + 60
        while caller.is_alive() and time.monotonic() < deadline:
            waiting = threads_waiting_on_a_pipe(os.getpid())
            if waiting:
                looked_until = time.monotonic() + 0.2
                while time.monotonic() < looked_until:
                    most = max(most, threads_waiting_on_a_pipe(os.getpid()))
                    time.sleep(0.005)
                let_go_waiting_pipes(pipes)
            time.sleep(0.005)
    finally:
        while caller.is_alive():
            let_go_waiting_pipes(pipes)
            caller.join(0.05)
    assert most == 1
    assert len(failures) == 1, failures


# ---- Saves whose writes hang -------------------------------------------------------------------------------------

# Large enough that a save compresses it on the caller and its stand-ins, which write the pieces (the caller too where
# a stand-in is more than a step late).
SAVED_SHAPE = (160, 160, 160)
# Which thread writes when Ctrl-C comes differs from save to save, the caller in some of them only: each child saves
# this many times, interrupted each time (about a second in all where each save ends at once).
ROUNDS = 16
OLD_BYTES = b"the old file, which a save that fails leaves as it was\n"

# Each save: the target's name, and the call.
SAVES = {
    "NiftiImage.save .nii.gz": ("old.nii.gz", "image.save(target)"),
    "save_mgzip": ("old.nii.mgz", "quarn.save_mgzip(image, target)"),
    "save_jvol": ("old.jvol", "quarn.save_jvol(image, target, lossless=True)"),
}

# Saves once each time the parent says so (once it has counted the waits announced so far).
SAVE_ROUNDS = """
    def call(target, rounds):
        image = quarn.NiftiImage(np.random.default_rng(3).random({shape}, dtype=np.float32))
        for _ in range(int(rounds)):
            sys.stdin.readline()
            try:
                {save}
                print("saved", flush=True)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
"""


def announced_waits(log):
    with open(log) as output:
        return sum(line.startswith("waiting: ") for line in output)


def settled_listing(folder):
    """The folder's names once the server has let go of the files a process closed as it ended (libfuse removes the
    hidden name of a file unlinked while open only when the kernel releases it, after the close)."""
    deadline = time.monotonic() + 5
    while any(name.startswith(".fuse_hidden") for name in os.listdir(folder)) and time.monotonic() < deadline:
        time.sleep(0.05)
    return sorted(os.listdir(folder))


@pytest.mark.parametrize("save", SAVES)
@pytest.mark.parametrize("condition", CONDITIONS)
def test_ctrl_c_ends_every_save_whose_write_hangs_and_leaves_the_old_file(tmp_path, condition, save):
    name, call = SAVES[save]
    source = SAVE_ROUNDS.format(shape=SAVED_SHAPE, save=call)
    with served(tmp_path, False, "hung_writes") as (mountpoint, backing):
        with open(os.path.join(backing, name), "wb") as old:
            old.write(OLD_BYTES)
        log = os.path.join(os.path.realpath(tmp_path), "server.log")
        with running(tmp_path, script(condition, source), os.path.join(mountpoint, name), ROUNDS) as child:
            for save_round in range(ROUNDS):
                waits = announced_waits(log)
                child.tell("save")
                wait_until(child, lambda: announced_waits(log) > waits, f"the write of save {save_round + 1} waits")
                os.kill(child.pid, signal.SIGINT)
                assert child.line() == "interrupted", f"save {save_round + 1} of {ROUNDS}: {child.state()}"
            assert child.finish() > 0
        assert settled_listing(backing) == [name]
        with open(os.path.join(backing, name), "rb") as old:
            assert old.read() == OLD_BYTES


# ---- Saves to a local disk interrupted at any moment -------------------------------------------------------------

# How the child signals itself at a moment the parent names: Ctrl-C sent to its main thread by another thread, or a
# process-directed SIGALRM (which any thread that leaves it unblocked may take, one of the pool's TBB workers included;
# the stand-ins block it). `arm(moment)` sends it then, once; its handler raises KeyboardInterrupt while armed, so that
# a signal that comes after the call returned (or none comes) leaves the next lines alone. With Ctrl-C, the periodic
# alarm of `body`, whose handler does not raise, goes on: the calls go on through it.
SIGNALS_AT_A_MOMENT = """
    class Timed:
        armed = False
        timer = None

        def __init__(self, kind):
            self.kind = kind
            if kind == "alarm":
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, self.raise_once)
            else:
                signal.signal(signal.SIGINT, self.raise_once)

        def raise_once(self, signum, frame):
            if self.armed:
                self.armed = False
                raise KeyboardInterrupt

        def arm(self, moment):
            self.armed = True
            if self.kind == "alarm":
                signal.setitimer(signal.ITIMER_REAL, moment)
            else:
                main = threading.main_thread().ident
                self.timer = threading.Timer(moment, signal.pthread_kill, (main, signal.SIGINT))
                self.timer.start()

        def disarm(self):
            self.armed = False
            if self.kind == "alarm":
                signal.setitimer(signal.ITIMER_REAL, 0)
            else:
                self.timer.cancel()
                self.timer.join()
"""

SIGNAL_KINDS = {"Ctrl-C to the main thread": "sigint", "a raising process-directed SIGALRM": "alarm"}

# Saves over the old file each time the parent names a moment, after three saves whose time it reports (the least, pool
# and buffers warm), with the signal due at that moment of the save; says whether the save returned.
SAVES_AT_ANY_MOMENT = """
    def call(target, kind):
        timed = Timed(kind)
        image = quarn.NiftiImage(np.random.default_rng(3).random({shape}, dtype=np.float32))
        durations = []
        for _ in range(3):
            started = time.monotonic()
            {save}
            durations.append(time.monotonic() - started)
        print("one save takes", min(durations), flush=True)
        for line in sys.stdin:
            said = "interrupted"
            try:
                timed.arm(float(line))
                {save}
                said = "saved"
                timed.armed = False
            except KeyboardInterrupt:
                pass
            timed.disarm()
            print(said, flush=True)
"""

# Each writer: the target's name, the save, how the parent loads the file, the volume's shape, and how many rounds.
# The moment that counts is a save's end, while its last pieces are still being compressed or written: a short span of
# a .nii.gz save (128 KiB pieces), a longer one of an Mgzip or jvol save (1 MiB pieces). The Mgzip volume is one whose
# save lasts well beyond the 50 ms between a writer's checks for signals. A few seconds each.
WRITERS = {
    ".nii.gz": ("old.nii.gz", "image.save(target)", quarn.load, SAVED_SHAPE, 40),
    "Mgzip": ("old.nii.mgz", "quarn.save_mgzip(image, target)", quarn.load_mgzip, (256, 256, 256), 16),
    "jvol lossless": ("old.jvol", "quarn.save_jvol(image, target, lossless=True)", quarn.load_jvol, SAVED_SHAPE, 16),
    "jvol lossy": ("old.jvol", "quarn.save_jvol(image, target, lossless=False)", quarn.load_jvol, SAVED_SHAPE, 16),
}


@pytest.mark.parametrize("kind", SIGNAL_KINDS)
@pytest.mark.parametrize("writer", WRITERS)
def test_a_signal_at_any_moment_of_a_local_save_leaves_the_old_file_or_the_whole_new_one(tmp_path, writer, kind):
    """Tens of saves over an old file on two CPUs, each with a raising signal at a random moment of its
    run: the target holds the old bytes or the bytes of an uninterrupted save, a save that raised left the old bytes,
    and nothing else lies beside it."""
    name, save, load, shape, rounds = WRITERS[writer]
    folder = tmp_path / "saves"  # the child's errors go beside it
    folder.mkdir()
    target = folder / name
    moments = random.Random(f"{writer} {kind}")  # the same moments each run, so that a failure comes again
    source = SIGNALS_AT_A_MOMENT + SAVES_AT_ANY_MOMENT.format(shape=shape, save=save)
    outcomes = []
    with running(tmp_path, script("plain", source), target, SIGNAL_KINDS[kind]) as child:
        took = child.line(60)
        assert took is not None and took.startswith("one save takes "), child.state()
        duration = float(took.split()[-1])
        whole = target.read_bytes()
        assert tuple(load(str(target)).shape) == shape

        def save_round(moment, which):
            target.write_bytes(OLD_BYTES)
            child.tell(repr(moment))
            outcome = child.line()
            when = f"{which}, the signal {moment:.4f} s into a save of {duration:.4f} s"
            assert outcome in ("saved", "interrupted"), f"{when}: {child.state()}"
            assert sorted(os.listdir(folder)) == [name], f"{when}, {outcome}"
            # A save that returned put its file in place; one that raised left the old file, unless the signal came
            # once the new file was in place, when Python runs the handler as the call returns.
            held = target.read_bytes()
            assert held in (whole, OLD_BYTES), f"{when}, {outcome}: {len(held)} bytes, neither old nor new file"
            assert outcome == "interrupted" or held == whole, f"{when}: the save returned, the old file stayed"
            outcomes.append(outcome)

        for number in range(rounds):
            save_round(moments.uniform(0, duration * 1.1), f"round {number + 1} of {rounds}")
        # The moments are drawn against the fastest warm-up save: on a machine grown less busy since, or with the
        # timer's thread late, every signal may have come after its save; a few more rounds have it due at once.
        for number in range(3):
            if "interrupted" in outcomes:
                break
            save_round(1e-4, f"early round {number + 1} of 3")
        child.process.stdin.close()
        child.finish()
    assert "interrupted" in outcomes, "no save was still running at its signal"


# ---- Saves whose last sync waits ----------------------------------------------------------------------------------

SAVE_ONCE = """
    def call(target):
        image = quarn.NiftiImage(np.arange(512, dtype=np.float32).reshape(8, 8, 8))
        try:
            {save}
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
"""


SAVES_AND_NII = {**SAVES, "NiftiImage.save .nii": ("old.nii", "image.save(target)")}


@pytest.mark.parametrize("save", SAVES_AND_NII)
def test_ctrl_c_ends_a_save_whose_last_sync_waits_with_the_new_file_in_place(tmp_path, monkeypatch, preload_library,
                                                                            save):
    """Once the new file has taken the target's name, the save's sync of the folder may still wait on the server
    (hanging_folder_sync.c): Ctrl-C ends that wait (the program's alarms do not), and the call raises with the new file
    in place."""
    name, call = SAVES_AND_NII[save]
    folder = tmp_path / "saves"
    folder.mkdir()
    target = folder / name
    target.write_bytes(OLD_BYTES)
    monkeypatch.setenv("LD_PRELOAD", preload_library("hanging_folder_sync"))
    with running(tmp_path, script("plain", SAVE_ONCE.format(save=call)), target) as child:
        assert child.line(60) == "folder sync waits", child.state()
        interrupt(child)
        assert child.line() == "interrupted", child.state()
        assert child.finish() > 0
    assert sorted(os.listdir(folder)) == [name]
    loaded = {".nii.gz": quarn.load, ".nii": quarn.load, ".mgz": quarn.load_mgzip, "jvol": quarn.load_jvol}
    load = next(function for suffix, function in loaded.items() if name.endswith(suffix))
    np.testing.assert_array_equal(load(str(target)).to_numpy(), np.arange(512, dtype=np.float32).reshape(8, 8, 8))


# ---- Signals at the start of a call over pipes --------------------------------------------------------------------

# Calls over named pipes, each with the signal due a moment after it starts (between 10 us and 1.5 ms, while the pool
# may still be starting): the open of every pipe waits until the signal ends the call, so each must raise. The child
# keeps to `cpus` of its two CPUs from before its first call, when the pool sizes itself.
CALLS_AT_THEIR_START = """
    import random


    def call(kind, name, rounds, seed, cpus, *paths):
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:int(cpus)])
        timed = Timed(kind)
        moments = random.Random(seed)
        for _ in range(int(rounds)):
            said = "returned"
            try:
                timed.arm(moments.uniform(0.00001, 0.0015))
                if name == "load_multi":
                    quarn.load_multi([{{"path": path}} for path in paths])
                else:
                    quarn.load_image_label_pair(paths[0], paths[1])
                timed.armed = False
            except KeyboardInterrupt:
                said = "interrupted"
            timed.disarm()
            print(said, flush=True)
"""

START_CALLS = ["load_multi", "load_image_label_pair"]


@pytest.mark.parametrize("cpus", [2, 1])
@pytest.mark.parametrize("kind", SIGNAL_KINDS)
@pytest.mark.parametrize("name", START_CALLS)
def test_a_signal_as_a_call_over_pipes_starts_ends_it(tmp_path, pipes, name, kind, cpus):
    """A signal that lands in a call's first milliseconds is never lost while the call waits: the first call of a fresh
    process (several of them), then many calls in one process, each end with KeyboardInterrupt. On one CPU too, where
    the calling thread still opens no file."""
    source = SIGNALS_AT_A_MOMENT + CALLS_AT_THEIR_START.format()
    runs = [(1, f"fresh {i}") for i in range(6)] + [(30, "many")]
    for rounds, seed in runs:
        with running(tmp_path, script("plain", source), SIGNAL_KINDS[kind], name, rounds, seed, cpus,
                     *pipes) as child:
            for call_round in range(rounds):
                said = child.line()
                assert said == "interrupted", f"{seed}, call {call_round + 1}: {said!r}: {child.state()}"
            child.finish()


# ---- A server deaf to interruptions ------------------------------------------------------------------------------

VOLUME = np.arange(6 * 5 * 4, dtype=np.float32).reshape(6, 5, 4)


@pytest.fixture
def deaf_mount(tmp_path):
    """A FUSE mount of four small volumes whose opens wait, deaf to every interruption, until the test lets the server
    answer: the paths on it, the server's log (each wait announced) and `answer()`."""
    tmp = os.path.realpath(tmp_path)
    with served(tmp_path, False, "deaf_opens") as (mountpoint, backing):
        names = [f"scan{i}.nii.gz" for i in range(4)]
        for name in names:
            nibabel_volume(os.path.join(backing, name), VOLUME, np.eye(4))

        def answer():
            open(os.path.join(tmp, "answer"), "w").close()

        try:
            yield types.SimpleNamespace(paths=[os.path.join(mountpoint, name) for name in names],
                                        log=os.path.join(tmp, "server.log"), answer=answer)
        finally:
            answer()  # a server left waiting would hold its mount for two minutes


def queued_signals(pid):
    """The signals queued to the processes of the process's user in its user namespace (SigQ's first number in
    /proc/PID/status; what RLIMIT_SIGPENDING bounds): the least of a few looks, so that one in flight for an instant (an
    alarm's) is not counted."""
    counts = []
    for _ in range(5):
        with open(f"/proc/{pid}/status") as status:
            counts.append(next(int(line.split()[1].split("/")[0]) for line in status if line.startswith("SigQ:")))
        time.sleep(0.02)
    return min(counts)


@functools.cache
def own_user_namespace():
    """A command prefix that runs a process in a user namespace of its own, and None; or an empty one, and why none can
    be made here. The kernel counts queued signals per user and user namespace, so the SigQ of a process alone in its
    namespace counts its own signals, not those of every process of the user (another suite's children among them).
    The namespace's root is the caller, whose FUSE mounts and files the process reaches as before."""
    prefix = ["unshare", "--user", "--map-root-user"]
    try:
        made = subprocess.run([*prefix, sys.executable, "-c", ""], capture_output=True, text=True)
    except OSError as error:
        return (), f"unshare cannot run: {error}"
    if made.returncode != 0:
        return (), f"unshare fails: {made.stderr.strip()}"
    return prefix, None


# Another thread of the program ticks (a byte a tick to a file) while the main thread releases the loader, whose two
# workers wait in open().
DEAF_RELEASE = """
    def call(ticks, *paths):
        loader = quarn.FastLoader(list(paths), [2, 2, 2], workers=2)

        def tick(out=os.open(ticks, os.O_WRONLY | os.O_CREAT | os.O_APPEND)):
            while True:
                os.write(out, b".")
                time.sleep(0.01)

        threading.Thread(target=tick, daemon=True).start()
        sys.stdin.readline()
        print("releasing", flush=True)
        del loader
        print("released", flush=True)
"""


def test_a_release_held_by_a_deaf_server_lets_other_threads_run_queues_a_signal_per_worker_and_ends_once_it_answers(
        tmp_path, deaf_mount):
    ticks = tmp_path / "ticks"
    prefix, no_namespace = own_user_namespace()
    with running(tmp_path, script("plain", DEAF_RELEASE), ticks, *deaf_mount.paths,
                 before_kill=deaf_mount.answer, prefix=prefix) as child:
        wait_until(child, lambda: announced_waits(deaf_mount.log) >= 2, "both workers wait to open")
        queued = queued_signals(child.pid)
        child.tell("release")
        assert child.line() == "releasing", child.state()
        time.sleep(0.5)
        ticked = ticks.stat().st_size
        # Long enough for a release that signalled its workers at each of its 50 ms steps to queue tens of signals.
        time.sleep(2)
        # The release cannot end before the server answers, so the ticker has all the time it needs to tick.
        wait_until(child, lambda: ticks.stat().st_size - ticked >= 50, "50 ticks during the release")
        during = {"ticks": ticks.stat().st_size - ticked, "signals queued": queued_signals(child.pid) - queued}
        assert child.running() and child.lines.empty(), f"the release ended before the server answered: {child.state()}"
        # Each worker is sent at most one signal while it waits.
        assert no_namespace or during["signals queued"] <= 2, during
        deaf_mount.answer()
        assert child.line() == "released", child.state()
        child.finish()
    if no_namespace:
        pytest.skip(f"all but the count of queued signals checked: a child outside a user namespace of its own would "
                    f"count every process of the user's ({no_namespace})")


def test_ctrl_c_in_a_call_held_by_a_deaf_server_raises_keyboard_interrupt_once_it_answers(tmp_path, deaf_mount):
    with running(tmp_path, script("plain", LOAD_MULTI), *deaf_mount.paths, before_kill=deaf_mount.answer) as child:
        wait_until(child, lambda: announced_waits(deaf_mount.log) >= 1, "an open waits")
        interrupt(child)
        assert child.line(2) is None and child.running(), f"the call ended while its open waited: {child.state()}"
        deaf_mount.answer()
        assert child.line() == "interrupted", child.state()
        assert child.finish() > 0
