// A strict RFC 8259 reader: see strict_json.h.
#include "testing/sim/strict_json.h"

#include <cctype>
#include <cstddef>
#include <string_view>

namespace websrv::sim {
namespace {

// One pass over the text; each operation reads one part of the grammar from
// pos_ and says whether it was there.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}
  bool Whole() {
    Space();
    if (!Value(0)) return false;
    Space();
    return pos_ == t_.size();
  }

 private:
  bool End() const { return pos_ >= t_.size(); }
  char Peek() const { return End() ? '\0' : t_[pos_]; }
  void Space() {
    while (!End() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }
  bool Literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool Value(int depth) {
    if (depth > 64) return false;
    switch (Peek()) {
      case '{': return Object(depth);
      case '[': return Array(depth);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }
  bool Object(int depth) {
    ++pos_;
    Space();
    if (Peek() == '}') return ++pos_, true;
    for (;;) {
      Space();
      if (Peek() != '"' || !String()) return false;
      Space();
      if (Peek() != ':') return false;
      ++pos_;
      Space();
      if (!Value(depth + 1)) return false;
      Space();
      if (Peek() == ',') { ++pos_; continue; }
      if (Peek() == '}') return ++pos_, true;
      return false;
    }
  }
  bool Array(int depth) {
    ++pos_;
    Space();
    if (Peek() == ']') return ++pos_, true;
    for (;;) {
      Space();
      if (!Value(depth + 1)) return false;
      Space();
      if (Peek() == ',') { ++pos_; continue; }
      if (Peek() == ']') return ++pos_, true;
      return false;
    }
  }
  static bool Hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
  bool String() {
    ++pos_;
    while (!End()) {
      const auto c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') return ++pos_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        const char e = Peek();
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= t_.size() || !Hex(t_[pos_ + i])) return false;
          }
          pos_ += 5;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos && e != '\0') {
          ++pos_;
        } else {
          return false;
        }
        continue;
      }
      if (c < 0x80) { ++pos_; continue; }
      // Well-formed UTF-8 only (no overlong forms, no surrogates).
      int n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c <= 0xDF ? 1 : -1;
      if (n < 0 || c > 0xF4 || pos_ + n >= t_.size()) return false;
      const auto c1 = static_cast<unsigned char>(t_[pos_ + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return false;
      for (int i = 1; i <= n; ++i) {
        if ((static_cast<unsigned char>(t_[pos_ + i]) & 0xC0) != 0x80) return false;
      }
      pos_ += n + 1;
    }
    return false;
  }
  bool Digits() {
    const size_t start = pos_;
    while (!End() && std::isdigit(static_cast<unsigned char>(t_[pos_]))) ++pos_;
    return pos_ > start;
  }
  bool Number() {
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (!(Peek() >= '1' && Peek() <= '9') || !Digits()) {
      return false;
    }
    if (Peek() == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }

  std::string_view t_;
  size_t pos_ = 0;
};

}  // namespace

bool StrictJson::Valid(std::string_view text) { return Parser(text).Whole(); }

}  // namespace websrv::sim
