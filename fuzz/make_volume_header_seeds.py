"""make_volume_header_seeds.py - writes the seed inputs of volume_header_fuzz: a pull-size byte, then a gzip stream."""
import gzip
import pathlib

from make_nifti_gzip_seeds import tiny_nii


def main():
    out = pathlib.Path(__file__).parent / "seeds" / "volume_header_fuzz"
    out.mkdir(parents=True, exist_ok=True)
    nii = tiny_nii()
    # Byte 0 sets the pull size (1 + byte % 64): whole 64-byte pulls, and 1-byte pulls across member boundaries.
    (out / "one_member").write_bytes(bytes([63]) + gzip.compress(nii, mtime=0))
    (out / "three_members_bytewise").write_bytes(
        bytes([0]) + b"".join(gzip.compress(nii[a:b], mtime=0) for a, b in ((0, 100), (100, 101), (101, len(nii)))))


if __name__ == "__main__":
    main()
