#!/usr/bin/env python3
"""make_release_jvol_files.py - writes .jvol files with an earlier quarn release, and the values they load to.

Run with the interpreter of an environment where that release is installed, never with the checkout's own build:
    /path/to/old-env/bin/python tests/data/make_release_jvol_files.py
The files in tests/data/release_jvol/ were made by the build of commit 2f0ce24 (quarn 0.1.0), whose records end at
`scl_inter` and whose files end with the record's checksum frame (a zstd skippable frame: magic 0x184D2A5A, payload
size 16, "JVOL", the record's length and CRC-32). The script refuses to run on a build that writes anything else.

Output, for each <name>:
  <name>.jvol                        the file as that release wrote it
  <name>_before_checksum_frame.jvol  the same file without its last 24 bytes, the checksum frame: what releases
                                     before commit f2fe38f wrote. That commit added the frame and changed nothing
                                     else the writer puts out (the pieces, their frames, levels and zstd parameters
                                     are those of the commit before it, and the record serialiser was not touched),
                                     so the data frames are byte for byte theirs.
  expected.npz                       per <name>: <name>.values, what load_jvol gave (the stored type,
                                     to_numpy_native; NaNs compared by bits), <name>.affine, for the scaled image
                                     <name>.scaled (to_numpy), for the lossy file <name>.half (load_jvol_downsampled
                                     with factor 2).
The sources are drawn from NumPy's generator with fixed seeds; lossless files load back exactly those values.
"""
import pathlib
import struct
import sys
import tempfile

import numpy as np

import quarn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "python"))
from jvol_files import checksum_frame, read_fields, zstd_decompress, zstd_frames  # noqa: E402 (libzstd, not quarn)

OUT = pathlib.Path(__file__).resolve().parent / "release_jvol"
CHECKSUM_FRAME_SIZE = 24
AFFINE = [[0.0, -2.0, 0.0, 10.0], [1.5, 0.0, 0.0, -3.0], [0.0, 0.0, 3.0, 7.0], [0.0, 0.0, 0.0, 1.0]]


def nifti1(values, datatype, slope, inter):
    """A little-endian NIfTI-1 file of `values` (column-major) with the given scaling and the fixed affine."""
    header = bytearray(352)
    struct.pack_into("<i", header, 0, 348)
    dims = [len(values.shape)] + list(values.shape) + [1] * (7 - len(values.shape))
    struct.pack_into("<8h", header, 40, *dims)
    struct.pack_into("<hh", header, 70, datatype, values.dtype.itemsize * 8)
    struct.pack_into("<8f", header, 76, 1.0, 1.5, 2.0, 3.0, 1.0, 1.0, 1.0, 1.0)
    struct.pack_into("<fff", header, 108, 352.0, slope, inter)
    struct.pack_into("<B", header, 123, 2)  # millimetres
    struct.pack_into("<hh", header, 252, 0, 1)  # qform_code 0, sform_code 1
    struct.pack_into("<12f", header, 280, *[v for row in AFFINE[:3] for v in row])
    header[344:348] = b"n+1\0"
    return bytes(header) + values.astype(values.dtype.newbyteorder("<")).tobytes(order="F")


def smooth(shape, rng):
    x, y, z = np.meshgrid(*[np.linspace(0, 1, n) for n in shape], indexing="ij")
    v = np.sin(3 * x) * np.cos(2 * y) + 0.5 * np.sin(5 * z + x)
    return (400 * v + rng.normal(0, 4, shape)).astype(np.float32)


def sources():
    """name -> (stored values, NIfTI bytes, save arguments)."""
    rng = np.random.default_rng(20261213)
    i16 = rng.integers(-16000, 16000, (7, 6, 5)).astype(np.int16)
    i16[0, 0, 0], i16[-1, -1, -1] = -32768, 32767
    f32 = (rng.standard_normal((5, 4, 3, 2)) * 100).astype(np.float32)
    f32.flat[:4] = [np.nan, np.inf, -np.inf, -0.0]
    return {
        "lossless_i16_scaled": (i16, nifti1(i16, 4, 2.0, -1.0), dict(lossless=True)),
        "lossless_f32_4d": (f32, nifti1(f32, 16, 1.0, 0.0), dict(lossless=True)),
        "lossy_f32_q80": (None, nifti1(smooth((12, 10, 8), rng), 16, 1.0, 0.0), dict(quality=80)),
    }


def check_written_by_that_release(path):
    """Its record ends at scl_inter, and the file with the record's checksum frame after the data frames."""
    data = path.read_bytes()
    frames = zstd_frames(data)
    record = zstd_decompress(data)
    assert frames[-1] == checksum_frame(record) and len(frames[-1]) == CHECKSUM_FRAME_SIZE, \
        f"{path} does not end with the checksum frame: run this with the release it names"
    assert read_fields(path)["flags"] is None, f"{path} has a flags word: run this with the release it names"
    return data


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    expected = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, (stored, nifti_bytes, save_args) in sources().items():
            source = pathlib.Path(tmp) / f"{name}.nii"
            source.write_bytes(nifti_bytes)
            path = OUT / f"{name}.jvol"
            quarn.save_jvol(quarn.load(str(source)), str(path), **save_args)
            data = check_written_by_that_release(path)
            loaded = quarn.load_jvol(str(path))
            values = loaded.to_numpy_native()
            if stored is not None:
                assert values.tobytes() == stored.tobytes(), f"{name} does not load back the values it saved"
            (OUT / f"{name}_before_checksum_frame.jvol").write_bytes(data[:-CHECKSUM_FRAME_SIZE])
            expected[f"{name}.values"] = values
            if name.endswith("_scaled"):
                expected[f"{name}.scaled"] = loaded.to_numpy()
            expected[f"{name}.affine"] = np.array(loaded.affine)
            if "lossy" in name:
                expected[f"{name}.half"] = quarn.load_jvol_downsampled(str(path), 2).to_numpy_native()
    np.savez_compressed(OUT / "expected.npz", **expected)


if __name__ == "__main__":
    main()
