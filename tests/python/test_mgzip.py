"""test_mgzip.py - Mgzip files against Python's gzip/zlib and the gzip command, a minimal writer of our own, hostile files."""
import gzip
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import quarn
from conftest import nifti1_file

MIB = 1 << 20


def image_with_stream_length(tmp_path, length):
    """A u8 image whose .nii stream is exactly `length` bytes: a 100 x m data block after a padded header."""
    m = (length - 400) // 100
    values = np.random.default_rng(1).integers(0, 40, size=(100, m, 1), dtype=np.uint8)
    path = tmp_path / "source.nii"
    path.write_bytes(nifti1_file(values, "u8", vox_offset=length - values.size))
    return quarn.load(str(path))


def members_of(data):
    """(offset, member size field, ISIZE) of each member, walking the recorded sizes."""
    out, pos = [], 0
    while pos < len(data):
        size = struct.unpack_from("<I", data, pos + 16)[0]
        out.append((pos, size, struct.unpack_from("<I", data, pos + size - 4)[0]))
        pos += size
    return out


def mgzip_member(block, level=6):
    """A member as a minimal independent writer makes it: zlib raw deflate, 'IG' subfield with the size."""
    deflater = zlib.compressobj(level, zlib.DEFLATED, -15)
    body = deflater.compress(block) + deflater.flush()
    size = 20 + len(body) + 8
    header = bytes([0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 255]) + struct.pack("<H", 8) + b"IG" + struct.pack("<HI", 4, size)
    return header + body + struct.pack("<II", zlib.crc32(block), len(block) & 0xFFFFFFFF)


def mgzip_file(stream, block_size):
    return b"".join(mgzip_member(stream[i:i + block_size]) for i in range(0, len(stream), block_size))


@pytest.mark.parametrize("length, isizes", [
    (3 * MIB + 10, [MIB, MIB, MIB, 10]),
    (2 * MIB, [MIB, MIB]),
    (1000, [1000]),
])
def test_written_file_is_gzip_of_the_nii_bytes_for_any_thread_count(tmp_path, length, isizes):
    image = image_with_stream_length(tmp_path, length)
    image.save(str(tmp_path / "a.nii"))
    nii = (tmp_path / "a.nii").read_bytes()
    assert len(nii) == length
    quarn.save_mgzip(image, str(tmp_path / "one.nii.mgz"), num_threads=1)
    quarn.save_mgzip(image, str(tmp_path / "eight.nii.mgz"), 8)
    data = (tmp_path / "one.nii.mgz").read_bytes()
    eight = (tmp_path / "eight.nii.mgz").read_bytes()

    # Each file holds the stream before the two are compared, so a failure tells a corrupt file from two
    # valid encodings that differ.
    assert gzip.decompress(data) == nii
    assert gzip.decompress(eight) == nii
    assert data == eight
    members = members_of(data)
    assert [isize for _, _, isize in members] == isizes
    assert sum(size for _, size, _ in members) == len(data)  # each size field reaches the next member
    for offset, _, _ in members:
        assert data[offset:offset + 4] == b"\x1f\x8b\x08\x04" and data[offset + 9] == 255
        assert data[offset + 10:offset + 16] == b"\x08\x00IG\x04\x00"
    if shutil.which("gzip"):
        out = subprocess.run(["gzip", "-dc", str(tmp_path / "one.nii.mgz")], capture_output=True, check=True)
        assert out.stdout == nii


@pytest.mark.parametrize("threads", [0, 1, 3, 64])
@pytest.mark.parametrize("block_size", [4096, 1000, 300])
def test_reads_files_of_another_writer(tmp_path, threads, block_size):
    values = np.random.default_rng(2).normal(size=(17, 13, 11)).astype(np.float32)
    quarn.NiftiImage(values).save(str(tmp_path / "a.nii"))
    nii = (tmp_path / "a.nii").read_bytes()
    path = tmp_path / "b.nii.mgz"
    path.write_bytes(mgzip_file(nii, block_size))
    np.testing.assert_array_equal(quarn.load_mgzip(str(path), threads).to_numpy(), values)


def test_reads_a_last_member_of_one_byte(tmp_path):
    values = np.arange(4 * 4 * 4, dtype=np.uint8).reshape(4, 4, 4)
    quarn.NiftiImage(values.astype(np.float32)).with_dtype("u8").save(str(tmp_path / "a.nii"))
    nii = (tmp_path / "a.nii").read_bytes()
    path = tmp_path / "b.nii.mgz"
    path.write_bytes(mgzip_member(nii[:-1]) + mgzip_member(nii[-1:]))
    np.testing.assert_array_equal(quarn.load_mgzip(str(path)).to_numpy_native(), values)


def test_zero_padding_after_the_last_member_is_skipped_other_trailing_bytes_fail(tmp_path):
    values = np.arange(64, dtype=np.int16).reshape(4, 4, 4)
    image = quarn.NiftiImage(values.astype(np.float32)).with_dtype("i16")
    quarn.save_mgzip(image, str(tmp_path / "a.nii.mgz"))
    data = (tmp_path / "a.nii.mgz").read_bytes()
    (tmp_path / "pad.nii.mgz").write_bytes(data + bytes(4))
    np.testing.assert_array_equal(quarn.load_mgzip(str(tmp_path / "pad.nii.mgz")).to_numpy_native(), values)
    for junk in (b"\x01", b"abc" + bytes(30)):
        (tmp_path / "junk.nii.mgz").write_bytes(data + junk)
        with pytest.raises(ValueError, match="mgzip decompression failed"):
            quarn.load_mgzip(str(tmp_path / "junk.nii.mgz"))


def hostile_files(tmp_path):
    """Files that must fail cleanly: (name, bytes, text the error must hold)."""
    nii = image_with_stream_length(tmp_path, 4000)
    nii.save(str(tmp_path / "src.nii"))
    good = mgzip_member((tmp_path / "src.nii").read_bytes())
    size = len(good)

    def with_size(member, new_size):
        return member[:16] + struct.pack("<I", new_size) + member[20:]

    huge_isize = good[:-4] + struct.pack("<I", 0xFFFFFFF0)
    bad_crc = good[:-8] + struct.pack("<I", (struct.unpack_from("<I", good, size - 8)[0] ^ 1)) + good[-4:]
    short_isize = good[:-4] + struct.pack("<I", 3999)
    return [
        ("huge_isize", huge_isize, "claims 4294967280 bytes"),
        ("size_0", with_size(good, 0), "member size 0 is below"),
        ("size_27", with_size(good, 27), "member size 27 is below"),
        ("beyond_file", with_size(good, size + 1), f"member size {size + 1} but {size} bytes left"),
        ("truncated", good[:-5], f"member size {size} but {size - 5} bytes left"),
        ("header_only", good[:12], "truncated member header"),
        ("bad_crc", bad_crc, "Invalid checksum, found"),
        ("short_isize", short_isize, "more than its ISIZE of 3999 bytes"),
        ("corrupt", good[:40] + bytes(b ^ 0x55 for b in good[40:-8]) + good[-8:], "deflate decompression error"),
    ]


def test_hostile_files_fail_with_clear_errors_within_a_small_memory_limit(tmp_path):
    cases = hostile_files(tmp_path)
    for name, data, _ in cases:
        (tmp_path / f"{name}.mgz").write_bytes(data)
    # In a child whose address space may grow by at most 256 MiB past what the import took.
    script = textwrap.dedent(f"""
        import resource, sys
        import quarn
        vm = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20), resource.RLIM_INFINITY))
        for name in {[name for name, _, _ in cases]!r}:
            try:
                quarn.load_mgzip({str(tmp_path)!r} + "/" + name + ".mgz", 8)
                print(name, "LOADED")
            except Exception as e:
                print(name, type(e).__name__, str(e).replace("\\n", " "))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = dict(line.split(" ", 1) for line in out.stdout.splitlines())
    for name, _, text in cases:
        assert lines[name].startswith("ValueError Failed to load_mgzip"), (name, lines[name])
        assert "mgzip decompression failed: " in lines[name] and text in lines[name], (name, lines[name])


def test_plain_gzip_is_not_mgzip(tmp_path):
    image = quarn.NiftiImage(np.zeros((4, 4, 4), np.float32))
    image.save(str(tmp_path / "a.nii.gz"))
    path = str(tmp_path / "a.nii.gz")
    with pytest.raises(ValueError) as info:
        quarn.load_mgzip(path)
    assert str(info.value) == (f"Failed to load_mgzip {path}: mgzip decompression failed: "
                               "Invalid block header: Extra field flag not set")


@pytest.mark.parametrize("content, answer", [
    (b"", False),
    (b"\x1f\x8b\x08\x04\0\0\0\0\0", False),                        # 9 bytes
    (b"PK\x03\x04" + bytes(100), False),                            # not gzip
    (gzip.compress(bytes(1000), mtime=0), False),                   # one member
    (gzip.compress(b"a", mtime=0) + gzip.compress(b"b", mtime=0), False),  # plain gzip members record no size
    (gzip.compress(os.urandom(40000), mtime=0) + gzip.compress(b"b", mtime=0), False),
    (mgzip_member(b"a" * 1000), True),                               # one sized member: the size ends the file
    (mgzip_file(os.urandom(100000), 65536), True),                   # the second member far past 32 KiB
    (mgzip_member(b"a") + bytes(70000), True),                       # zero padding after the member
    (mgzip_member(b"a") + bytes(100) + b"\x01", False),              # padding that is not all zero
    (mgzip_member(b"a") + gzip.compress(b"b", mtime=0), False),      # the next member has no size
    (mgzip_member(b"a") + b"junk" * 10, False),
    (mgzip_member(b"a")[:-1], False),                                # the size runs past the end
    (mgzip_member(b"a") + b"\x1f", False),                           # one byte more than the size
    (mgzip_member(b"a")[:16] + struct.pack("<I", 20) + mgzip_member(b"a")[20:], False),  # size below a member
], ids=["empty", "9-bytes", "zip", "gzip", "gzip-members", "gzip-far-member", "one-member", "far-member",
        "zero-padding", "bad-padding", "next-plain-gzip", "junk-after", "size-past-end", "byte-after",
        "size-below-member"])
def test_is_mgzip(tmp_path, content, answer):
    (tmp_path / "f").write_bytes(content)
    assert quarn.is_mgzip(str(tmp_path / "f")) is answer


@pytest.mark.parametrize("shape", [(128, 128, 40), (8, 8, 8)], ids=["several-members", "one-member"])
def test_saved_files_are_mgzip(tmp_path, shape):
    # Noise compresses little, so the first member is about 1 MiB long.
    values = np.random.default_rng(0).normal(size=shape).astype(np.float32)
    quarn.save_mgzip(quarn.NiftiImage(values), str(tmp_path / "a.nii.mgz"))
    assert quarn.is_mgzip(str(tmp_path / "a.nii.mgz")) is True


def test_is_mgzip_of_a_small_saved_file_and_io_errors(tmp_path):
    quarn.save_mgzip(quarn.NiftiImage(np.zeros((128, 128, 20), np.float32)), str(tmp_path / "a.nii.mgz"))
    assert quarn.is_mgzip(str(tmp_path / "a.nii.mgz")) is True
    with pytest.raises(FileNotFoundError, match=r"^\[Errno 2\] is_mgzip check failed: I/O error: No such file") as e:
        quarn.is_mgzip(str(tmp_path / "missing"))
    assert e.value.filename == str(tmp_path / "missing")


@pytest.mark.parametrize("name, expected", [
    ("brain.nii.gz", "brain.nii.mgz"),
    ("brain.gz", "brain.nii.mgz"),
    ("brain.nii", "brain.nii.mgz"),
    ("brain.nii.mgz", "brain.nii.mgz"),
])
def test_convert_to_mgzip_default_path(tmp_path, name, expected):
    values = np.arange(60, dtype=np.float32).reshape(3, 4, 5)
    src = tmp_path / name
    if name.endswith(".mgz"):
        quarn.save_mgzip(quarn.NiftiImage(values), str(tmp_path / "x.nii"))
        os.rename(tmp_path / "x.nii", src)
        with pytest.raises(OSError, match="^convert_to_mgzip failed: invalid NIfTI magic"):
            quarn.convert_to_mgzip(str(src))  # read as .nii
        return
    quarn.NiftiImage(values).save(str(tmp_path / "x.nii.gz" if name.endswith("gz") else tmp_path / "x.nii"))
    os.rename(tmp_path / ("x.nii.gz" if name.endswith("gz") else "x.nii"), src)
    assert quarn.convert_to_mgzip(str(src)) == str(tmp_path / expected)
    np.testing.assert_array_equal(quarn.load_mgzip(str(tmp_path / expected)).to_numpy(), values)
    assert quarn.convert_to_mgzip(str(src), str(tmp_path / "given.mgz"), 2) == str(tmp_path / "given.mgz")


def test_argument_and_write_errors(tmp_path):
    with pytest.raises(ValueError, match="^invalid input path$"):
        quarn.convert_to_mgzip("")
    with pytest.raises(ValueError, match="^invalid input path$"):
        quarn.convert_to_mgzip("a/..")
    with pytest.raises(FileNotFoundError, match=r"^\[Errno 2\] convert_to_mgzip failed: I/O error: ") as e:
        quarn.convert_to_mgzip(str(tmp_path / "missing.nii"))
    assert e.value.filename == str(tmp_path / "missing.nii")
    image = quarn.NiftiImage(np.zeros((2, 2, 2), np.float32))
    with pytest.raises(FileNotFoundError, match=r"^\[Errno 2\] save_mgzip failed: I/O error: No such file") as e:
        quarn.save_mgzip(image, str(tmp_path / "no" / "a.nii.mgz"))
    assert e.value.filename == str(tmp_path / "no")  # the folder that is missing
    with pytest.raises(FileNotFoundError, match="load_mgzip: file not found"):
        quarn.load_mgzip(str(tmp_path / "missing.nii.mgz"))
    with pytest.raises(OverflowError):
        quarn.load_mgzip(str(tmp_path / "missing.nii.mgz"), -1)


def test_one_cpu_saves_and_loads_print_nothing(tmp_path):
    # A one-CPU affinity (taskset -c 0, a one-core batch job): a thread limit bounds the threads that compute for the
    # call, never more than the CPUs the process may use, so asking for eight must neither fail nor warn (TBB, asked
    # for more, warned on stderr at every call).
    script = textwrap.dedent(f"""
        import os
        os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
        import numpy as np
        import quarn
        image = quarn.NiftiImage(np.random.default_rng(0).normal(size=(64, 64, 80)).astype(np.float32))
        for threads in (0, 1, 8):
            path = {str(tmp_path)!r} + f"/a{{threads}}.nii.mgz"
            quarn.save_mgzip(image, path, threads)
            assert np.array_equal(quarn.load_mgzip(path, threads).to_numpy(), image.to_numpy())
        image.save({str(tmp_path)!r} + "/a.nii.gz")
        print("done")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "done\n"
    assert out.stderr == ""
