#!/usr/bin/env python3
"""make_nibabel_headers.py - writes NIfTI headers with nibabel, plus the field values nibabel reads back.

Run from anywhere: python3 tests/data/make_nibabel_headers.py. Output goes to tests/data/nibabel_headers/:
  <name>.hdr  the raw header bytes nibabel produced (348 or 540 bytes)
  <name>.txt  one field per line, "key value [value ...]"; floats in shortest round-trip form,
              texts as hex of their UTF-8 bytes ("-" when empty).
Each header is written in both byte orders (<name>_le, <name>_be) from the same field values.
"""
import pathlib

import nibabel as nib
import numpy as np

OUT = pathlib.Path(__file__).resolve().parent / "nibabel_headers"

SPACE_CODES = {"unknown": 0, "meter": 1, "mm": 2, "micron": 3}
TIME_CODES = {"unknown": 0, "sec": 1, "msec": 2, "usec": 3}
DTYPE_CODES = {np.dtype(np.uint8): 2, np.dtype(np.int16): 4, np.dtype(np.int32): 8, np.dtype(np.float32): 16,
               np.dtype(np.float64): 64, np.dtype(np.int8): 256, np.dtype(np.uint16): 512,
               np.dtype(np.uint32): 768, np.dtype(np.int64): 1024, np.dtype(np.uint64): 1280}


def rotation(axis, degrees):
    t = np.deg2rad(degrees)
    c, s = np.cos(t), np.sin(t)
    i, j = [(1, 2), (0, 2), (0, 1)][axis]
    r = np.eye(3)
    r[i, i], r[i, j], r[j, i], r[j, j] = c, -s, s, c
    return r


def rotation_about(axis, degrees):
    # Rodrigues' formula: a turn about any unit axis.
    k = np.asarray(axis, dtype=np.float64) / np.linalg.norm(axis)
    t = np.deg2rad(degrees)
    cross = np.array([[0.0, -k[2], k[1]], [k[2], 0.0, -k[0]], [-k[1], k[0], 0.0]])
    return np.eye(3) + np.sin(t) * cross + (1.0 - np.cos(t)) * (cross @ cross)


def affine_of(rot, zooms, offset):
    a = np.eye(4)
    a[:3, :3] = rot @ np.diag(zooms)
    a[:3, 3] = offset
    return a


def build(header_class, endianness, spec):
    h = header_class(endianness=endianness)
    if spec.get("pair_magic"):
        h["magic"] = spec["pair_magic"]
    h.set_data_dtype(spec["dtype"])
    h.set_data_shape(spec["shape"])
    h.set_zooms(spec["zooms"])
    h.set_xyzt_units(*spec["units"])
    h["descrip"] = spec["descrip"]
    h["aux_file"] = spec["aux_file"]
    h["intent_code"] = spec["intent_code"]
    h.set_slope_inter(*spec["slope_inter"])
    h.set_qform(spec["qform"], code=spec["qform_code"])
    if spec["sform"] is None:
        h.set_sform(None, code=0)
    else:
        h.set_sform(spec["sform"], code=spec["sform_code"])
    h["vox_offset"] = spec["vox_offset"]
    return h


def text_hex(raw):
    # What a NIfTI reader makes of the fixed field: UTF-8 with replacement, trailing NULs dropped.
    text = bytes(raw).decode("utf-8", errors="replace").rstrip("\0")
    return text.encode("utf-8").hex() or "-"


def fields(h):
    # Everything from nibabel's own reading of the header it wrote.
    space, time = h.get_xyzt_units()
    f = lambda v: repr(float(v))
    lines = {
        "ndim": [str(int(h["dim"][0]))],
        "dim": [str(int(v)) for v in h["dim"][1:8]],
        "pixdim": [f(v) for v in h["pixdim"]],
        "vox_offset": [str(int(h["vox_offset"]))],
        "scl_slope": [f(h["scl_slope"])],
        "scl_inter": [f(h["scl_inter"])],
        "quatern": [f(h[k]) for k in ("quatern_b", "quatern_c", "quatern_d")],
        "qoffset": [f(h[k]) for k in ("qoffset_x", "qoffset_y", "qoffset_z")],
        "srow_x": [f(v) for v in h["srow_x"]],
        "srow_y": [f(v) for v in h["srow_y"]],
        "srow_z": [f(v) for v in h["srow_z"]],
        "intent_code": [str(int(h["intent_code"]))],
        "qform_code": [str(int(h["qform_code"]))],
        "sform_code": [str(int(h["sform_code"]))],
        "datatype": [str(DTYPE_CODES[h.get_data_dtype().newbyteorder("=")])],
        "spatial_units": [str(SPACE_CODES[space])],
        "temporal_units": [str(TIME_CODES[time])],
        "descrip": [text_hex(h["descrip"].tobytes())],
        "aux_file": [text_hex(h["aux_file"].tobytes())],
        "qform_affine": [f(v) for v in h.get_qform().ravel()],
        "best_affine": [f(v) for v in h.get_best_affine().ravel()],
    }
    return "".join(f"{k} {' '.join(v)}\n" for k, v in lines.items())


SPECS = {
    # NIfTI-1, 4D int16, oblique qform with a mirrored axis (qfac -1), separate sform, units and texts.
    "nifti1": dict(
        header=nib.Nifti1Header, dtype=np.int16, shape=(7, 5, 3, 2), zooms=(1.5, 2.25, 3.0, 0.5),
        units=("mm", "sec"), descrip="T1 scan \u2013 \u00b5m test".encode("utf-8"), aux_file=b"aux.txt",
        intent_code=3, slope_inter=(2.0, -3.5),
        qform=affine_of(rotation(2, 30.0) @ np.diag([1.0, 1.0, -1.0]), (1.5, 2.25, 3.0), (-90.0, 126.0, -72.0)),
        qform_code=2, sform=affine_of(rotation(0, 10.0), (1.5, 2.25, 3.0), (10.0, 20.0, 30.0)), sform_code=4,
        vox_offset=352),
    # NIfTI-1 two-file magic "ni1" with the data offset a single file would have; affine only in qform.
    "nifti1_pair": dict(
        header=nib.Nifti1Header, pair_magic=b"ni1", dtype=np.uint8, shape=(4, 6, 8), zooms=(0.8, 0.8, 1.2),
        units=("micron", "unknown"), descrip=b"pair", aux_file=b"", intent_code=0, slope_inter=(np.nan, np.nan),
        qform=affine_of(rotation(1, -20.0), (0.8, 0.8, 1.2), (1.0, 2.0, 3.0)), qform_code=1, sform=None,
        sform_code=0, vox_offset=352),
    # NIfTI-2, a dim above the NIfTI-1 limit, float64, millisecond time unit.
    "nifti2": dict(
        header=nib.Nifti2Header, dtype=np.float64, shape=(40000, 3, 2, 5), zooms=(0.1, 0.2, 0.3, 40.0),
        units=("meter", "msec"), descrip=b"nifti-2 header", aux_file=b"a" * 23, intent_code=1007,
        slope_inter=(0.5, 100.25),
        qform=affine_of(rotation(0, 45.0) @ rotation(2, 15.0), (0.1, 0.2, 0.3), (5.0, -6.0, 7.5)),
        qform_code=1, sform=affine_of(np.eye(3), (0.1, 0.2, 0.3), (1.0, 1.0, 1.0)), sform_code=2,
        vox_offset=544),
    # NIfTI-1, affine only in the qform, a half turn about an oblique axis: the stored (b, c, d) have
    # b^2 + c^2 + d^2 within single-precision rounding of 1, so a must not be recomputed from the noise.
    "nifti1_qform_half_turn": dict(
        header=nib.Nifti1Header, dtype=np.float32, shape=(5, 4, 3), zooms=(0.9, 1.1, 1.3),
        units=("mm", "unknown"), descrip=b"", aux_file=b"", intent_code=0, slope_inter=(1.0, 0.0),
        qform=affine_of(rotation_about([1.0, 1.0, 0.0], 180.0), (0.9, 1.1, 1.3), (1.0, 2.0, 3.0)), qform_code=1,
        sform=None, sform_code=0, vox_offset=352),
}


def main():
    OUT.mkdir(exist_ok=True)
    for name, spec in SPECS.items():
        for suffix, endianness in (("le", "<"), ("be", ">")):
            h = build(spec["header"], endianness, spec)
            block = h.binaryblock
            (OUT / f"{name}_{suffix}.hdr").write_bytes(block)
            # Read the bytes back with nibabel so the expectations are its reading, not our inputs.
            again = spec["header"](block, endianness=endianness, check=True)
            (OUT / f"{name}_{suffix}.txt").write_text(fields(again))


if __name__ == "__main__":
    main()
