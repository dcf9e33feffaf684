// Table-driven base64 encoder and strict decoder.
#include "core/base64.h"

#include <array>
#include <cstdint>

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

Error illegalAt(size_t pos) { return Error("base64: dato no válido en la posición " + std::to_string(pos)); }

}  // namespace

void encodeTo(std::string& out, std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

std::string encode(std::string_view bytes) {
  std::string out;
  encodeTo(out, bytes);
  return out;
}

Status decodeTo(std::string& out, std::string_view text) {
  out.clear();
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t quad[4];
  int have = 0;
  size_t padAt = std::string_view::npos;  // position of the first "=" of the last quantum
  int pads = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t v = decodeTable[static_cast<unsigned char>(text[i])];
    if (v == skip) continue;
    if (v == invalid) return illegalAt(i);
    if (padAt != std::string_view::npos && v != pad) return illegalAt(i);  // data after padding
    if (v == pad) {
      // "=" may only stand in the last two places of a quantum.
      if (have < 2) return illegalAt(i);
      if (padAt == std::string_view::npos) padAt = i;
      ++pads;
      quad[have++] = 0;
    } else {
      quad[have++] = v;
    }
    if (have == 4) {
      uint32_t w = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      if (pads == 0) {
        out += static_cast<char>(w >> 16);
        out += static_cast<char>((w >> 8) & 0xFF);
        out += static_cast<char>(w & 0xFF);
      } else if (pads == 1) {
        out += static_cast<char>(w >> 16);
        out += static_cast<char>((w >> 8) & 0xFF);
      } else {
        out += static_cast<char>(w >> 16);
      }
      have = 0;
      if (pads) pads = 3;  // the quantum is finished: nothing may follow
    } else if (pads == 3) {
      return illegalAt(i);
    }
  }
  if (have != 0) return illegalAt(text.size());
  return std::nullopt;
}

Result<std::string> decode(std::string_view text) {
  std::string out;
  if (Status e = decodeTo(out, text)) return fail(*e);
  return out;
}

}  // namespace core::base64
