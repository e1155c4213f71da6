"""Shared fixtures: a hand-built NIfTI-1 writer for files other tools cannot make (f16, bf16, odd headers),
nibabel-written volumes with the patch-origin arithmetic of the loader tests, files rewritten in place the way a cache
keyed by a file must notice, and a guard that fails any test writing a setting the whole machine shares."""
import builtins
import contextlib
import errno
import gzip
import io
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap
import time

import nibabel as nib

import numpy as np
import pytest

# Datatype code, NumPy dtype of the stored values (None: stored as raw 16-bit patterns).
DATATYPES = {
    "u8": (2, np.uint8),
    "i8": (256, np.int8),
    "i16": (4, np.int16),
    "u16": (512, np.uint16),
    "i32": (8, np.int32),
    "u32": (768, np.uint32),
    "i64": (1024, np.int64),
    "u64": (1280, np.uint64),
    "f16": (16384, np.float16),
    "bf16": (16385, None),
    "f32": (16, np.float32),
    "f64": (64, np.float64),
}


def nifti1_header(shape, datatype, bitpix, *, endian="<", slope=1.0, inter=0.0, vox_offset=352,
                  affine=None):
    """A 348-byte NIfTI-1 header; every field not listed is zero."""
    h = bytearray(348)
    struct.pack_into(endian + "i", h, 0, 348)                          # sizeof_hdr
    dims = [len(shape)] + list(shape) + [1] * (7 - len(shape))
    struct.pack_into(endian + "8h", h, 40, *dims)                      # dim[0..7]
    struct.pack_into(endian + "h", h, 70, datatype)                    # datatype
    struct.pack_into(endian + "h", h, 72, bitpix)                      # bitpix
    struct.pack_into(endian + "8f", h, 76, 1.0, 1, 1, 1, 1, 1, 1, 1)   # pixdim (qfac 1)
    struct.pack_into(endian + "f", h, 108, vox_offset)                 # vox_offset
    struct.pack_into(endian + "f", h, 112, slope)                      # scl_slope
    struct.pack_into(endian + "f", h, 116, inter)                      # scl_inter
    h[123] = 2                                                          # xyzt_units: mm
    affine = np.eye(4) if affine is None else np.asarray(affine)
    struct.pack_into(endian + "h", h, 252, 0)                          # qform_code
    struct.pack_into(endian + "h", h, 254, 1)                          # sform_code
    for row in range(3):                                                # srow_x, srow_y, srow_z
        struct.pack_into(endian + "4f", h, 280 + 16 * row, *affine[row])
    h[344:348] = b"n+1\0"                                               # magic
    return bytes(h)


def nifti1_file(values, dtype_name, *, endian="<", slope=1.0, inter=0.0, vox_offset=352, raw_bits=None):
    """Whole .nii bytes holding `values` (a 3-D array) in NIfTI order; `raw_bits` (uint16) for bf16."""
    code, np_dtype = DATATYPES[dtype_name]
    if raw_bits is not None:
        stored = np.asarray(raw_bits, dtype=np.uint16)
    else:
        stored = np.asarray(values, dtype=np_dtype)
    stored = stored.astype(stored.dtype.newbyteorder(endian))
    header = nifti1_header(stored.shape, code, stored.dtype.itemsize * 8, endian=endian, slope=slope,
                           inter=inter, vox_offset=vox_offset)
    fill = b"\0" * (vox_offset - len(header))
    return header + fill + stored.tobytes(order="F")


def write_file(directory, name, data):
    """Writes hand-built NIfTI bytes to directory/name, gzip-compressed when the name ends in .gz."""
    path = directory / name
    path.write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
    return str(path)


# ---- No test changes a machine-wide setting ----

def opened_path(path, dir_fd=None):
    """The absolute path, symbolic links followed, that an open of `path` (relative to `dir_fd`) reaches; None for an
    open of a descriptor."""
    if isinstance(path, int):
        return None
    path = os.fsdecode(path)
    if dir_fd is not None and not os.path.isabs(path):
        path = os.path.join(os.readlink(f"/proc/self/fd/{dir_fd}"), path)
    return os.path.realpath(path)


def refuse_machine_settings(path, dir_fd=None):
    """Fails the running test where the path is one of the kernel's settings under /proc/sys, which every user of the
    machine shares. pytest.fail is no Exception, so a test's own `except OSError` or `except Exception` lets it by."""
    where = opened_path(path, dir_fd)
    if where is not None and (where == "/proc/sys" or where.startswith("/proc/sys/")):
        test = os.environ.get("PYTEST_CURRENT_TEST", "a test").rsplit(" ", 1)[0]
        pytest.fail(f"{test} opens {where} to write: a test never changes a setting the whole machine shares")


@pytest.fixture(scope="session", autouse=True)
def no_machine_settings_written():
    """Every open for writing made in this process, fixtures' included, is checked by refuse_machine_settings."""
    os_open, io_open = os.open, io.open
    writes = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND

    def guarded_os_open(path, flags, *args, dir_fd=None, **kwargs):
        if flags & writes:
            refuse_machine_settings(path, dir_fd)
        return os_open(path, flags, *args, dir_fd=dir_fd, **kwargs)

    def guarded_open(file, mode="r", *args, **kwargs):
        if any(c in mode for c in "wax+"):
            refuse_machine_settings(file)
        return io_open(file, mode, *args, **kwargs)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(os, "open", guarded_os_open)
        patch.setattr(io, "open", guarded_open)
        patch.setattr(builtins, "open", guarded_open)
        yield


@pytest.fixture
def write_nifti(tmp_path):
    """Writes hand-built NIfTI bytes to tmp_path/name, gzip-compressed when the name ends in .gz."""
    return lambda name, data: write_file(tmp_path, name, data)


def nibabel_volume(path, values, affine):
    """`values` written by nibabel, an independent writer, in their own dtype (.nii.gz compressed by name)."""
    image = nib.Nifti1Image(values, affine)
    image.header.set_data_dtype(values.dtype)
    nib.save(image, str(path))
    return str(path)


def patch_origin(patch, affine):
    """The voxel origin a patch was cut at, from its affine's translation (for a diagonal source affine)."""
    shift = np.array(patch.affine)[:3, 3] - np.asarray(affine)[:3, 3]
    return tuple(int(round(v)) for v in shift / np.diag(np.asarray(affine))[:3])


@pytest.fixture
def volume_beyond_memory(tmp_path):
    """A .nii file of a float32 volume twice as large as the machine's memory and swap, whose voxels are a hole (no
    disk is spent on them), and its shape: nothing can allocate room for the volume. Skipped where the kernel grants
    any allocation (vm.overcommit_memory 1), which would then be filled."""
    with open("/proc/sys/vm/overcommit_memory") as f:
        if f.read().strip() == "1":
            pytest.skip("this kernel grants every allocation")
    with open("/proc/meminfo") as f:
        sizes = {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f}
    slice_bytes = 8192 * 8192 * 4
    shape = (8192, 8192, -(-2 * (sizes["MemTotal"] + sizes["SwapTotal"]) // slice_bytes))
    path = tmp_path / "beyond_memory.nii"
    with open(path, "wb") as f:
        f.write(nifti1_header(shape, 16, 32) + bytes(4))  # float32, then the 4 bytes up to vox_offset 352
        f.truncate(352 + slice_bytes * shape[2])
    return str(path), shape


# ---- Files rewritten in place ----

def rewrite_in_place_keeping_mtime(path, data):
    """Writes `data` over the file in place (the same inode, which has their length already) and puts its
    modification time back, as cp -p or touch -r would: only the change time tells. Returns once that has moved,
    as it does for every such rewrite (where change times tick coarsely, at a later tick)."""
    before = os.stat(path)
    assert len(data) == before.st_size
    with open(path, "r+b") as f:
        f.write(data)
    while True:
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        after = os.stat(path)
        assert after.st_ino == before.st_ino and after.st_mtime_ns == before.st_mtime_ns
        if after.st_ctime_ns != before.st_ctime_ns:
            return
        time.sleep(0.001)


def same_length_pair(shape=(6, 5, 4)):
    """Two NIfTI files of one byte length with other headers and voxels: int16 of slope 1, then uint16 of
    slope 3. Returns both, and the scaled float32 values of the second."""
    rng = np.random.default_rng(8)
    old = rng.integers(-300, 300, size=shape).astype(np.int16)
    new = rng.integers(0, 60000, size=shape).astype(np.uint16)
    return nifti1_file(old, "i16"), nifti1_file(new, "u16", slope=3.0), new.astype(np.float32) * 3


def file_bytes_for(path, data):
    """NIfTI bytes as stored at `path`: gzip of stored blocks when it ends in .gz, so that NIfTI files of one
    length stay of one length."""
    return gzip.compress(data, compresslevel=0, mtime=0) if str(path).endswith(".gz") else data


def bytes_read(call):
    """`call`'s result and the bytes this thread read (/proc/thread-self/io's rchar) while it ran: a cache hit
    reads none of the file, a miss all of it (reading the counter adds a few hundred bytes). The thread's own
    count, since other threads of the process (pytest-xdist's channel) read at any time."""
    def rchar():
        with open("/proc/thread-self/io", "rb") as f:
            return int(next(line for line in f.read().split(b"\n") if line.startswith(b"rchar:")).split()[1])
    before = rchar()
    result = call()
    return result, rchar() - before


@pytest.fixture(scope="session")
def preload_library(tmp_path_factory):
    """Builds one of the tests' C libraries that a child process preloads or loads (`save_hooks`, `nfs_lock_rules`,
    `fault_hooks`, `hanging_folder_sync`, `static_tls`), once: returns a function of the library's name giving the
    path of the shared object."""
    built = {}

    def build(name):
        if name not in built:
            library = str(tmp_path_factory.mktemp("preload") / f"{name}.so")
            source = os.path.join(os.path.dirname(__file__), f"{name}.c")
            subprocess.run([os.environ.get("CC", "cc"), "-shared", "-fPIC", "-O1", "-o", library, source, "-ldl"],
                           check=True)
            built[name] = library
        return built[name]

    return build


@pytest.fixture
def mount_tmpfs(tmp_path):
    """Mounts a fresh tmpfs with the given mount options under tmp_path and returns its path, unmounted after the
    test; the test is skipped where this process may not mount."""
    mounted = []

    def mount(options):
        mountpoint = tmp_path / f"tmpfs{len(mounted)}"
        mountpoint.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(mountpoint)], capture_output=True,
                              text=True)
        if done.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
        mounted.append(mountpoint)
        return mountpoint

    yield mount
    for mountpoint in mounted:
        subprocess.run(["umount", "--lazy", str(mountpoint)], check=True)


SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "passthrough_fs.py")


def mounted(mountpoint):
    """Whether a FUSE file system is mounted at the path, from the mount table (which never waits on the server)."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == mountpoint and fields[fields.index("-") + 1].startswith("fuse"):
                return True
    return False


def unmount(mountpoint, server):
    """Unmounts and reaps the server, which ends once unmounted. A mount still in use (by a test that failed holding
    a file or map on it) is detached lazily, and its server, which would serve it until that use ends, is stopped."""
    if mounted(mountpoint) and subprocess.run(["fusermount3", "-u", mountpoint], capture_output=True).returncode != 0:
        subprocess.run(["fusermount3", "-uz", mountpoint], capture_output=True)
        server.terminate()
    try:
        server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
    if mounted(mountpoint):  # the server was killed with its mount still there
        subprocess.run(["fusermount3", "-uz", mountpoint], check=True)


@contextlib.contextmanager
def served(tmp_path, use_ino, *options):
    """The pass-through file system of passthrough_fs.py over a fresh backing directory, served by a process of its own
    (a quarn call waiting on the file system must not wait on its own process), whose output goes to server.log in
    tmp_path: yields the mount point and the backing directory."""
    if not os.path.exists("/dev/fuse"):
        pytest.skip("/dev/fuse is missing: no FUSE file system can be mounted here")
    tmp = os.path.realpath(tmp_path)  # as the mount table names it
    mountpoint, backing = os.path.join(tmp, "mnt"), os.path.join(tmp, "backing")
    os.mkdir(mountpoint)
    os.mkdir(backing)
    with open(os.path.join(tmp, "server.log"), "w+") as log:
        # mfusepy would take libfuse 2 where both are installed; the set-up installs libfuse 3.
        server = subprocess.Popen(
            [sys.executable, SERVER, backing, mountpoint, "use_ino" if use_ino else "no_ino", *options],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            env=dict(os.environ, FUSE_LIBRARY_NAME="fuse3"))
        try:
            deadline = time.monotonic() + 30
            while not mounted(mountpoint):
                if server.poll() is not None or time.monotonic() > deadline:
                    log.seek(0)
                    pytest.fail(f"the pass-through file system did not mount (exit {server.poll()}):\n{log.read()}")
                time.sleep(0.02)
            yield mountpoint, backing
        finally:
            unmount(mountpoint, server)


@pytest.fixture
def open_folder():
    """A folder under /tmp that every user may search (pytest's own let their owner alone through), for tests that
    hand files to other users."""
    if os.geteuid() != 0:
        pytest.skip("only root can hand files to other users")
    base = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))
    os.chmod(base, 0o755)
    yield base
    shutil.rmtree(base)


# Calls a test module's function in a child as another user, dropped to from root after its imports (the interpreter
# may live where that user cannot read), with the user's own group (of the same number) and the supplementary groups
# given, holding the capabilities given (effective, as a service given them as ambient ones holds them), under the
# common umask 022; prints what it returns as JSON. Through setfsuid, the child stays root and is the user to the file
# system alone: setfsgid and setfsuid on the thread that calls the function, as a file server does for each user it
# acts for (the kernel takes the file system's capabilities away with root's file-system uid).
AS_USER = textwrap.dedent("""
    import ctypes, importlib, json, os, sys
    import numpy.random  # loaded on first use, which may be after the drop
    sys.path.insert(0, sys.argv[1])
    module = importlib.import_module(sys.argv[2])
    uid, groups, capabilities = int(sys.argv[3]), json.loads(sys.argv[4]), json.loads(sys.argv[5])
    through_setfsuid, function, args = sys.argv[6] == "setfsuid", sys.argv[7], sys.argv[8:]
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_KEEPCAPS, SYS_CAPGET, SYS_CAPSET, VERSION_3 = 8, 125, 126, 0x20080522
    header, sets = (ctypes.c_uint32 * 2)(VERSION_3, 0), (ctypes.c_uint32 * 6)()  # (effective, permitted, inheritable) x 2
    try:
        if through_setfsuid:  # the user to the file system on this thread alone, root otherwise
            os.setgroups(groups)
            libc.setfsgid(uid)
            libc.setfsuid(uid)
            if libc.setfsuid(-1) != uid:  # -1 changes nothing and gives the id back
                raise OSError(ctypes.get_errno(), "setfsuid")
        else:
            if capabilities and libc.prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0:
                raise OSError(ctypes.get_errno(), "prctl(PR_SET_KEEPCAPS)")
            os.setgroups(groups)
            os.setgid(uid)
            os.setuid(uid)
        if capabilities:  # kept as permitted across the drop; made effective again
            if libc.syscall(SYS_CAPGET, header, sets) != 0:
                raise OSError(ctypes.get_errno(), "capget")
            sets[0] = sets[3] = 0
            for capability in capabilities:
                sets[3 * (capability // 32)] |= 1 << capability % 32
            if libc.syscall(SYS_CAPSET, header, sets) != 0:
                raise OSError(ctypes.get_errno(), "capset")
    except OSError as error:
        print(json.dumps({"unreachable": f"cannot drop from root to uid {uid} here: {error}"}))
        sys.exit()
    os.umask(0o022)
    print(json.dumps({"returned": getattr(module, function)(*args)}))
""")


def held_capabilities():
    """The capabilities this process holds effective, as numbers."""
    with open("/proc/self/status") as status:
        mask = int(next(line for line in status if line.startswith("CapEff:")).split()[1], 16)
    return [capability for capability in range(64) if mask >> capability & 1]


def as_user(uid, function, *args, groups=(), capabilities=(), environment=None, through_setfsuid=False):
    """What `function`, of a test module, returns for the arguments (as str) when called by uid `uid`, a member of the
    `groups` too, holding the `capabilities` (numbers, as in linux/capability.h), in a child of the given environment
    (this one's by default); `through_setfsuid`, by root acting as `uid` to the file system alone. The test is skipped
    where this process cannot act as another user."""
    if os.geteuid() != 0:
        pytest.skip("acting as another user needs root")
    finished = subprocess.run([sys.executable, "-B", "-c", AS_USER, os.path.dirname(__file__), function.__module__,
                               str(uid), json.dumps(list(groups)), json.dumps(list(capabilities)),
                               "setfsuid" if through_setfsuid else "setuid", function.__name__,
                               *map(str, args)],
                              capture_output=True, text=True, env=environment)
    assert finished.returncode == 0, finished.stderr[-2000:]
    outcome = json.loads(finished.stdout)
    if "unreachable" in outcome:
        pytest.skip(outcome["unreachable"])
    return outcome["returned"]


def outcome_of(call):
    """"saved" where the call returns, else the OSError it raised as its class name, errno and file name."""
    try:
        call()
        return "saved"
    except OSError as error:
        return [type(error).__name__, error.errno, error.filename]


def try_to_read(path):
    """Whether this process may read the file: "read" or "PermissionError"."""
    try:
        with open(path, "rb") as f:
            f.read(1)
        return "read"
    except PermissionError:
        return "PermissionError"


def access_acl(*entries):
    """The kernel's form of an access ACL, as it reads it back: (tag, permissions[, id]) entries, tags 1 owner, 2 user,
    4 owning group, 8 group, 16 mask, 32 others; an entry of no one user or group has no id."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perms, ident[0] if ident else 0xFFFFFFFF)
                                           for tag, perms, *ident in entries)


def hand_over(path, owner, group, mode, acl=None):
    """Gives the file to `owner` and `group` with `mode`, then the access ACL `acl` (in the kernel's form), which sets
    the mode's bits again; with none, the file keeps none, also where its folder's default ACL gave it one."""
    os.chown(path, owner, group)
    os.chmod(path, mode)
    if acl:
        os.setxattr(path, "system.posix_acl_access", acl)
        return
    try:
        os.removexattr(path, "system.posix_acl_access")
    except OSError as error:
        if error.errno != errno.ENODATA:
            raise
