"""make_mgzip_seeds.py - writes the seed input of mgzip_fuzz: a tiny .nii cut into three Mgzip members."""
import pathlib
import struct
import zlib

from make_nifti_gzip_seeds import tiny_nii


def member(block):
    """A gzip member with the 'IG' subfield holding its own size, around raw deflate data."""
    deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = deflater.compress(block) + deflater.flush()
    size = 20 + len(body) + 8
    header = bytes([0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 255]) + struct.pack("<H2sHI", 8, b"IG", 4, size)
    return header + body + struct.pack("<II", zlib.crc32(block), len(block))


def main():
    out = pathlib.Path(__file__).parent / "seeds" / "mgzip_fuzz"
    out.mkdir(parents=True, exist_ok=True)
    nii = tiny_nii()
    (out / "three_members.nii.mgz").write_bytes(member(nii[:200]) + member(nii[200:350]) + member(nii[350:]))


if __name__ == "__main__":
    main()
