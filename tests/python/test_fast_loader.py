"""test_fast_loader.py - FastLoader: one item per volume against NumPy slices of nibabel-written files, seeded origins
against an independent ChaCha12, failures as items, Mgzip volumes, and its threads (release, exit, Ctrl-C)."""
import gzip
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import quarn
from conftest import nibabel_volume, patch_origin
from test_mgzip import members_of, mgzip_file

# A volume's world axes are scaled and shifted, so a patch's affine tells its origin.
SPACING = np.array([2.0, 3.0, 4.0])
TRANSLATION = np.array([-10.0, 5.0, 7.0])
AFFINE = np.diag([*SPACING, 1.0])
AFFINE[:3, 3] = TRANSLATION
MASK64 = (1 << 64) - 1


# ---- An independent model of the loader's draws ------------------------------------------------

def pcg32_key(seed):
    key, state = [], seed
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & MASK64
        xorshifted = ((((state >> 18) ^ state) >> 27) & 0xFFFFFFFF)
        rot = state >> 59
        key.append(((xorshifted >> rot) | (xorshifted << (32 - rot))) & 0xFFFFFFFF)
    return key


class ChaCha12:
    """ChaCha with 12 rounds, 64-bit counter from 0, stream 0, read as 32-bit words."""

    def __init__(self, seed):
        self.key, self.counter, self.words = pcg32_key(seed), 0, []

    def _block(self):
        def rotl(v, n):
            return ((v << n) | (v >> (32 - n))) & 0xFFFFFFFF

        def quarter(s, a, b, c, d):
            s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
            s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
            s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
            s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)

        start = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *self.key,
                 self.counter & 0xFFFFFFFF, self.counter >> 32, 0, 0]
        s = list(start)
        for _ in range(6):
            for q in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                      (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
                quarter(s, *q)
        self.counter += 1
        self.words += [(x + y) & 0xFFFFFFFF for x, y in zip(s, start)]

    def u32(self):
        if not self.words:
            self._block()
        return self.words.pop(0)

    def u64(self):
        low = self.u32()
        return low | (self.u32() << 32)

    def below(self, r, bits):
        """Uniform in [0, r) by widening multiplication with rejection, `bits`-bit draws."""
        mask = (1 << bits) - 1
        zone = ((r << (bits - r.bit_length())) - 1) & mask
        while True:
            product = (self.u32() if bits == 32 else self.u64()) * r
            if product & mask <= zone:
                return product >> bits


def expected_origin(seed, index, dims, patch):
    rng = ChaCha12((seed + index * 0x9E3779B97F4A7C15) & MASK64)
    return tuple(rng.below(max(d - p, 0) + 1, 64) for d, p in zip(dims, patch))


def expected_order(seed, n):
    rng, order = ChaCha12(seed), list(range(n))
    for i in range(n - 1, 0, -1):
        j = rng.below(i + 1, 32)
        order[i], order[j] = order[j], order[i]
    return order


# ---- Fixtures ----------------------------------------------------------------------------------

def write_volume(path, values):
    return nibabel_volume(path, values, AFFINE)


@pytest.fixture
def volumes(tmp_path):
    """Twelve int16 .nii.gz volumes of a few shapes, each filled with its own values, and their arrays."""
    rng = np.random.default_rng(7)
    shapes = [(20, 17, 11), (16, 16, 16), (9, 30, 12)]
    arrays = [rng.integers(-3000, 3000, size=shapes[i % 3], dtype=np.int16) for i in range(12)]
    paths = [write_volume(tmp_path / f"v{i}.nii.gz", a) for i, a in enumerate(arrays)]
    return paths, arrays


def origin_of(patch):
    return patch_origin(patch, AFFINE)


def drain(loader):
    """(patches, error texts) in arrival order; a failed system call's text without Python's "[Errno N]" and file."""
    patches, errors = [], []
    while True:
        try:
            patches.append(next(loader))
        except StopIteration:
            return patches, errors
        except OSError as e:
            errors.append(e.strerror if e.errno is not None else str(e))


def identify(patch, arrays, shape):
    """The index of the array the patch was cut from, checking its voxels against a NumPy slice."""
    o = origin_of(patch)
    for i, a in enumerate(arrays):
        if all(o[k] + shape[k] <= a.shape[k] for k in range(3)):
            ref = a[o[0]:o[0] + shape[0], o[1]:o[1] + shape[1], o[2]:o[2] + shape[2]]
            if np.array_equal(patch.to_numpy_native(), ref):
                return i, o
    raise AssertionError(f"patch at {o} matches no volume")


# ---- One item per volume -----------------------------------------------------------------------

@pytest.mark.parametrize("workers, prefetch, shuffle", [
    (1, 16, False), (2, 0, True), (8, 1, True), (5, 3, False),
    (2, 2 ** 64 - 1, True),  # a capacity no memory could hold up front: room follows the items
])
def test_every_volume_yields_one_patch_equal_to_its_numpy_slice(volumes, workers, prefetch, shuffle):
    paths, arrays = volumes
    shape = [8, 9, 7]
    loader = quarn.FastLoader(paths, shape, prefetch=prefetch, workers=workers, shuffle=shuffle, seed=11)
    assert len(loader) == len(paths)
    patches, errors = drain(loader)
    assert errors == []
    seen = [identify(p, arrays, shape) for p in patches]
    assert sorted(i for i, _ in seen) == list(range(len(paths)))
    for p in patches:
        assert p.shape == shape and p.dtype == "i16"
        np.testing.assert_allclose(np.array(p.affine)[:3, :3], AFFINE[:3, :3])
    if workers == 1 and not shuffle:
        assert [i for i, _ in seen] == list(range(len(paths)))
    assert len(loader) == len(paths)
    with pytest.raises(StopIteration):
        next(loader)
    with pytest.raises(RuntimeError, match="^FastLoader is one-shot and already exhausted; create a new "
                                           "FastLoader for another epoch$"):
        iter(loader)


def test_a_seed_fixes_each_volumes_origin_and_the_order_whatever_the_workers(volumes):
    paths, arrays = volumes
    shape = [5, 5, 5]
    seed = 2024
    runs = {}
    for workers in (1, 2, 8):
        patches, _ = drain(quarn.FastLoader(paths, shape, workers=workers, seed=seed, prefetch=2))
        runs[workers] = [identify(p, arrays, shape) for p in patches]
    # One worker takes the volumes in the shuffled order; more workers deliver the same patches in any order.
    assert [i for i, _ in runs[1]] == expected_order(seed, len(paths))
    assert sorted(runs[2]) == sorted(runs[1]) == sorted(runs[8])
    for i, origin in runs[1]:
        assert origin == expected_origin(seed, i, arrays[i].shape, shape)
    # The shuffle does not change a volume's patch.
    unshuffled, _ = drain(quarn.FastLoader(paths, shape, workers=1, seed=seed, shuffle=False))
    assert sorted(identify(p, arrays, shape) for p in unshuffled) == sorted(runs[1])


def test_without_a_seed_every_volume_still_arrives_once(volumes):
    paths, arrays = volumes
    patches, errors = drain(quarn.FastLoader(paths, [4, 4, 4], workers=3))
    assert errors == [] and sorted(identify(p, arrays, [4, 4, 4])[0] for p in patches) == list(range(len(paths)))


@pytest.mark.parametrize("dims, patch, allowed", [
    ((6, 6, 6), (6, 6, 6), [(0, 0, 0)]),                    # as large as the volume: origin 0
    ((7, 6, 6), (6, 6, 6), [(0, 0, 0), (1, 0, 0)]),         # one voxel smaller: 0 or 1
])
def test_origin_range_at_the_volume_size(tmp_path, dims, patch, allowed):
    values = np.arange(np.prod(dims), dtype=np.int16).reshape(dims)
    paths = [write_volume(tmp_path / f"v{i}.nii.gz", values) for i in range(16)]
    patches, errors = drain(quarn.FastLoader(paths, list(patch), workers=4))
    assert errors == []
    assert {origin_of(p) for p in patches} <= set(allowed)


# ---- Failed volumes ----------------------------------------------------------------------------

def corrupt_volumes(tmp_path):
    """(path, expected error text start) for volumes that must fail while their neighbours load."""
    good = np.zeros((8, 8, 8), dtype=np.int16)
    plain = write_volume(tmp_path / "plain.nii", good)
    gz = gzip.compress(open(plain, "rb").read())
    (tmp_path / "truncated.nii.gz").write_bytes(gz[: len(gz) // 2])
    (tmp_path / "bad_crc.nii.gz").write_bytes(gz[:-8] + bytes([gz[-8] ^ 1]) + gz[-7:])
    return [
        (plain, "decompression failed: "),                                   # not gzip
        (str(tmp_path / "missing.nii.gz"), "I/O error: No such file or directory"),
        (str(tmp_path / "truncated.nii.gz"), "decompression failed: "),
        (str(tmp_path / "bad_crc.nii.gz"), "decompression failed: "),
        (write_volume(tmp_path / "flat.nii.gz", np.zeros((8, 8), np.int16)),
         "invalid dimensions: Volume must have at least 3 dimensions"),
        (write_volume(tmp_path / "small.nii.gz", np.zeros((8, 3, 8), np.int16)),
         "invalid dimensions: Crop region exceeds dimension 1: 0 + 4 > 3"),
    ]


@pytest.mark.parametrize("workers", [1, 3])
def test_a_failed_volume_gives_its_error_item_and_the_others_still_arrive(tmp_path, volumes, workers):
    paths, arrays = volumes
    bad = corrupt_volumes(tmp_path)
    loader = quarn.FastLoader(paths[:4] + [p for p, _ in bad] + paths[4:], [4, 4, 4], workers=workers, seed=5)
    patches, errors = drain(loader)
    assert sorted(identify(p, arrays, [4, 4, 4])[0] for p in patches) == list(range(len(paths)))
    assert len(errors) == len(bad)
    for _, start in bad:
        assert sum(e.startswith(start) for e in errors) >= 1, (start, errors)


# A volume the machine has no memory for is a MemoryError naming it (an allocation has no errno nor file of its own);
# the volumes around it still arrive.
def test_a_volume_too_large_to_hold_is_a_memory_error_that_names_it(volumes, volume_beyond_memory):
    paths, arrays = volumes
    big, _ = volume_beyond_memory
    loader = quarn.FastLoader([paths[0], big, paths[1]], [4, 4, 4], workers=1)
    patches, failures = [], []
    for _ in range(3):
        try:
            patches.append(next(loader))
        except MemoryError as e:
            failures.append(str(e))
    assert failures == [f"memory allocation failed: loading {big}: cannot allocate {os.path.getsize(big)} bytes"]
    assert sorted(identify(p, arrays, [4, 4, 4])[0] for p in patches) == [0, 1]


def test_a_four_dimensional_volume_gives_a_patch_of_its_first_volume(tmp_path):
    values = np.random.default_rng(3).integers(0, 100, size=(10, 9, 8, 3), dtype=np.int16)
    path = write_volume(tmp_path / "t.nii.gz", values)
    (patch,), errors = drain(quarn.FastLoader([path], [4, 4, 4], seed=1))
    assert errors == [] and patch.shape == [4, 4, 4]
    o = origin_of(patch)
    np.testing.assert_array_equal(patch.to_numpy_native(), values[o[0]:o[0] + 4, o[1]:o[1] + 4, o[2]:o[2] + 4, 0])


# ---- Mgzip volumes -----------------------------------------------------------------------------

def test_mgzip_volumes_load_with_mgzip_threads_and_as_gzip_without(tmp_path, volumes):
    paths, arrays = volumes
    mgz = []
    for i, a in enumerate(arrays[:4]):
        nii = write_volume(tmp_path / f"m{i}.nii", a)
        mgz.append(str(tmp_path / f"m{i}.nii.mgz"))
        open(mgz[-1], "wb").write(mgzip_file(open(nii, "rb").read(), 4096))
    for threads in (0, 2):  # an Mgzip file is also multi-member gzip
        patches, errors = drain(quarn.FastLoader(mgz, [5, 5, 5], mgzip_threads=threads, seed=9))
        assert errors == [] and sorted(identify(p, arrays, [5, 5, 5])[0] for p in patches) == [0, 1, 2, 3]
    # A single-member .nii.gz is not Mgzip.
    _, errors = drain(quarn.FastLoader(paths[:1], [5, 5, 5], mgzip_threads=2))
    assert errors == ["decompression failed: mgzip decompression failed: Invalid block header: Extra field flag not set"]


def test_mgzip_reads_stop_after_the_first_volume_but_check_every_members_size(tmp_path):
    values = np.random.default_rng(4).integers(0, 1000, size=(32, 32, 32, 6), dtype=np.int16)
    nii = open(write_volume(tmp_path / "t.nii", values), "rb").read()
    good = mgzip_file(nii, 16384)
    last = members_of(good)[-1][0]
    # The last member (a later time point) is damaged: a loader that inflated it would fail.
    damaged = good[:-8] + struct.pack("<I", struct.unpack("<I", good[-8:-4])[0] ^ 1) + good[-4:]
    (tmp_path / "damaged.nii.mgz").write_bytes(damaged)
    with pytest.raises(ValueError, match="Invalid checksum"):
        quarn.load_mgzip(str(tmp_path / "damaged.nii.mgz"))
    (patch,), errors = drain(quarn.FastLoader([str(tmp_path / "damaged.nii.mgz")], [8, 8, 8], mgzip_threads=2))
    assert errors == []
    o = origin_of(patch)
    np.testing.assert_array_equal(patch.to_numpy_native(), values[o[0]:o[0] + 8, o[1]:o[1] + 8, o[2]:o[2] + 8, 0])
    # A member that claims more bytes than the file holds is refused, wherever it lies.
    (tmp_path / "short.nii.mgz").write_bytes(good[: last + 100])
    _, errors = drain(quarn.FastLoader([str(tmp_path / "short.nii.mgz")], [8, 8, 8], mgzip_threads=2))
    assert len(errors) == 1 and errors[0].startswith("decompression failed: mgzip decompression failed: truncated member")


# ---- Arguments ---------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    (([], [4, 4, 4]), {}, ValueError, "Failed to create FastLoader: invalid dimensions: No files provided"),
    (([], [0, 4, 4]), {}, ValueError, "Failed to create FastLoader: invalid dimensions: No files provided"),
    ((["a.nii.gz"], [4, 0, 4]), {}, ValueError,
     "Failed to create FastLoader: invalid dimensions: Patch shape cannot have zero dimensions"),
    (("a.nii.gz", [4, 4, 4]), {}, TypeError, "argument 'volumes': "),
    ((["a.nii.gz"], [4, 4]), {}, ValueError, "expected a sequence of length 3 (got 2)"),
    ((["a.nii.gz"], [4, 4, 4, 4]), {}, ValueError, "expected a sequence of length 3 (got 4)"),
    ((["a.nii.gz"], [4, 4, 4]), {"prefetch": -1}, OverflowError, ""),
    ((["a.nii.gz"], [4, 4, 4]), {"seed": 2 ** 64}, OverflowError, ""),
    ((["a.nii.gz"], [4, 4, 4]), {"shuffle": 1}, TypeError, "argument 'shuffle': "),
    ((["a.nii.gz"], [4, 4, 4]), {"workers": 10 ** 6}, ValueError,
     "Failed to create FastLoader: configuration error: workers = 1000000 is above the limit of"),
    ((["a.nii.gz"], [4, 4, 4]), {"mgzip_threads": 10 ** 6}, ValueError,
     "Failed to create FastLoader: configuration error: mgzip_threads = 1000000 is above the limit of"),
])
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        quarn.FastLoader(*args, **kwargs)
    assert str(info.value).startswith(message)


def test_missing_paths_fail_at_iteration_not_construction(tmp_path):
    loader = quarn.FastLoader([str(tmp_path / "nope.nii.gz")], [2, 2, 2], seed=3)
    with pytest.raises(FileNotFoundError, match=r"^\[Errno 2\] I/O error: No such file or directory") as e:
        next(loader)
    assert e.value.filename == str(tmp_path / "nope.nii.gz")
    with pytest.raises(StopIteration):
        next(loader)


def test_without_workers_iteration_ends_at_once():
    loader = quarn.FastLoader(["a.nii.gz", "b.nii.gz"], [2, 2, 2], workers=0)
    assert len(loader) == 2 and loader.patch_shape == [2, 2, 2]
    assert list(loader) == []
    with pytest.raises(RuntimeError, match="one-shot"):
        iter(loader)


def test_an_early_break_leaves_the_rest_for_the_next_loop(volumes):
    paths, _ = volumes
    loader = quarn.FastLoader(paths, [3, 3, 3], prefetch=1, workers=2)
    first = []
    for patch in loader:
        first.append(patch)
        if len(first) == 5:
            break
    assert len(first) + len(list(loader)) == len(paths)


def test_use_from_another_thread_is_refused(volumes):
    paths, _ = volumes
    loader = quarn.FastLoader(paths, [3, 3, 3])
    caught = []

    def use():
        for call in (lambda: next(loader), lambda: len(loader), lambda: loader.patch_shape, lambda: iter(loader)):
            try:
                call()
            except RuntimeError as e:
                caught.append(str(e))

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert caught == ["PyFastLoader is unsendable, but sent to another thread"] * 4
    assert len(list(loader)) == len(paths)


# ---- Threads: release, interpreter exit, Ctrl-C, thread start failure --------------------------

def run_script(script, tmp_path, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), str(tmp_path)], capture_output=True,
                          text=True, timeout=120, **kwargs)


THREAD_SCRIPT_PRELUDE = """
    import os, sys, threading, time
    import numpy as np, nibabel as nib, quarn

    def threads():
        return len(os.listdir("/proc/self/task"))

    def threads_once_settled(expected):
        # A thread whose join() has returned can stay listed for a moment while it exits; a worker that was
        # never joined stays listed for good.
        deadline = time.monotonic() + 5
        while threads() != expected and time.monotonic() < deadline:
            time.sleep(0.01)
        return threads()

    d = sys.argv[1]
    paths = []
    for i in range(40):
        p = os.path.join(d, f"v{i}.nii.gz")
        nib.save(nib.Nifti1Image(np.full((12, 12, 12), i, np.int16), np.eye(4)), p)
        paths.append(p)
"""


def test_release_on_another_thread_mid_iteration_joins_every_worker(tmp_path):
    result = run_script(THREAD_SCRIPT_PRELUDE + """
    before = threads()
    box = [quarn.FastLoader(paths, [4, 4, 4], prefetch=1, workers=6)]
    next(box[0])
    during = threads()
    releaser = threading.Thread(target=box.clear)
    releaser.start()
    releaser.join()
    print(before, during, threads_once_settled(before))
    """, tmp_path)
    assert result.returncode == 0, result.stderr
    before, during, after = map(int, result.stdout.split())
    assert during >= before + 6
    assert after == before


def test_interpreter_exit_mid_iteration_joins_every_worker(tmp_path):
    # The owner is a __main__ global: the interpreter's teardown releases it, and its __del__ releases the
    # loader, then counts the threads that are left.
    result = run_script(THREAD_SCRIPT_PRELUDE + """
    class Owner:
        def __init__(self, baseline):
            self.baseline = baseline
            self.loader = quarn.FastLoader(paths, [4, 4, 4], prefetch=1, workers=6)
            next(self.loader)

        def __del__(self, write=os.write, listdir=os.listdir, monotonic=time.monotonic, sleep=time.sleep):
            del self.loader
            # A joined worker can stay listed a moment while it exits. The globals, threads_once_settled among
            # them, may be torn down by now, hence the bound names.
            deadline = monotonic() + 5
            while len(listdir('/proc/self/task')) != self.baseline and monotonic() < deadline:
                sleep(0.01)
            write(1, f"{self.baseline} {len(listdir('/proc/self/task'))}\\n".encode())

    owner = Owner(threads())
    """, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    baseline, at_exit = map(int, result.stdout.split())
    assert at_exit == baseline


def test_ctrl_c_while_waiting_on_the_channel_raises_keyboard_interrupt_and_the_release_ends_the_workers_wait(tmp_path):
    # A FIFO blocks the worker in open() until a writer comes, so the consumer waits on an empty channel. Nobody
    # writes: releasing the loader must end the worker's wait itself. The child sets Python's own SIGINT handler: a
    # suite started with SIGINT ignored (in the background, under nohup) would leave it none.
    fifo = tmp_path / "volume.nii.gz"
    os.mkfifo(fifo)
    script = textwrap.dedent("""
        import signal, sys, quarn
        signal.signal(signal.SIGINT, signal.default_int_handler)
        loader = quarn.FastLoader([sys.argv[1]], [2, 2, 2], workers=1)
        try:
            print("waiting", flush=True)
            next(loader)
            print("no interrupt", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        del loader
        print("released", flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", script, str(fifo)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "waiting\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert out.splitlines() == ["interrupted", "released"], err


def test_a_worker_the_system_cannot_start_stops_the_others_and_raises_runtime_error(tmp_path):
    # Under an address-space limit the stacks of all but the first few threads are refused.
    result = run_script(THREAD_SCRIPT_PRELUDE + """
    import resource
    before = threads()
    with open("/proc/self/status") as status:
        vm = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (40 << 20), resource.RLIM_INFINITY))
    try:
        quarn.FastLoader(paths, [4, 4, 4], workers=4 * os.sysconf("SC_NPROCESSORS_ONLN"))  # the most allowed
        print("started")
    except RuntimeError as e:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(threads_once_settled(before) - before, e)
    """, tmp_path)
    assert result.returncode == 0, result.stderr
    left, message = result.stdout.split(" ", 1)
    assert left == "0"
    assert message.startswith("Failed to create FastLoader: I/O error: cannot start loader worker thread ")
