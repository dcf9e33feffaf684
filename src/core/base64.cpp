// Table-driven base64 encoder and strict decoder.
//
// The decoder turns four characters into three bytes with four table lookups whose results are
// already shifted into place, so the common case (a run of alphabet characters) costs one OR
// chain and one test per quantum. Line breaks, padding, the tail and errors leave that path for a
// careful one, quantum by quantum, and come back to it afterwards. Where the processor has AVX2,
// a vector loop (base64_avx2.cpp) goes first over the same runs, 32 characters at a time, and
// leaves at the same places for the same careful path, so both decode alike.
#include "core/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/base64_avx2.h"
#include "core/cpu.h"

namespace core::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t invalid = 0xFF, skip = 0xFE, pad = 0xFD;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = invalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  t['\n'] = skip;
  t['\r'] = skip;
  t['='] = pad;
  return t;
}
constexpr auto decodeTable = makeDecodeTable();

// The k-th character of a quantum, as its bits of the three little-endian bytes; any character
// outside the alphabet sets bits above the 24 that carry data.
constexpr uint32_t notData = 0x01FFFFFF;
constexpr std::array<uint32_t, 256> makeShifted(int k) {
  std::array<uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const uint8_t v = decodeTable[c];
    if (v >= 64) {
      t[c] = notData;
      continue;
    }
    const uint32_t s = v;
    switch (k) {
      case 0: t[c] = s << 2; break;
      case 1: t[c] = (s >> 4) | ((s & 15) << 12); break;
      case 2: t[c] = ((s >> 2) << 8) | ((s & 3) << 22); break;
      default: t[c] = s << 16; break;
    }
  }
  return t;
}
constexpr auto d0 = makeShifted(0), d1 = makeShifted(1), d2 = makeShifted(2), d3 = makeShifted(3);

// Every pair of characters for twelve bits of input.
constexpr std::array<std::array<char, 2>, 4096> makePairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (int k = 0; k < 4096; ++k) t[k] = {alphabet[k >> 6], alphabet[k & 63]};
  return t;
}
constexpr auto pairs = makePairs();

Error illegalAt(size_t pos) { return Error("base64: dato no válido en la posición " + std::to_string(pos)); }

inline uint32_t quantum(const unsigned char* in) { return d0[in[0]] | d1[in[1]] | d2[in[2]] | d3[in[3]]; }

// The vector loop, if any: it encodes whole blocks and returns how many bytes it took (see
// base64_avx2.h).
using EncodeLoop = size_t (*)(const unsigned char* in, size_t n, char* out);

EncodeLoop encodeFunction(Loop loop) {
#if defined(__x86_64__)
  if (loop == Loop::avx2) return avx2::encodeBlocks;
#endif
  (void)loop;
  return nullptr;
}

size_t encodeWith(EncodeLoop blocks, char* out, std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = blocks ? blocks(p, n, out) : 0;
  char* o = out + i / 3 * 4;
  for (; i + 3 <= n; i += 3, o += 4) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t(p[i]) << 16;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = '=';
  }
  return static_cast<size_t>(o - out);
}

}  // namespace

size_t encodeIntoWith(Loop loop, char* out, std::string_view bytes) {
  return encodeWith(encodeFunction(loop), out, bytes);
}

size_t encodeInto(char* out, std::string_view bytes) {
  static const EncodeLoop best = encodeFunction(loopInUse());
  return encodeWith(best, out, bytes);
}

void encodeTo(std::string& out, std::string_view in) {
  const size_t start = out.size();
  const size_t total = start + encodedSize(in.size());
  // The size handed to the callback may be the capacity (libstdc++ 12): use our own count.
  out.resize_and_overwrite(total, [&](char* buf, size_t) {
    encodeInto(buf + start, in);
    return total;
  });
}

std::string encode(std::string_view bytes) {
  std::string out;
  encodeTo(out, bytes);
  return out;
}

namespace {

// The vector loop, if any: it decodes whole blocks of alphabet characters and returns how many
// characters it took (see base64_avx2.h).
using BlockLoop = size_t (*)(const unsigned char* in, size_t n, char* out);

BlockLoop loopFunction(Loop loop) {
#if defined(__x86_64__)
  if (loop == Loop::avx2) return avx2::decodeBlocks;
#endif
  (void)loop;
  return nullptr;
}

Result<size_t> decodeWith(BlockLoop blocks, std::span<char> out, std::string_view text) {
  if (out.size() < maxDecodedSize(text.size())) return fail("base64: búfer de salida demasiado pequeño");
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* in = begin;
  const auto* end = begin + text.size();
  char* o = out.data();
  for (;;) {
    if (blocks) {
      const size_t took = blocks(in, static_cast<size_t>(end - in), o);
      in += took;
      o += took / 4 * 3;
    }
    // With twelve characters left the output has room for the four-byte stores (each quantum
    // needs three bytes, and the buffer holds three per four characters of the text).
    if constexpr (std::endian::native == std::endian::little) {
      while (end - in >= 12) {
        const uint32_t a = quantum(in), b = quantum(in + 4);
        if ((a | b) >= 0x01000000) break;
        std::memcpy(o, &a, 4);
        std::memcpy(o + 3, &b, 4);
        o += 6;
        in += 8;
      }
    }
    // One quantum the careful way: line breaks skipped, padding checked.
    uint32_t q[4];
    int have = 0, pads = 0;
    while (have < 4) {
      if (in == end) {
        if (have == 0) return static_cast<size_t>(o - out.data());
        return fail(illegalAt(text.size()));
      }
      const size_t pos = static_cast<size_t>(in - begin);
      const uint8_t v = decodeTable[*in++];
      if (v == skip) continue;
      if (v == invalid) return fail(illegalAt(pos));
      if (v == pad) {
        // "=" may only stand in the last two places of a quantum.
        if (have < 2) return fail(illegalAt(pos));
        ++pads;
        q[have++] = 0;
        continue;
      }
      if (pads) return fail(illegalAt(pos));  // data after "="
      q[have++] = v;
    }
    const uint32_t w = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
    *o++ = static_cast<char>(w >> 16);
    if (pads < 2) *o++ = static_cast<char>(w >> 8);
    if (pads < 1) *o++ = static_cast<char>(w);
    if (pads) {
      // A padded quantum ends the data: only line breaks may follow.
      for (; in != end; ++in)
        if (decodeTable[*in] != skip) return fail(illegalAt(static_cast<size_t>(in - begin)));
      return static_cast<size_t>(o - out.data());
    }
  }
}

}  // namespace

bool canRun(Loop loop) { return loop == Loop::portable || (loop == Loop::avx2 && cpuHasAVX2()); }

Loop loopInUse() {
  static const Loop best = canRun(Loop::avx2) ? Loop::avx2 : Loop::portable;
  return best;
}

Result<size_t> decodeIntoWith(Loop loop, std::span<char> out, std::string_view text) {
  return decodeWith(loopFunction(loop), out, text);
}

Result<size_t> decodeInto(std::span<char> out, std::string_view text) {
  static const BlockLoop best = loopFunction(loopInUse());
  return decodeWith(best, out, text);
}

Status decodeTo(std::string& out, std::string_view text) {
  Status err;
  const size_t most = maxDecodedSize(text.size());
  out.resize_and_overwrite(most, [&](char* buf, size_t) -> size_t {
    auto n = decodeInto(std::span<char>(buf, most), text);
    if (!n) {
      err = n.error();
      return 0;
    }
    return *n;
  });
  return err;
}

Result<std::string> decode(std::string_view text) {
  std::string out;
  if (Status e = decodeTo(out, text)) return fail(*e);
  return out;
}

}  // namespace core::base64
