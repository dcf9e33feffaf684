"""The bytes of the demo's files and of the tunnel's large answers, the same as pages/pattern.js makes
them: a 64 KiB block of xorshift32 words, and block k of the stream is that block with every 32-bit
little-endian word XORed with k. Any stretch of the stream can be made without the bytes before it,
and a test can check a 50 MB answer byte for byte."""

import struct

BLOCK = 65536


def _base():
    x = 0x2545F491
    words = []
    for _ in range(BLOCK // 4):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        words.append(x)
    return struct.pack("<%dI" % len(words), *words)


_BASE = _base()
_BASE_INT = int.from_bytes(_BASE, "little")


def block(k):
    mask = int.from_bytes(struct.pack("<I", k & 0xFFFFFFFF) * (BLOCK // 4), "little")
    return (_BASE_INT ^ mask).to_bytes(BLOCK, "little")


def data(offset, size):
    """size bytes of the stream, from byte offset on."""
    out = bytearray()
    k, skip = divmod(offset, BLOCK)
    while len(out) < size:
        out += block(k)[skip:skip + size - len(out)]
        k, skip = k + 1, 0
    return bytes(out)
