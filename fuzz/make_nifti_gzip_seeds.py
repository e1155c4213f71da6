"""make_nifti_gzip_seeds.py - writes the seed inputs of nifti_gzip_fuzz: tiny one- and two-member .nii.gz files."""
import gzip
import pathlib
import struct


def tiny_nii():
    """A 2x2x2 u8 NIfTI-1 file: header, empty extension flag, 8 voxels."""
    h = bytearray(348)
    struct.pack_into("<i", h, 0, 348)                          # sizeof_hdr
    struct.pack_into("<8h", h, 40, 3, 2, 2, 2, 1, 1, 1, 1)     # dim
    struct.pack_into("<hh", h, 70, 2, 8)                       # datatype u8, bitpix
    struct.pack_into("<8f", h, 76, 1, 1, 1, 1, 1, 1, 1, 1)     # pixdim
    struct.pack_into("<ff", h, 108, 352.0, 1.0)                # vox_offset, scl_slope
    h[344:348] = b"n+1\0"
    return bytes(h) + b"\0" * 4 + bytes(range(8))


def main():
    out = pathlib.Path(__file__).parent / "seeds" / "nifti_gzip_fuzz"
    out.mkdir(parents=True, exist_ok=True)
    nii = tiny_nii()
    (out / "one_member.nii.gz").write_bytes(gzip.compress(nii, mtime=0))
    (out / "two_members.nii.gz").write_bytes(gzip.compress(nii[:300], mtime=0) + gzip.compress(nii[300:], mtime=0))


if __name__ == "__main__":
    main()
