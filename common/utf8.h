#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One step of decoding. An invalid sequence yields kReplacement with size 1, so
// every byte of a broken sequence is reported (and replaced) on its own; a
// correctly encoded U+FFFD is valid and reports size 3.
struct Rune {
  char32_t value;
  std::size_t size;
};

inline bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

inline Rune decode(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t left = s.size() - i;
  // Second-byte ranges exclude overlong forms, surrogates and code points past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t need = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  if (left < need || at(1) < lo || at(1) > hi) return {kReplacement, 1};
  cp = (cp << 6) | (at(1) & 0x3F);
  for (std::size_t k = 2; k < need; ++k) {
    if (!isContinuation(at(k))) return {kReplacement, 1};
    cp = (cp << 6) | (at(k) & 0x3F);
  }
  return {cp, need};
}

inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace common::utf8
