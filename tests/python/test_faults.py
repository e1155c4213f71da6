"""Each libc call of a save, a jvol cache load and the two loaders made to fail in turn by fault_hooks.c (its k-th call
for every k the operation reaches, or every call from the k-th on): the error is the OSError of the injected errno,
a failed save leaves the old file and nothing beside it, a cache load leaves a whole cache file or none, no
descriptor leaks, and the next clean call gives the exact result."""
import contextlib
import ctypes
import errno
import gc
import itertools
import json
import os
import signal
import subprocess
import sys
import textwrap

import nibabel as nib
import numpy as np
import pytest

import quarn
from conftest import as_user

# The values a target holds before a save, and those the save writes.
OLD = np.random.default_rng(1).standard_normal((12, 10, 8)).astype(np.float32)
NEW = np.random.default_rng(2).standard_normal((12, 10, 8)).astype(np.float32)

# Refuses unnamed files, so that the new file is named from its creation, as on NFS and most FUSE file systems.
NAMED_FILE = "tmpfile:1+:EOPNOTSUPP"
# Refuses hard links too, as a share without either does (SMB, many FUSE file systems).
NO_LINKS = NAMED_FILE + ",linkat:1+:EPERM"


class Faults:
    """fault_hooks.c, already preloaded into this process (ctypes gives the loaded library's handle again)."""

    def __init__(self):
        library = next(path for path in os.environ["LD_PRELOAD"].split() if path.endswith("fault_hooks.so"))
        self.library = ctypes.CDLL(library)
        self.library.quarn_fault_calls.restype = ctypes.c_long
        self.spec = ""

    def arm(self, spec):
        assert self.library.quarn_fault_arm(spec.encode()) == 0, spec
        self.spec = spec

    @contextlib.contextmanager
    def armed(self, *specs):
        """The faults of the specs (empty ones skipped) armed while the block runs, then what was armed before, also
        where the block raises: a fault left armed would fail whatever the test does next."""
        before = self.spec
        self.arm(",".join(filter(None, specs)))
        try:
            yield
        finally:
            self.arm(before)

    def calls(self, call):
        return self.library.quarn_fault_calls(call.encode())


def returned_or_raised(function, kinds=Exception):
    """What function() returned and None, or None and the exception of `kinds` it raised."""
    try:
        return function(), None
    except kinds as raised:
        return None, raised


def described(error):
    """An OSError as [class name, errno, filename, text], or None."""
    return None if error is None else [type(error).__name__, error.errno, error.filename, str(error)]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def listing(folder):
    return sorted(os.listdir(folder))


def fixed_hidden_names(target):
    """The names a save of `target` gives its new files first, which the next save looks at."""
    name = os.path.basename(target)
    return {f".{name}.quarn-00000{i}" for i in range(8)}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def clear_folder(folder):
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))


class Save:
    """A save of NEW over a target holding OLD (or to a new target) in a folder of its own."""

    def __init__(self, folder, name, save, load, new_target=False):
        self.folder, self.target = folder, os.path.join(folder, name)
        self.save, self.load, self.new_target = save, load, new_target
        self.image = quarn.NiftiImage(NEW)
        save(quarn.NiftiImage(OLD), self.target)
        self.old_bytes = read(self.target)
        self.names = (self.target, folder)  # what an error may name: the target, or its folder

    def restore(self):
        clear_folder(self.folder)
        if not self.new_target:
            with open(self.target, "wb") as f:
                f.write(self.old_bytes)
        self.before = listing(self.folder)

    def run(self):
        self.save(self.image, self.target)

    def check_returned(self, _):
        if not np.array_equal(self.load(self.target).to_numpy(), NEW):
            return ["the saved target does not load the new values"]
        return []

    def check_failed(self, error, call, lasting):
        problems = []
        # A fault that lasts may keep the save from telling that its hidden file is still its own: the file stays, under
        # a fixed name, for the next save to remove.
        left = [n for n in listing(self.folder) if not (lasting and n in fixed_hidden_names(self.target))]
        if "was replaced, but" in str(error):  # it failed after the rename
            problems += self.check_returned(None)
            return problems + ([] if left == [os.path.basename(self.target)] else [f"it left {listing(self.folder)}"])
        if left != self.before:
            problems.append(f"the folder holds {listing(self.folder)}, not {self.before}")
        elif not self.new_target and read(self.target) != self.old_bytes:
            problems.append("the old file changed")
        return problems

    def check_clean(self, result):
        problems = Save.check_returned(self, result)
        if listing(self.folder) != [os.path.basename(self.target)]:
            problems.append(f"a clean save left {listing(self.folder)}")
        return problems


class SaveAfterAKilledSave(Save):
    """A save over a target beside which a killed save left its new file under its fixed hidden name and its second
    name, as the folder was handed over: as one file, or, `copied` without its hard link (cp -r), as two."""

    def __init__(self, folder, copied=False):
        self.copied = copied
        self.folder, self.target = folder, os.path.join(folder, "a.nii")
        self.save, self.load, self.new_target = quarn.NiftiImage.save, quarn.load, False
        self.image = quarn.NiftiImage(NEW)
        self.old_bytes = read(self.target)
        self.names = (self.target, folder)
        self.fixed, = set(os.listdir(folder)) & fixed_hidden_names(self.target)
        self.second, = set(os.listdir(folder)) - {"a.nii", self.fixed}
        self.killed_bytes = read(os.path.join(folder, self.fixed))

    def restore(self):
        super().restore()
        for name in (self.fixed, self.second) if self.copied else (self.fixed,):
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(self.killed_bytes)
        if not self.copied:
            os.link(os.path.join(self.folder, self.fixed), os.path.join(self.folder, self.second))
        self.before = listing(self.folder)

    def trail_problems(self):
        """A cleanup that could not finish leaves the killed save's fixed name, one the next save looks at, as long as
        its second name stays. (The save's own file may stay under a fixed name too, where its removal failed.)"""
        left = set(listing(self.folder)) - {"a.nii"}
        if not left <= fixed_hidden_names(self.target) | {self.second}:
            return [f"the folder holds {listing(self.folder)}"]
        return [f"{self.second} stays without {self.fixed}"] if self.second in left and self.fixed not in left else []

    def check_returned(self, result):
        return super().check_returned(result) + self.trail_problems()

    def check_failed(self, error, call, _):
        problems = []
        if call in ("fdopendir", "readdir"):  # only the cleanup lists the folder, and it is best effort
            problems.append("the save failed with its cleanup")
        if "was replaced, but" in str(error):
            problems += super().check_returned(None)
        elif read(self.target) != self.old_bytes:
            problems.append("the old file changed")
        return problems + self.trail_problems()


class CacheLoad:
    """load_jvol_via_mmap_cache of a lossless jvol source into a cache folder that is empty (cold) or holds the
    source's cache file (warm)."""

    def __init__(self, folder, warm):
        self.source = os.path.join(folder, "source.jvol")
        quarn.save_jvol(quarn.NiftiImage(NEW), self.source, lossless=True)
        self.cache = os.path.join(folder, "cache")
        os.mkdir(self.cache)
        self.made = os.path.join(self.cache, "source.nii")
        quarn.load_jvol_via_mmap_cache(self.source, self.cache)
        self.whole = read(self.made)
        self.warm = warm
        self.names = (self.source, self.cache, self.made)

    def restore(self):
        quarn.clear_jvol_cache()
        quarn.clear_decompression_cache()
        clear_folder(self.cache)
        if self.warm:
            with open(self.made, "wb") as f:
                f.write(self.whole)

    def run(self):
        return quarn.load_jvol_via_mmap_cache(self.source, self.cache).to_numpy()

    def cache_problems(self, fixed_names_kept):
        """Whether the cache folder holds the whole cache file, or nothing where it held nothing before; fixed hidden
        names aside, where a save may leave one for the next to remove."""
        names = [n for n in listing(self.cache) if not (fixed_names_kept and n in fixed_hidden_names(self.made))]
        if names == [] and not self.warm:
            return []
        if names != ["source.nii"]:
            return [f"the cache folder holds {listing(self.cache)}"]
        if read(self.made) != self.whole:
            return ["the cache file is not whole"]
        return []

    def check_returned(self, values):
        problems = [] if np.array_equal(values, NEW) else ["the cache load gave other values"]
        return problems + self.cache_problems(fixed_names_kept=True)

    def check_failed(self, error, _, lasting):
        return self.cache_problems(fixed_names_kept=lasting)

    def check_clean(self, values):
        problems = self.check_returned(values)
        left = set(listing(self.cache)) - {"source.nii"}
        if left and left <= fixed_hidden_names(self.made):
            # A hit makes no file, so it removes no hidden file either: the next cache file made of the source does.
            os.utime(self.source, ns=(os.stat(self.source).st_atime_ns, os.stat(self.source).st_mtime_ns))
            values = self.run()
            self.whole = read(self.made)  # its trailer holds the source's new change time
            problems += self.check_returned(values)
        return problems + ([] if listing(self.cache) == ["source.nii"] else [f"the cache holds {listing(self.cache)}"])


class Loading:
    """A few patches of three gzip volumes through FastLoader or TrainingDataLoader: each item a patch or an error."""

    SHAPE, PATCH = (16, 16, 16), [4, 4, 4]

    def __init__(self, folder, kind):
        self.kind = kind
        self.volumes = {}
        for i in range(3):
            values = np.arange(np.prod(self.SHAPE), dtype=np.int16).reshape(self.SHAPE) * (i + 1)
            path = os.path.join(folder, f"v{i}.nii.gz")
            nib.save(nib.Nifti1Image(values, np.eye(4)), path)
            self.volumes[path] = values
        self.names = tuple(self.volumes)

    def restore(self):
        quarn.clear_decompression_cache()

    def run(self):
        paths = list(self.volumes)
        if self.kind == "FastLoader":
            loader = quarn.FastLoader(paths, self.PATCH, workers=2, seed=1)
        else:
            loader = iter(quarn.TrainingDataLoader(paths, self.PATCH, 2, [0, 0, 0], True, seed=1))
        items = []
        for _ in range(len(paths) * 2 + 1):  # an item per volume (FastLoader) or two (TrainingDataLoader), then the end
            try:
                items.append(next(loader))
            except StopIteration:
                break
            except (OSError, MemoryError) as error:
                items.append(error)
        del loader  # its workers joined while the faults still count
        return items

    def patch_problems(self, patch):
        origin = [int(v) for v in np.array(patch.affine)[:3, 3]]  # the volumes' affine is the identity
        box = tuple(slice(o, o + n) for o, n in zip(origin, self.PATCH))
        for values in self.volumes.values():
            if np.array_equal(patch.to_numpy_native(), values[box]):
                return []
        return [f"a patch at {origin} matches no volume"]

    def check_returned(self, items):
        return [problem for item in items if isinstance(item, quarn.NiftiImage)
                for problem in self.patch_problems(item)]

    def check_failed(self, *_):
        return []

    def check_clean(self, items):
        errors = [item for item in items if not isinstance(item, quarn.NiftiImage)]
        return self.check_returned(items) + ([f"a clean load failed: {errors}"] if errors else [])


SAVES = {  # the target's name, the save and the load that reads it back
    "save-nii": ("a.nii", quarn.NiftiImage.save, quarn.load),
    "save-nii.gz": ("a.nii.gz", quarn.NiftiImage.save, quarn.load),
    "save_mgzip": ("a.mgz", quarn.save_mgzip, quarn.load_mgzip),
    "save-new": ("a.nii", quarn.NiftiImage.save, quarn.load),  # to a new target
}


def make_operation(operation, folder):
    if operation in SAVES:
        return Save(folder, *SAVES[operation], new_target=operation == "save-new")
    if operation.startswith("save-after-kill"):
        return SaveAfterAKilledSave(folder, copied=operation == "save-after-kill-copied")
    if operation.startswith("cache"):
        return CacheLoad(folder, warm=operation == "cache-warm")
    return Loading(folder, operation)


def error_problems(error, call, outcome, operation, names):
    """What is wrong with the error a fault of `call` with `outcome` raised: its class, errno or the file it names (one
    of `names`)."""
    name = outcome.rstrip("+")
    injected = getattr(errno, name, None)
    if outcome == "short" or (outcome == "EINTR" and call in ("read", "pread64", "write")):
        return [f"raised {error!r}: a short or interrupted transfer is retried"]
    if isinstance(error, MemoryError) and outcome.startswith("ENOMEM"):
        return []
    if isinstance(error, ValueError) and operation == "TrainingDataLoader":
        # Its making and its resets keep ValueError, their text naming the cause and the file.
        if str(error).startswith(("Failed to create loader: ", "Failed to reset loader: ")) and \
                os.strerror(injected) in str(error) and any(path in str(error) for path in names):
            return []
    if not isinstance(error, OSError):
        return [f"raised {error!r}, not an OSError"]
    if error.errno != injected:
        return [f"raised {error!r} of errno {error.errno}, not {name}"]
    return [] if error.filename in names else [f"raised {error!r} naming {error.filename!r}"]


def problems_of(subject, operation, call, outcome, result, error):
    """What is wrong with what the operation gave under the fault: its result, or the error it raised (the loaders'
    error items are checked as raised ones)."""
    if error is not None:
        found, raised = [], [error]
    else:
        found = subject.check_returned(result)
        raised = [item for item in result if isinstance(item, Exception)] if isinstance(result, list) else []
    for each in raised:
        found += error_problems(each, call, outcome, operation, subject.names)
        if isinstance(each, OSError):
            found += subject.check_failed(each, call, outcome.endswith("+"))
    return found


def sweep(folder, operation, base, call, outcomes):
    """Fails `call` with each outcome at every k the operation reaches, in turn; the problems found, each with the spec
    that showed it."""
    faults = Faults()
    subject = make_operation(operation, folder)
    problems = []
    for outcome in outcomes:
        k = 1
        while True:
            spec = f"{call}:{k}{'+' if outcome.endswith('+') else ''}:{outcome.rstrip('+')}"
            print(spec, file=sys.stderr, flush=True)  # the last line tells where a crash or a hang came
            subject.restore()
            gc.collect()
            descriptors = open_descriptors()
            with faults.armed(base):  # the checks and the clean call run under the base alone
                with faults.armed(base, spec):
                    result, error = returned_or_raised(subject.run)  # whatever it raised is checked
                    reached = faults.calls(call)
                found = problems_of(subject, operation, call, outcome, result, error)
                del result, error
                gc.collect()
                if open_descriptors() != descriptors:
                    found.append(f"{open_descriptors() - descriptors} descriptors leaked")
                try:
                    found += subject.check_clean(subject.run())
                except Exception as clean_error:  # noqa: BLE001 - any failure here is the finding
                    found.append(f"the clean call after it raised {clean_error!r}")
            problems += [f"{spec}: {p}" for p in found]
            if reached == 0:
                problems.append(f"{operation} makes no {call} call: this sweep tests nothing")
            if reached < k:  # the k-th call was never made: there is no later one
                break
            k += 1
    return problems


# Calls a function of this module in a child and prints what it returns as JSON.
CALL_IN_CHILD = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import test_faults
    print(json.dumps(getattr(test_faults, sys.argv[2])(*json.loads(sys.argv[3]))))
""")


def in_child(libraries, function, *args, **environment):
    """What `function` of this module returns for `args` in a child that preloads `libraries`, under a timeout."""
    environment = dict(os.environ, LD_PRELOAD=" ".join(libraries), **environment)
    try:
        child = subprocess.run([sys.executable, "-c", CALL_IN_CHILD, os.path.dirname(__file__), function.__name__,
                                json.dumps(args)], env=environment, capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"hung at {(hung.stderr or b'').decode().splitlines()[-1:]}")
    assert child.returncode == 0, f"died at {child.stderr.splitlines()[-1:]}: {child.stderr[-2000:]}"
    return json.loads(child.stdout)


# The calls each operation makes, and the outcomes each is failed with ("+": from the k-th call on).
SAVE_CALLS = {
    "stat": ["EIO"],  # the check of the path
    "open": ["EACCES", "EIO"],  # the folder
    "fstat": ["EIO", "EIO+", "ESTALE+"],  # from the k-th on: also the new file's own look, every time
    "fstatat": ["EIO", "EACCES"],
    "statx": ["EIO", "ESTALE+"],
    "faccessat": ["EIO", "EACCES"],  # whether the old file may be written
    "lgetxattr": ["EIO", "ENODATA"],  # the old file's ACL
    "openat": ["EIO", "ENOSPC", "EACCES"],
    "flock": ["EIO", "EINTR"],
    "fsetxattr": ["EIO", "EOPNOTSUPP"],
    "write": ["ENOSPC", "ENOSPC+", "EIO", "EINTR", "short"],
    "sync_file_range": ["EIO"],
    "fsync": ["EIO", "EIO+"],
    "fstatfs": ["EIO"],
    "getrandom": ["EIO"],  # the second name
    "linkat": ["EIO", "ENOSPC", "EPERM"],
    "renameat": ["EIO", "EACCES"],
    "unlinkat": ["EIO"],
    "close": ["EIO"],
}
NOT_MADE = {"save_mgzip": {"stat"}, "save-new": {"faccessat", "lgetxattr", "fsetxattr"}}
COLD_CACHE_CALLS = {
    "open": ["EACCES", "EIO"],
    "fstat": ["EIO", "ESTALE"],
    "lstat": ["EIO"],
    "stat": ["EIO"],
    "read": ["EIO", "EIO+", "EINTR", "short"],  # the source
    "fgetxattr": ["EIO"],
    "openat": ["EIO", "ENOSPC"],
    "fstatat": ["EIO"],
    "statx": ["EIO"],
    "flock": ["EIO"],
    "fsetxattr": ["EIO"],
    "write": ["ENOSPC", "EINTR", "short"],
    "fsync": ["EIO"],
    "linkat": ["EIO"],
    "renameat": ["EIO"],
    "unlinkat": ["EIO"],
    "mmap": ["ENOMEM"],
    "close": ["EIO"],
}
WARM_CACHE_CALLS = {
    "open": ["EACCES", "EIO"],
    "fstat": ["EIO", "ESTALE"],
    "lstat": ["EIO"],
    "stat": ["EIO"],
    "pread64": ["EIO", "EINTR", "short"],  # the cache file's trailer
    "fgetxattr": ["EIO"],
    "getxattr": ["EIO"],
    "mmap": ["ENOMEM"],
    "close": ["EIO"],
}
LOADER_CALLS = {
    "open": ["EACCES", "EIO"],
    "fstat": ["EIO"],
    "read": ["EIO", "EIO+", "EINTR", "short"],
    "close": ["EIO"],
}
# The paths of a save, by what the file system offers: the base spec of each, and the calls of SAVE_CALLS not swept
# there. Without hard links, the base fails every link (its rule comes first, so the shim would apply no other), and
# a save that goes well makes no second name to remove.
SAVE_PATHS = {
    "unnamed": ("", set()),
    "named": (NAMED_FILE, set()),
    "named-no-links": (NO_LINKS, {"linkat", "unlinkat"}),
}
SWEEPS = (
    [(f"{operation}-{path}", operation, base, call, outcomes) for operation in SAVES
     for path, (base, not_swept) in SAVE_PATHS.items()
     for call, outcomes in SAVE_CALLS.items() if call not in NOT_MADE.get(operation, set()) | not_swept]
    + [(operation, operation, "", call, outcomes)
       for operation, calls in (("cache-cold", COLD_CACHE_CALLS), ("cache-warm", WARM_CACHE_CALLS),
                                ("FastLoader", LOADER_CALLS), ("TrainingDataLoader", dict(LOADER_CALLS, stat=["EIO"])))
       for call, outcomes in calls.items()]
)


@pytest.mark.parametrize("label, operation, base, call, outcomes", SWEEPS,
                         ids=[f"{label}-{call}" for label, _, _, call, _ in SWEEPS])
def test_every_failing_call_fails_closed(tmp_path, preload_library, label, operation, base, call, outcomes):
    problems = in_child([preload_library("fault_hooks")], sweep, str(tmp_path), operation, base, call, outcomes)
    assert not problems, "\n".join(problems)


# ---- Faults found by these sweeps, each at the call that showed it ----

def files_under(folder):
    """Every file under the folder, with its inode."""
    return {os.path.relpath(os.path.join(root, name), folder): os.stat(os.path.join(root, name)).st_ino
            for root, _, names in os.walk(folder) for name in names}


def fail_once(folder, operation, base, call, k, outcome):
    """The operation with the k-th call of `call` failed ("last": the last call of a clean run; "1+": all of them):
    the error as [class name, errno, filename, text] or None, whether it gave or saved the new values, and the files
    under the folder, each with its inode, before and after."""
    faults = Faults()
    subject = make_operation(operation, folder)
    subject.restore()
    if k == "last":
        with faults.armed(base):
            subject.run()
            k = faults.calls(call)
        subject.restore()
    before = files_under(folder)
    with faults.armed(base, f"{call}:{k}:{outcome}"):
        result, error = returned_or_raised(subject.run, OSError)
    if isinstance(subject, CacheLoad):  # what it gave or, where it raised, what its cache file holds
        new = np.array_equal(result, NEW) if result is not None else \
            os.path.exists(subject.made) and read(subject.made) == subject.whole
    else:
        new = np.array_equal(subject.load(subject.target).to_numpy(), NEW)
    return {"error": described(error), "new values": bool(new), "before": before, "after": files_under(folder)}


def fail_each(folder, operation, base, call, outcome, lasting=False):
    """The error (as in fail_once) of the operation with its k-th call of `call` failed (and, `lasting`, every later
    one), for every k it reaches, and whether each k left the files as they were."""
    faults = Faults()
    subject = make_operation(operation, folder)
    outcomes = []
    for k in itertools.count(1):
        subject.restore()
        before = files_under(folder)
        with faults.armed(base, f"{call}:{k}{'+' if lasting else ''}:{outcome}"):
            _, error = returned_or_raised(subject.run, OSError)
            reached = faults.calls(call)
        if reached < k:
            return outcomes
        outcomes.append([described(error), files_under(folder) == before])


# Where each operation's file goes, under its folder.
MADE = {"save-nii": "a.nii", "save_mgzip": "a.mgz", "cache-cold": "cache/source.nii"}


# The sync of the folder after the rename fails: the new file is in place, and the error says so with its errno, as
# Python's own functions raise it, naming the target.
@pytest.mark.parametrize("operation", ["save-nii", "save_mgzip", "cache-cold"])
@pytest.mark.parametrize("base", ["", NAMED_FILE], ids=["unnamed", "named"])
def test_a_failed_sync_of_the_folder_after_the_rename_names_the_target_and_its_errno(tmp_path, preload_library,
                                                                                     operation, base):
    target = str(tmp_path / MADE[operation])
    got = in_child([preload_library("fault_hooks")], fail_once, str(tmp_path), operation, base, "fsync", "last", "EIO")
    kind, number, filename, text = got["error"]
    assert (kind, number, filename) == ("OSError", errno.EIO, target), text
    assert f"{target} was replaced, but its directory could not be synced" in text
    assert got["new values"]


# A look at the new file before the rename (past the kernel's cache, at the second name or, where hard links are
# refused, the hidden one) fails: the save names that failure, not another process's doing, and leaves the old file.
@pytest.mark.parametrize("outcome", ["EIO", "ESTALE"])
@pytest.mark.parametrize("base", ["", NAMED_FILE, NO_LINKS], ids=["unnamed", "named", "named-no-links"])
@pytest.mark.parametrize("call", ["statx", "fstatat"])
def test_a_failed_look_before_the_rename_is_reported_as_itself(tmp_path, preload_library, call, base, outcome):
    target = str(tmp_path / "a.nii")
    failed = [(error, kept) for error, kept in in_child([preload_library("fault_hooks")], fail_each, str(tmp_path),
                                                         "save-nii", base, call, outcome) if error is not None]
    assert failed, "no look made the save fail"
    for (kind, number, filename, text), kept in failed:
        assert (number, filename) == (getattr(errno, outcome), target), text
        assert "removed or replaced" not in text
        assert kept


def save_through_a_link_whose_look_fails(folder, outcome):
    """A save of NEW to a.nii, a link to b.nii holding OLD, whose first look at a.nii fails: the error as in fail_once,
    and what a.nii and b.nii are then."""
    quarn.NiftiImage(OLD).save(os.path.join(folder, "b.nii"))
    os.symlink("b.nii", os.path.join(folder, "a.nii"))
    with Faults().armed(f"fstatat:1:{outcome}"):
        _, error = returned_or_raised(lambda: quarn.NiftiImage(NEW).save(os.path.join(folder, "a.nii")), OSError)
    return {"error": described(error), "link": os.readlink(os.path.join(folder, "a.nii")),
            "old values": bool(np.array_equal(quarn.load(os.path.join(folder, "b.nii")).to_numpy(), OLD))}


# The save looks at the target's name first, to follow a link there: a look that fails is that error, not "no link"
# (the link would be replaced by the new file, and the file it leads to left as it was).
@pytest.mark.parametrize("outcome", ["EIO", "ESTALE"])
def test_a_failed_look_for_a_link_at_the_target_fails_the_save(tmp_path, preload_library, outcome):
    got = in_child([preload_library("fault_hooks")], save_through_a_link_whose_look_fails, str(tmp_path), outcome)
    assert got["error"] is not None and got["error"][1:3] == [getattr(errno, outcome), str(tmp_path / "a.nii")], got
    assert got["link"] == "b.nii" and got["old values"]


# Where the new file is named from its creation, a look at it that keeps failing fails the save with that errno: the
# name is the save's (it made it), not one somebody else took, and it goes with the failed save.
@pytest.mark.parametrize("outcome", ["EIO", "ESTALE"])
def test_a_named_new_file_that_cannot_be_looked_at_fails_the_save_with_that_errno(tmp_path, preload_library, outcome):
    failed = [(error, kept) for error, kept in in_child([preload_library("fault_hooks")], fail_each, str(tmp_path),
                                                         "save-nii", NAMED_FILE, "fstat", outcome, True)
              if error is not None]
    assert failed, "no look made the save fail"
    for (kind, number, filename, text), kept in failed:
        assert (kind, number) == ("OSError", getattr(errno, outcome)), text
        assert filename in (str(tmp_path / "a.nii"), str(tmp_path)), text
        assert kept


# An Mgzip save whose file sync, link or rename fails says so with the call's errno, not as a compression failure.
@pytest.mark.parametrize("call", ["fsync", "linkat", "renameat"])
def test_a_failed_mgzip_save_names_the_failed_call_not_the_compression(tmp_path, preload_library, call):
    got = in_child([preload_library("fault_hooks")], fail_once, str(tmp_path), "save_mgzip", "", call, 1, "EIO")
    kind, number, filename, text = got["error"]
    assert (kind, number, filename) == ("OSError", errno.EIO, str(tmp_path / "a.mgz")), text
    assert "compression finish failed" not in text
    assert got["after"] == got["before"] and not got["new values"]


# A short or interrupted read of the trailer of a valid cache file is read on: the cache file is used, not made again.
@pytest.mark.parametrize("k, outcome", [(1, "short"), ("1+", "short"), (1, "EINTR")],
                         ids=["short", "all-short", "interrupted"])
def test_a_short_or_interrupted_read_of_the_cache_files_trailer_still_uses_it(tmp_path, preload_library, k, outcome):
    got = in_child([preload_library("fault_hooks")], fail_once, str(tmp_path), "cache-warm", "", "pread64", k, outcome)
    assert got["error"] is None and got["new values"]
    assert got["after"] == got["before"]  # the cache file was not made again


# The cache's own file cannot be opened (EACCES): that is a PermissionError naming it, not a file of somebody else's.
def test_a_refused_open_of_the_cache_file_is_a_permission_error_naming_it(tmp_path, preload_library):
    failed = [error for error, _ in in_child([preload_library("fault_hooks")], fail_each, str(tmp_path), "cache-warm",
                                             "", "open", "EACCES") if error is not None]
    assert [(kind, number) for kind, number, _, _ in failed] == [("PermissionError", errno.EACCES)] * len(failed)
    assert str(tmp_path / "cache" / "source.nii") in [filename for _, _, filename, _ in failed]


# ---- A cleanup that fails once ----

KILLED_SAVE = textwrap.dedent("""
    import sys
    import quarn
    sys.path.insert(0, sys.argv[1])
    from test_faults import NEW
    quarn.NiftiImage(NEW).save(sys.argv[2])
""")


def leave_a_killed_save(preload_library, folder):
    """A save of NEW over folder/a.nii, holding OLD, killed right after it linked its new file, named from its creation
    (as where there are no unnamed files), to its second name: the file stays under both hidden names."""
    quarn.NiftiImage(OLD).save(str(folder / "a.nii"))
    environment = dict(os.environ, LD_PRELOAD=preload_library("save_hooks"), QUARN_TEST_NO_TMPFILE="1",
                       QUARN_TEST_KILL_AFTER="linkat:1")
    child = subprocess.run([sys.executable, "-c", KILLED_SAVE, os.path.dirname(__file__), str(folder / "a.nii")],
                           env=environment, capture_output=True, text=True, timeout=120)
    assert child.returncode == -signal.SIGKILL, child.stderr[-2000:]
    assert len(os.listdir(folder)) == 3


# The next save's cleanup of what the killed save left fails once, at any call it makes. Whatever it could not remove
# stays with the fixed name the next save looks at (a second name alone would never be found again); the save itself
# goes on, and the next one removes the rest. An open of the folder for its listing refused once (a share may) leaves
# it too: the folder is not taken for a drop folder that nobody may list, where the fixed name of a file with no other
# name would go, though a copy of the folder made its second name a file of its own.
@pytest.mark.parametrize("call, outcomes", [("fdopendir", ["EIO", "ENOMEM"]), ("readdir", ["EIO"]),
                                            ("fstatat", ["EIO"]), ("flock", ["ENOLCK"]), ("unlinkat", ["EIO"]),
                                            ("openat", ["EACCES"])])
@pytest.mark.parametrize("copied", [False, True], ids=["linked", "copied"])
def test_a_cleanup_that_fails_leaves_the_fixed_name_for_the_next_save(tmp_path, preload_library, copied, call,
                                                                     outcomes):
    leave_a_killed_save(preload_library, tmp_path)
    operation = "save-after-kill-copied" if copied else "save-after-kill"
    problems = in_child([preload_library("fault_hooks")], sweep, str(tmp_path), operation, "", call, outcomes)
    assert not problems, "\n".join(problems)


def fail_the_rename_and_its_undoing(folder, base):
    """A save whose rename fails and whose removal of its second name fails after it: the error, the folder's listing,
    then the listing after a clean save and whether the target holds the new values."""
    faults = Faults()
    subject = make_operation("save-nii", folder)
    subject.restore()
    with faults.armed(base, "renameat:1:EIO", "unlinkat:1:EIO"):
        _, error = returned_or_raised(subject.run, OSError)
    left = listing(folder)
    subject.run()
    return {"error": None if error is None else [error.errno, error.filename], "left": left, "after": listing(folder),
            "new values": bool(np.array_equal(subject.load(subject.target).to_numpy(), NEW))}


# A second name that cannot be removed keeps its fixed name beside it, for the next save's cleanup to find both.
@pytest.mark.parametrize("base", ["", NAMED_FILE], ids=["unnamed", "named"])
def test_a_second_name_that_cannot_be_removed_keeps_its_fixed_name(tmp_path, preload_library, base):
    got = in_child([preload_library("fault_hooks")], fail_the_rename_and_its_undoing, str(tmp_path), base)
    target = str(tmp_path / "a.nii")
    assert got["error"] == [errno.EIO, target]
    fixed = [name for name in got["left"] if name in fixed_hidden_names(target)]
    assert len(fixed) == 1 and len(got["left"]) == 3, got["left"]
    assert got["after"] == ["a.nii"] and got["new values"]


def save_over_a_0640_file(folder, spec):
    """A save over a 0640 target with `spec` armed: the errno it raised (or None), and the target's bits after."""
    faults = Faults()
    subject = make_operation("save-nii", folder)
    subject.restore()
    os.chmod(subject.target, 0o640)
    with faults.armed(spec):
        _, error = returned_or_raised(subject.run, OSError)
    return [None if error is None else error.errno, os.stat(subject.target).st_mode & 0o7777]


# The old file's ACL read through a name another save's rename just moved aside (FUSE) answers "gone": asked again, it
# gives the access of what the name holds now. A name that stays empty leaves the new file its owner's bits alone (the
# ACL that could have shut anybody out is unknown); one that stays stale fails the save.
@pytest.mark.parametrize("spec, outcome", [("lgetxattr:1:ESTALE", [None, 0o640]), ("lgetxattr:1:ENOENT", [None, 0o640]),
                                           ("lgetxattr:1+:ENOENT", [None, 0o600]),
                                           ("lgetxattr:1+:ESTALE", [errno.ESTALE, 0o640])])
def test_an_old_files_acl_read_that_finds_it_gone_is_asked_again(tmp_path, preload_library, spec, outcome):
    assert in_child([preload_library("fault_hooks")], save_over_a_0640_file, str(tmp_path), spec) == outcome


# ---- The loaders out of memory ----

def loader_out_of_memory(folder, kind):
    """The first item of a loader over one volume of 2 MiB, whose first large block (mapped on its own) cannot be had:
    the error's class name and text."""
    faults = Faults()
    path = os.path.join(folder, "big.nii.gz")
    nib.save(nib.Nifti1Image(np.zeros((128, 128, 64), np.int16), np.eye(4)), path)

    def first_item():
        if kind == "FastLoader":
            return next(quarn.FastLoader([path], [4, 4, 4], workers=1, seed=1))
        return next(iter(quarn.TrainingDataLoader([path], [4, 4, 4], 1, [0, 0, 0], True, seed=1)))

    with faults.armed("mmap:1:ENOMEM"):
        _, error = returned_or_raised(first_item)  # whatever it raised: its class is the finding
    return ["returned", ""] if error is None else [type(error).__name__, str(error)]


@pytest.mark.parametrize("kind", ["FastLoader", "TrainingDataLoader"])
def test_a_failed_allocation_in_a_loader_is_a_memory_error_naming_the_file(tmp_path, preload_library, kind):
    kind_of_error, text = in_child([preload_library("fault_hooks")], loader_out_of_memory, str(tmp_path), kind)
    assert kind_of_error == "MemoryError", text
    assert str(tmp_path / "big.nii.gz") in text


# ---- A drop folder ----

DROPPER = 65534  # owns the drop folder and saves in it


def save_new_values(target):
    """The OSError a save of NEW over the target raised, described with its text (None where it saved), and how many
    times this process synced a file system."""
    _, error = returned_or_raised(lambda: quarn.NiftiImage(NEW).save(target), OSError)
    return [described(error), Faults().calls("syncfs")]


def held_values(target):
    """What the target holds: "none", "new", "old" or "other" values."""
    if not os.path.exists(target):
        return "none"
    values = quarn.load(target).to_numpy()
    return "new" if np.array_equal(values, NEW) else "old" if np.array_equal(values, OLD) else "other"


# A drop folder (0300: its owner may add and replace files by name, not list or open it) cannot be opened to be synced
# after the rename; the new file's file system is synced instead. Should that fail too, the new file is in place: the
# save says it was replaced, with the errno, naming the target.
@pytest.mark.parametrize("old", [False, True], ids=["new-target", "old-target"])
@pytest.mark.parametrize("syncfs", ["", "EIO"], ids=["synced", "sync-fails"])
def test_a_save_in_a_drop_folder_syncs_the_file_system_of_the_new_file(open_folder, preload_library, old, syncfs):
    folder = open_folder / "drop"
    folder.mkdir()
    target = str(folder / "a.nii")
    if old:
        quarn.NiftiImage(OLD).save(target)
        os.chown(target, DROPPER, DROPPER)
    os.chown(folder, DROPPER, DROPPER)
    os.chmod(folder, 0o300)
    environment = dict(os.environ, LD_PRELOAD=preload_library("fault_hooks"))
    if syncfs:
        environment["QUARN_TEST_FAIL"] = f"syncfs:1+:{syncfs}"
    error, synced = as_user(DROPPER, save_new_values, target, environment=environment)
    assert synced >= 1
    if syncfs:
        kind, number, filename, text = error
        assert (kind, number, filename) == ("OSError", errno.EIO, target), text
        assert "was replaced, but" in text
    else:
        assert error is None
    assert held_values(target) == "new"
    assert os.listdir(folder) == ["a.nii"]


# ---- Interrupted calls ----

class Load:
    """A load of NEW from a file of its own."""

    def __init__(self, folder, name, write, load):
        self.path = os.path.join(folder, name)
        write(self.path)
        self.load = load

    def restore(self):
        pass  # a plain load keeps nothing between calls

    def run(self):
        return self.load(self.path).to_numpy()

    def check_returned(self, values):
        return [] if np.array_equal(values, NEW) else ["the load gave other values"]


def nibabel_writes(path):
    nib.save(nib.Nifti1Image(NEW, np.eye(4)), path)


LOADS = {  # the file's name, how it is written and how it is loaded
    "load-nii": ("a.nii", nibabel_writes, quarn.load),
    "load-nii.gz": ("a.nii.gz", nibabel_writes, quarn.load),
    "load-jvol": ("a.jvol", lambda path: quarn.save_jvol(quarn.NiftiImage(NEW), path, lossless=True), quarn.load_jvol),
}

# A folder that takes no new file (neither unnamed nor named), so that the save rewrites the target in place.
IN_PLACE = "openat:1:EACCES"


def interrupt_each(folder, operation, base, call):
    """The operation with its k-th call of `call` interrupted once (EINTR), for every k it reaches: what is wrong with
    what it gave, or the error it raised, each with its k; and how many calls it made."""
    faults = Faults()
    subject = Load(folder, *LOADS[operation]) if operation in LOADS else make_operation(operation, folder)
    problems = []
    for k in itertools.count(1):
        subject.restore()
        with faults.armed(base, f"{call}:{k}:EINTR"):
            result, error = returned_or_raised(subject.run, OSError)
            reached = faults.calls(call)
        if reached < k:
            return [problems, reached]
        found = [f"raised {error!r}"] if error is not None else subject.check_returned(result)
        problems += [f"{call}:{k}: {problem}" for problem in found]


# An open, openat, fcntl or truncation that a signal interrupts (a network or FUSE file system, a slow device) is asked
# again, as Python's own calls are: the save, load or cache load goes on and gives the right values.
INTERRUPTED = [(label, operation, base, call) for label, operation, base, calls in (
    ("save-nii-unnamed", "save-nii", "", ("open", "openat")),
    ("save-nii-named", "save-nii", NAMED_FILE, ("open", "openat")),
    ("save-nii-in-place", "save-nii", IN_PLACE, ("fcntl", "ftruncate")),
    *((load, load, "", ("open",)) for load in LOADS),
    ("cache-cold", "cache-cold", "", ("open", "openat", "fcntl")),
    ("cache-warm", "cache-warm", "", ("open", "fcntl")),
) for call in calls]


@pytest.mark.parametrize("operation, base, call", [case[1:] for case in INTERRUPTED],
                         ids=[f"{label}-{call}" for label, _, _, call in INTERRUPTED])
def test_an_interrupted_call_is_asked_again(tmp_path, preload_library, operation, base, call):
    problems, calls = in_child([preload_library("fault_hooks")], interrupt_each, str(tmp_path), operation, base, call)
    assert calls > 0, f"{operation} makes no {call} call: this tests nothing"
    assert not problems, "\n".join(problems)


# An ACL read that every try finds interrupted gives up with that error (InterruptedError, as Python raises EINTR), not
# one of its own making; the old file or the cache folder is left as it was.
@pytest.mark.parametrize("operation, call", [("save-nii", "lgetxattr"), ("cache-cold", "fgetxattr"),
                                             ("cache-warm", "getxattr")])
def test_an_acl_read_interrupted_every_time_fails_with_eintr(tmp_path, preload_library, operation, call):
    got = in_child([preload_library("fault_hooks")], fail_once, str(tmp_path), operation, "", call, "1+", "EINTR")
    assert got["error"] is not None, f"{operation} made no {call} call"
    kind, number, _, text = got["error"]
    assert (kind, number) == ("InterruptedError", errno.EINTR), text
    assert got["after"] == got["before"]
