// Escaping texts from outside.
#include "utils/escape.h"

#include "utils/utf8.h"

namespace websrv::stdlog {
namespace {

// The length of the character at s[i] that Escape writes as an escape, with
// its code point in *code; 0 for a character kept as it is. C1 controls are
// C2 80 to C2 9F in UTF-8, U+2028 and U+2029 are E2 80 A8 and E2 80 A9; each
// is a whole sequence, so no byte of another character is taken with it.
size_t EscapedAt(std::string_view s, size_t i, unsigned* code) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x20 || c == 0x7F) {
    *code = c;
    return 1;
  }
  if (c == 0xC2 && i + 1 < s.size() && b(i + 1) >= 0x80 && b(i + 1) <= 0x9F) {
    *code = b(i + 1);
    return 2;
  }
  if (c == 0xE2 && i + 2 < s.size() && b(i + 1) == 0x80 && (b(i + 2) == 0xA8 || b(i + 2) == 0xA9)) {
    *code = 0x2000u + 0x28u + (b(i + 2) - 0xA8u);
    return 3;
  }
  return 0;
}

void AppendEscape(std::string& out, unsigned code) {
  if (code == '\n') {
    out += "\\n";
  } else if (code == '\r') {
    out += "\\r";
  } else if (code == '\t') {
    out += "\\t";
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  }
}

// One character of a text as Escape writes it: the bytes it takes in the
// text and in the escaped text, and its code when it is escaped.
struct ShownChar {
  size_t in = 1, out = 1;
  bool escaped = false;
  unsigned code = 0;
};

ShownChar CharAt(std::string_view s, size_t i) {
  ShownChar c;
  if (const size_t n = EscapedAt(s, i, &c.code); n != 0) {
    c.in = n;
    c.out = c.code == '\n' || c.code == '\r' || c.code == '\t' ? 2 : 6;
    c.escaped = true;
  } else if (const size_t len = Utf8SequenceAt(s, i); len != 0) {
    c.in = c.out = len;
  }
  return c;
}

}  // namespace

std::string Escape(std::string_view text) {
  unsigned code = 0;
  size_t at = 0;
  while (at < text.size() && EscapedAt(text, at, &code) == 0) ++at;
  if (at == text.size()) return std::string(text);
  std::string out(text.substr(0, at));
  while (at < text.size()) {
    const size_t n = EscapedAt(text, at, &code);
    if (n == 0) {
      out += text[at++];
      continue;
    }
    at += n;
    AppendEscape(out, code);
  }
  return out;
}

std::string EscapeCapped(std::string_view text, std::size_t max_bytes) {
  // Character by character: each is kept whole (a UTF-8 sequence, a byte
  // that starts none, an escape), or the cut comes before it.
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const ShownChar c = CharAt(text, at);
    if (out.size() + c.out > max_bytes) break;
    if (c.escaped) {
      AppendEscape(out, c.code);
    } else {
      out.append(text.substr(at, c.in));
    }
    at += c.in;
  }
  if (at == text.size()) return out;
  // What is left out is counted as it would have been written.
  size_t left = 0;
  while (at < text.size()) {
    const ShownChar c = CharAt(text, at);
    left += c.out;
    at += c.in;
  }
  return out + "… (" + std::to_string(left) + (left == 1 ? " byte more)" : " bytes more)");
}

}  // namespace websrv::stdlog
