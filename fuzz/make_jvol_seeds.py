#!/usr/bin/env python3
"""make_jvol_seeds.py - writes small valid .jvol inputs for fuzz/jvol_fuzz.cpp into fuzz/seeds/jvol_fuzz/.

Each seed is written twice: as a bare record and as a zstd frame made of raw blocks (no compressor needed);
one is also cut over two frames, with and without the checksum frame the writer puts after a record's frames, and
as the writer makes it now: its record ends with the flags word saying that checksum frame follows.
"""
import math
import pathlib
import struct
import zlib

OUT = pathlib.Path(__file__).resolve().parent / "seeds" / "jvol_fuzz"
IDENTITY = [1.0 if r == c else 0.0 for r in range(4) for c in range(4)]


def record(shape, dtype, wavelet, levels, quality, volumes, datatype, slope=1.0, inter=0.0, flags=None):
    out = struct.pack("<4Q", *shape, len(volumes)) + struct.pack("<16d", *IDENTITY)
    out += struct.pack("<IIQBQ", dtype, wavelet, levels, quality, len(volumes))
    for blocks, vmin, vrange, step in volumes:
        out += struct.pack("<Q", len(blocks))
        for k, n, data in blocks:
            out += struct.pack("<BIQ", k, n, len(data)) + bytes(data)
        out += struct.pack("<3d", vmin, vrange, step)
    out += struct.pack("<hdd", datatype, slope, inter)
    # The flags word: "JVFL", then u32 flags (bit 0: the checksum frame follows the data frames).
    return out if flags is None else out + b"JVFL" + struct.pack("<I", flags)


def rice(values):
    u = [((v << 1) ^ (v >> 31)) & 0xFFFFFFFF for v in values]
    s = sum(u)
    k = 0 if s == 0 else max(0, min(24, math.floor(math.log2(s / len(u) * 0.6931471805599453))))
    bits = "".join("0" * (x >> k) + "1" + (format(x & ((1 << k) - 1), f"0{k}b") if k else "") for x in u)
    bits += "0" * (-len(bits) % 8)
    return k, len(values), [int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)]


def level_size(shape, level):
    for _ in range(level):
        shape = [(a + 1) // 2 for a in shape]
    return shape


def subband_counts(shape, levels):
    counts = []
    for m in range(levels, 0, -1):
        outer, low = level_size(shape, m - 1), level_size(shape, m)
        high = [o - l for o, l in zip(outer, low)]
        for kind in range(1, 8):
            sizes = [high[a] if (kind >> (2 - a)) & 1 else low[a] for a in range(3)]
            counts.append(sizes[0] * sizes[1] * sizes[2])
    low = level_size(shape, levels)
    return counts + [low[0] * low[1] * low[2]]


def zstd_raw_frame(payload):
    # Magic, then a descriptor 0xA0: single segment (no window descriptor) with a 4-byte content size.
    out = bytearray(struct.pack("<IBI", 0xFD2FB528, 0xA0, len(payload)))
    # Raw blocks of at most 128 KiB, each behind a 3-byte header: size << 3 | type 0 (raw) << 1 | last.
    for start in range(0, max(len(payload), 1), 1 << 17):
        chunk = payload[start:start + (1 << 17)]
        last = start + (1 << 17) >= len(payload)
        out += struct.pack("<I", (len(chunk) << 3) | int(last))[:3] + chunk
    return bytes(out)


def checksum_frame(payload):
    # A skippable frame (magic 0x184D2A5A, 16 bytes): "JVOL", the record's length and its CRC-32.
    return struct.pack("<II", 0x184D2A5A, 16) + b"JVOL" + struct.pack("<QI", len(payload), zlib.crc32(payload))


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    seeds = {}
    # Lossless U8 (3, 2, 1): deltas of 0..5.
    seeds["lossless_u8"] = record((3, 2, 1), 0, 0, 0, 0, [([(255, 6, [0, 1, 1, 1, 1, 1])], 0.0, 1.0, 1.0)], 2)
    # Lossless I16 (3, 1, 1): the shuffled planes of [2, -3, 32767].
    seeds["lossless_i16"] = record((3, 1, 1), 2, 0, 0, 0, [([(255, 3, [2, 0xFB, 2, 0, 0xFF, 0x80])], 0.0, 1.0, 1.0)], 4)
    # Lossless F32, two volumes of (2, 1, 1).
    f32 = list(struct.pack("<2f", 1.5, -2.25))
    seeds["lossless_f32_4d"] = record((2, 1, 1), 4, 0, 0, 0, [([(255, 2, f32)], 0.0, 1.0, 1.0)] * 2, 16)
    # Lossy (5, 4, 3) with one level and small coefficients in every subband.
    blocks = [rice([(i * 7 + j * 3) % 11 - 5 for j in range(n)]) for i, n in enumerate(subband_counts((5, 4, 3), 1))]
    seeds["lossy_5x4x3"] = record((5, 4, 3), 4, 1, 1, 60, [(blocks, -3.0, 40.0, 5.627394665714153)], 16)
    # Lossy (6, 6, 6) with two levels, U8 clamp.
    blocks = [rice([(j % 5) - 2 for j in range(n)]) for n in subband_counts((6, 6, 6), 2)]
    seeds["lossy_u8_6x6x6"] = record((6, 6, 6), 0, 1, 2, 90, [(blocks, 0.0, 255.0, 0.915807818493642)], 16)
    for name, body in seeds.items():
        (OUT / f"{name}.record").write_bytes(body)
        (OUT / f"{name}.jvol").write_bytes(zstd_raw_frame(body))
    # A record over consecutive frames, as the writer cuts a large one.
    body = seeds["lossy_u8_6x6x6"]
    frames = zstd_raw_frame(body[:100]) + zstd_raw_frame(body[100:])
    (OUT / "lossy_u8_6x6x6_frames.jvol").write_bytes(frames)
    (OUT / "lossy_u8_6x6x6_frames_checked.jvol").write_bytes(frames + checksum_frame(body))
    blocks = [rice([(j % 5) - 2 for j in range(n)]) for n in subband_counts((6, 6, 6), 2)]
    body = record((6, 6, 6), 0, 1, 2, 90, [(blocks, 0.0, 255.0, 0.915807818493642)], 16, flags=1)
    (OUT / "lossy_u8_6x6x6_flagged.record").write_bytes(body)
    frames = zstd_raw_frame(body[:100]) + zstd_raw_frame(body[100:])
    (OUT / "lossy_u8_6x6x6_flagged.jvol").write_bytes(frames + checksum_frame(body))


if __name__ == "__main__":
    main()
