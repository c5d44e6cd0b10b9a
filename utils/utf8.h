// UTF-8: where one well-formed character ends. Every place that passes text
// through as it is, or replaces what is not UTF-8, asks this one function.
#pragma once

#include <cstddef>
#include <string_view>

namespace websrv {

// The length (1 to 4) of the well-formed UTF-8 sequence at s[i], with its
// code point in *cp when cp is given; 0 when the bytes there start none: a
// stray continuation byte, an overlong form, a surrogate, a code above
// U+10FFFF or a sequence cut off by the end of `s`. Inline: the JSON writer
// calls it for every byte above 0x7F.
inline std::size_t Utf8SequenceAt(std::string_view s, std::size_t i, char32_t* cp = nullptr) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  const unsigned char c = b(i);
  char32_t code = 0;
  std::size_t n = 0;
  if (c < 0x80) {
    code = c, n = 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(i + 1)) return 0;
    code = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu), n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    // E0 needs A0 or more (no overlong forms), ED at most 9F (no surrogates).
    if (!cont(i + 1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) || !cont(i + 2)) return 0;
    code = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu), n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    // F0 needs 90 or more (no overlong forms), F4 at most 8F (no code above U+10FFFF).
    if (!cont(i + 1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) || !cont(i + 2) || !cont(i + 3)) return 0;
    code = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    n = 4;
  } else {
    return 0;
  }
  if (cp) *cp = code;
  return n;
}

}  // namespace websrv
