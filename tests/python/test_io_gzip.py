"""test_io_gzip.py - .nii.gz files against Python's gzip and zlib modules as the independent reference."""
import gzip
import os
import zlib

import numpy as np
import pytest

import quarn


def volume(shape, seed=0):
    return np.random.default_rng(seed).normal(100.0, 20.0, size=shape).astype(np.float32)


@pytest.mark.parametrize(
    "shape, xfl",
    [
        ((64, 64, 63), 4),   # 1,032,544-byte stream: stored blocks
        ((64, 64, 64), 0),   # 1,048,928 bytes: parallel level-3 deflate
        ((100, 90, 80), 0),  # several MiB, not a whole number of 128 KiB chunks
    ],
)
def test_saved_gzip_is_one_member_holding_the_nii_bytes(tmp_path, shape, xfl):
    image = quarn.NiftiImage(volume(shape))
    image.save(str(tmp_path / "a.nii"))
    image.save(str(tmp_path / "a.nii.gz"))
    nii = (tmp_path / "a.nii").read_bytes()
    gz = (tmp_path / "a.nii.gz").read_bytes()

    assert gz[:4] == b"\x1f\x8b\x08\x00"
    assert gz[4:8] == b"\0\0\0\0"  # MTIME
    assert gz[8] == xfl
    assert gz[9] == 255  # OS unknown
    assert gzip.decompress(gz) == nii
    member = zlib.decompressobj(wbits=31)
    assert member.decompress(gz) == nii
    assert member.eof and member.unused_data == b""  # exactly one member

    loaded = quarn.load(str(tmp_path / "a.nii.gz")).to_numpy()
    np.testing.assert_array_equal(loaded, volume(shape))


def test_saving_twice_gives_identical_files(tmp_path):
    image = quarn.NiftiImage(volume((128, 96, 40), seed=3))
    image.save(str(tmp_path / "a.nii"))
    image.save(str(tmp_path / "1.nii.gz"))
    image.save(str(tmp_path / "2.nii.gz"))
    first, second = (tmp_path / "1.nii.gz").read_bytes(), (tmp_path / "2.nii.gz").read_bytes()
    # Both hold the stream before they are compared: a failure tells a corrupt file from a mere difference.
    assert gzip.decompress(first) == gzip.decompress(second) == (tmp_path / "a.nii").read_bytes()
    assert first == second


def nii_bytes_of(tmp_path, data):
    quarn.NiftiImage(data).save(str(tmp_path / "ref.nii"))
    return (tmp_path / "ref.nii").read_bytes()


@pytest.mark.parametrize(
    "split",
    [
        lambda n: [n - 10, 10],       # last member tiny: the first overflows the trailer's estimate
        lambda n: [400, n - 400],     # first member only the header: it parses short
        lambda n: [n // 3, n // 3, n - 2 * (n // 3)],
    ],
    ids=["first-overflows", "first-short", "three"],
)
def test_multi_member_files_from_python_load_whole(tmp_path, split):
    data = volume((40, 30, 20), seed=1)
    nii = nii_bytes_of(tmp_path, data)
    parts, at = [], 0
    for size in split(len(nii)):
        parts.append(gzip.compress(nii[at:at + size], compresslevel=6))
        at += size
    path = tmp_path / "multi.nii.gz"
    path.write_bytes(b"".join(parts))
    np.testing.assert_array_equal(quarn.load(str(path)).to_numpy(), data)


def test_gzip_header_with_name_and_time_loads(tmp_path):
    data = volume((10, 11, 12), seed=2)
    nii = nii_bytes_of(tmp_path, data)
    path = tmp_path / "named.nii.gz"
    with open(path, "wb") as raw, gzip.GzipFile(filename="scan.nii", mode="wb", fileobj=raw, mtime=1234567) as f:
        f.write(nii)
    assert path.read_bytes()[3] & 0x08  # FNAME present
    np.testing.assert_array_equal(quarn.load(str(path)).to_numpy(), data)


def corrupt_crc(gz):
    return gz[:-8] + bytes([gz[-8] ^ 0xFF]) + gz[-7:]


@pytest.mark.parametrize(
    "make, fragment",
    [
        (lambda nii: corrupt_crc(gzip.compress(nii)), "invalid gzip data"),
        (lambda nii: gzip.compress(nii)[:-100], "invalid gzip data"),
        (lambda nii: b"not a gzip file at all" * 20, "invalid gzip data"),
        (lambda nii: gzip.compress(nii[:-10]) + corrupt_crc(gzip.compress(nii[-10:])),
         "gzip stream decode failed: corrupt gzip stream does not have a matching checksum"),
        (lambda nii: gzip.compress(nii[:-1]), "decompressed size"),
    ],
    ids=["crc", "truncated", "not-gzip", "second-member-crc", "short-content"],
)
def test_bad_gzip_input_raises_value_error(tmp_path, make, fragment):
    nii = nii_bytes_of(tmp_path, volume((8, 8, 8)))
    path = tmp_path / "bad.nii.gz"
    path.write_bytes(make(nii))
    with pytest.raises(ValueError) as info:
        quarn.load(str(path))
    assert str(info.value).startswith(f"Failed to load {path}: ")
    assert fragment in str(info.value)


@pytest.fixture
def restore_affinity():
    cpus = os.sched_getaffinity(0)
    yield sorted(cpus)
    os.sched_setaffinity(0, cpus)


def test_same_bytes_on_one_two_and_all_cpus(tmp_path, restore_affinity):
    # The writer uses as many threads as the affinity mask allows; the file must not depend on it.
    data = volume((96, 80, 70), seed=4)  # ~2 MiB: 17 chunks, the last one partial
    image = quarn.NiftiImage(data)
    nii = nii_bytes_of(tmp_path, data)
    cpus = restore_affinity
    files = []
    for subset in ({cpus[0]}, set(cpus[:2]), set(cpus)):
        os.sched_setaffinity(0, subset)
        path = tmp_path / f"{len(subset)}.nii.gz"
        image.save(str(path))
        files.append(path.read_bytes())
    assert files[1] == files[0] and files[2] == files[0]
    assert files[0][8] == 0 and files[0][9] == 255
    assert gzip.decompress(files[0]) == nii


@pytest.mark.parametrize("trailer, loads", [
    (bytes(4), True),                              # tape-style zero padding
    (bytes(1000), True),
    (b"\x01" + bytes(3), False),                   # garbage whose last 4 bytes read as a tiny ISIZE
    (b"garbage" + (10**6).to_bytes(4, "little"), False),  # ... or as a plausible one
    (b"\x1f\x8b\x08\x00" + bytes(6), False),       # a member header cut short
])
def test_bytes_after_the_last_member(tmp_path, trailer, loads):
    values = volume((20, 10, 5))
    quarn.NiftiImage(values).save(str(tmp_path / "a.nii.gz"))
    path = tmp_path / "b.nii.gz"
    path.write_bytes((tmp_path / "a.nii.gz").read_bytes() + trailer)
    for reader in (quarn.load, quarn.load_cached):
        if loads:
            np.testing.assert_array_equal(reader(str(path)).to_numpy(), values)
        else:
            with pytest.raises(ValueError, match=": gzip stream decode failed: "):
                reader(str(path))
    quarn.clear_decompression_cache()


def test_bytes_after_the_last_member_agree_with_pythons_gzip(tmp_path):
    gz = gzip.compress(b"x" * 1000, mtime=0)
    assert gzip.decompress(gz + bytes(4)) == b"x" * 1000
    with pytest.raises(gzip.BadGzipFile):
        gzip.decompress(gz + b"garbage!")
