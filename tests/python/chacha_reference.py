"""An independent seeded-generator reference for the tests: ChaCha (RFC 8439's block function, any round
count, 64-bit counter and stream) keyed by published PCG32, and the draw rules on its word stream."""
import ctypes
import ctypes.util

import numpy as np

M64 = (1 << 64) - 1
SIGMA = np.array([0x61707865, 0x3320646E, 0x79622D32, 0x6B206574], dtype=np.uint32)


def pcg32_key(seed):
    """Eight outputs of PCG32 (XSH RR, output from the state before it advances), started one step past
    the seed: the 256-bit key of a seeded generator."""
    state = (seed * 6364136223846793005 + 11634580027462260723) & M64
    key = []
    for _ in range(8):
        old = state
        state = (old * 6364136223846793005 + 11634580027462260723) & M64
        xorshifted = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        rot = old >> 59
        key.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & 0xFFFFFFFF)
    return key


def _rotl(v, n):
    return (v << np.uint32(n)) | (v >> np.uint32(32 - n))


def _quarter(s, a, b, c, d):
    s[a] += s[b]; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] += s[d]; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] += s[b]; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] += s[d]; s[b] = _rotl(s[b] ^ s[c], 7)


def chacha_blocks(key, first_block, count, rounds, words14_15=(0, 0)):
    """`count` consecutive blocks from block counter `first_block`, as a (count, 16) uint32 array."""
    counters = (np.arange(count, dtype=np.uint64) + np.uint64(first_block))
    state = np.empty((16, count), dtype=np.uint32)
    state[0:4] = SIGMA[:, None]
    state[4:12] = np.array(key, dtype=np.uint32)[:, None]
    state[12] = (counters & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    state[13] = (counters >> np.uint64(32)).astype(np.uint32)
    state[14] = words14_15[0]
    state[15] = words14_15[1]
    s = state.copy()
    with np.errstate(over="ignore"):
        for _ in range(rounds // 2):
            _quarter(s, 0, 4, 8, 12); _quarter(s, 1, 5, 9, 13)
            _quarter(s, 2, 6, 10, 14); _quarter(s, 3, 7, 11, 15)
            _quarter(s, 0, 5, 10, 15); _quarter(s, 1, 6, 11, 12)
            _quarter(s, 2, 7, 8, 13); _quarter(s, 3, 4, 9, 14)
        s += state
    return s.T.copy()


def words(seed, n, rounds=8):
    """The first n 32-bit words of the generator seeded with `seed`."""
    blocks = chacha_blocks(pcg32_key(seed & M64), 0, (n + 15) // 16, rounds)
    return blocks.reshape(-1)[:n]


class Stream:
    """Draws from a word stream by the generator's rules."""

    def __init__(self, seed):
        self.w = words(seed, 4096)
        self.i = 0

    def u32(self):
        v = int(self.w[self.i])
        self.i += 1
        return v

    def u64(self):
        low = self.u32()
        return low | (self.u32() << 32)

    def unit(self):
        return np.float32(self.u32() >> 8) * np.float32(2.0 ** -24)

    def index_below(self, r):
        zone = ((r << (64 - r.bit_length())) & M64) - 1
        while True:
            product = self.u64() * r
            if product & M64 <= zone:
                return product >> 64

    def uniform_closed(self, lo, hi):
        lo, hi = np.float32(lo), np.float32(hi)
        max_rand = np.array([0x3F7FFFFE], np.uint32).view(np.float32)[0]
        scale = (hi - lo) / max_rand
        while scale * max_rand + lo > hi:
            scale = np.array([np.array([scale], np.float32).view(np.uint32)[0] - 1], np.uint32).view(np.float32)[0]
        m = np.array([(self.u32() >> 9) | 0x3F800000], np.uint32).view(np.float32)[0]
        return (m - np.float32(1)) * scale + lo


_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("logf", "cosf", "sqrtf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]
_libm.powf.restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]

# The C library's single-precision functions, element by element (NumPy's own may differ in the last bit).
logf = np.vectorize(lambda x: _libm.logf(float(x)), otypes=[np.float32])
cosf = np.vectorize(lambda x: _libm.cosf(float(x)), otypes=[np.float32])
powf = np.vectorize(lambda x, y: _libm.powf(float(x), float(y)), otypes=[np.float32])


def gaussian_noise(values_f_order, std, base):
    """The noise result for float32 voxels in column-major order: block c of 8192 voxels draws from the
    generator seeded with base + c, two words per voxel, cosine branch of Box-Muller."""
    x = np.asarray(values_f_order, np.float32)
    out = np.empty_like(x)
    std = np.float32(std)
    for c in range(0, x.size, 8192):
        n = min(8192, x.size - c)
        w = words((base + c // 8192) & M64, 2 * n)
        u1 = (w[0::2] >> np.uint32(8)).astype(np.float32) * np.float32(2.0 ** -24)
        u1 = np.maximum(u1, np.float32(1e-10))
        radius = np.sqrt(logf(u1) * np.float32(-2.0))
        angle = (w[1::2] >> np.uint32(8)).astype(np.float32) * np.float32(2.0 ** -24) * np.float32(6.2831855)
        out[c:c + n] = cosf(angle) * radius * std + x[c:c + n]
    return out
