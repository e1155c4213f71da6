"""Hand-built .jvol files: the record's little-endian layout, one zstd frame (libzstd through ctypes) and the
record's checksum frame, written independently of quarn's own writer so the loads can be checked against it,
and a reader for the fields quarn writes."""
import ctypes
import ctypes.util
import struct
import zlib

import numpy as np

# JvolDtype variant indices.
U8, U16, I16, I32, F32, F64 = range(6)
LEGALL53, CDF97 = 0, 1
# The record's flags word after scl_inter: "JVFL", then u32 flags. Records written before it end at scl_inter.
CHECKSUM_FRAME_FOLLOWS = 1


def _libzstd():
    name = ctypes.util.find_library("zstd")
    if name is None:
        raise RuntimeError("libzstd not found")
    lib = ctypes.CDLL(name)
    lib.ZSTD_compressBound.restype = ctypes.c_size_t
    lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
    lib.ZSTD_compress.restype = ctypes.c_size_t
    lib.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
    lib.ZSTD_isError.restype = ctypes.c_uint
    lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
    lib.ZSTD_getFrameContentSize.restype = ctypes.c_ulonglong
    lib.ZSTD_getFrameContentSize.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    lib.ZSTD_findFrameCompressedSize.restype = ctypes.c_size_t
    lib.ZSTD_findFrameCompressedSize.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    lib.ZSTD_decompress.restype = ctypes.c_size_t
    lib.ZSTD_decompress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
    return lib


_ZSTD = _libzstd()


def zstd_compress(data, level=3):
    out = ctypes.create_string_buffer(_ZSTD.ZSTD_compressBound(len(data)))
    n = _ZSTD.ZSTD_compress(out, len(out), data, len(data), level)
    assert not _ZSTD.ZSTD_isError(n)
    return out.raw[:n]


def zstd_decompress(data):
    """The content of every frame in `data`, concatenated."""
    out = []
    while data:
        n = _ZSTD.ZSTD_findFrameCompressedSize(data, len(data))
        assert not _ZSTD.ZSTD_isError(n), "not a whole zstd frame"
        out.append(_decompress_frame(data[:n]))
        data = data[n:]
    return b"".join(out)


def zstd_frames(data):
    """The consecutive frames of `data`, skippable frames included."""
    frames = []
    while data:
        n = _ZSTD.ZSTD_findFrameCompressedSize(data, len(data))
        assert not _ZSTD.ZSTD_isError(n), "not a whole zstd frame"
        frames.append(data[:n])
        data = data[n:]
    return frames


def skippable_frame(magic, payload):
    return struct.pack("<II", magic, len(payload)) + payload


def checksum_frame(record_bytes):
    """The skippable frame quarn writes after a record's data frames: "JVOL", the record's length, its CRC-32."""
    return skippable_frame(0x184D2A5A, b"JVOL" + struct.pack("<QI", len(record_bytes), zlib.crc32(record_bytes)))


def _decompress_frame(frame):
    size = _ZSTD.ZSTD_getFrameContentSize(frame, len(frame))
    assert size < 2 ** 40, "frame without a content size"
    out = ctypes.create_string_buffer(max(int(size), 1))
    n = _ZSTD.ZSTD_decompress(out, len(out), frame, len(frame))
    assert not _ZSTD.ZSTD_isError(n) and n == size
    return out.raw[:n]


def block(rice_k, num_values, data):
    return struct.pack("<BIQ", rice_k, num_values, len(data)) + bytes(data)


def record(shape, channels, *, dtype, quality, wavelet=LEGALL53, levels=0, affine=None, datatype=4,
           slope=1.0, inter=0.0, num_channels=None, flags=None):
    """The decompressed record. `channels`: a list of (list of block bytes, min, range, step); `flags`: None for a
    record without the flags word (as written before it existed)."""
    affine = np.eye(4) if affine is None else np.asarray(affine, np.float64)
    out = struct.pack("<3QQ", *shape, len(channels) if num_channels is None else num_channels)
    out += struct.pack("<16d", *affine.ravel())
    out += struct.pack("<IIQBQ", dtype, wavelet, levels, quality, len(channels))
    for blocks, vmin, vrange, step in channels:
        out += struct.pack("<Q", len(blocks)) + b"".join(blocks) + struct.pack("<3d", vmin, vrange, step)
    out += struct.pack("<hdd", datatype, slope, inter)
    return out if flags is None else out + b"JVFL" + struct.pack("<I", flags)


def lossless_channel(volume, jvol_dtype):
    """The single raw block of a lossless volume: file order (axis 0 fastest), integer deltas, byte planes."""
    element = {U8: np.uint8, U16: np.uint16, I16: np.int16, I32: np.int32, F32: np.float32, F64: np.float64}
    e = np.asarray(volume).astype(element[jvol_dtype]).ravel(order="F")
    if jvol_dtype in (U8, U16, I16, I32):
        unsigned = e.view(e.dtype.str.replace("i", "u"))
        unsigned = np.concatenate([unsigned[:1], np.diff(unsigned)]).astype(unsigned.dtype)
        raw = unsigned.astype(unsigned.dtype.newbyteorder("<")).view(np.uint8).reshape(-1, e.itemsize)
        data = raw.T.tobytes()  # plane j holds byte j of every element
    else:
        data = e.astype(e.dtype.newbyteorder("<")).tobytes()
    return [block(255, e.size, data)], 0.0, 1.0, 1.0


def write_jvol(path, record_bytes):
    with open(path, "wb") as f:
        f.write(zstd_compress(record_bytes))
    return str(path)


def read_fields(path):
    """The metadata, tail and flags (None without the flags word) of a .jvol file quarn wrote (frames with their
    content sizes)."""
    raw = zstd_decompress(open(path, "rb").read())
    shape = struct.unpack_from("<3Q", raw, 0)
    num_channels, = struct.unpack_from("<Q", raw, 24)
    affine = np.array(struct.unpack_from("<16d", raw, 32)).reshape(4, 4)
    dtype, wavelet, levels, quality, count = struct.unpack_from("<IIQBQ", raw, 160)
    at = 185
    blocks = []
    for _ in range(count):
        nblocks, = struct.unpack_from("<Q", raw, at)
        at += 8
        for _ in range(nblocks):
            rice_k, num_values, length = struct.unpack_from("<BIQ", raw, at)
            blocks.append((rice_k, num_values, length))
            at += 13 + length
        at += 24
    datatype, slope, inter = struct.unpack_from("<hdd", raw, at)
    at += 18
    flags = None
    if at != len(raw):
        assert raw[at:at + 4] == b"JVFL" and len(raw) == at + 8, "neither the end nor the flags word after scl_inter"
        flags, = struct.unpack_from("<I", raw, at + 4)
    return dict(shape=shape, num_channels=num_channels, affine=affine, dtype=dtype, wavelet=wavelet, levels=levels,
                quality=quality, channels=count, blocks=blocks, datatype=datatype, slope=slope, inter=inter,
                flags=flags)
