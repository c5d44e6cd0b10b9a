// The JSON text form: the reader, the compact and indented writers, the
// escape table and the decoding of text held in source form.
//
// Reading and writing both keep their own stack of open containers instead
// of recursing, so any depth of nesting reads and writes without exhausting
// the call stack.
//
// Choices made where the text form leaves room:
// - A top-level number with nothing after it (the text 123) reads as that
//   number. Every text that reads without error therefore gives a value.
// - nan, inf and other words are not values: "无效的Json格式".
// - A floating-point number beyond the single-precision range reads as 0,
//   like an integer beyond the 64-bit range.
// - An integer whose run is not a JSON integer in the 64-bit range (1e2,
//   +5, 007, twenty digits) keeps the value of the run rule but is marked,
//   so that SuperValue::ExactInteger can tell 1e2, read as 0, from 0.
// - A backslash and "u" without a hexadecimal digit after them decode to
//   themselves, like a backslash before any other byte.
// - Only "Date(digits)" and "/Date(digits)/" are dated forms; with a sign and
//   an offset after the digits the content stays a string.
// - A date-time is written with at least ten digits ("/Date(0000005000)/"), so
//   a time before 1970-01-12 reads back as milliseconds and keeps its value.
// - An integral floating-point number that the integer rule would not read
//   back (minus zero, or a magnitude of 2^63 and beyond) is written with
//   ".0" after its digits.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "MyProj/wrapper/supervalue.h"
#include "MyProj/wrapper/supervalue.tree.h"
#include "utils/utf8.h"

namespace websrv::sv_detail {

namespace {

constexpr const char* kInvalid = "无效的Json格式";
constexpr const char* kObjectEnd = "缺少对象的结束返回符}";
constexpr const char* kArrayEnd = "缺少数组结构的结束返回符]";
constexpr const char* kKeyStart = "缺少键值开始的\"";
constexpr const char* kKeyEnd = "缺少键值结束的\"";
constexpr const char* kStringEnd = "缺少字符串结束\"";
constexpr const char* kColon = "缺少键值分隔符：";
constexpr const char* kValueSep = "缺少值分隔符,";
constexpr const char* kTrailing = "未知的错误";
constexpr std::size_t kExcerpt = 32;

bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An integer run: optional "-" and digits, in the signed 64-bit range; any
// other run reads as 0. `json` tells whether the run is a JSON integer in
// that range (no leading zero either), whose value is the number it spells.
std::int64_t IntegerOf(std::string_view run, bool& json) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
  if (ec != std::errc() || ptr != run.data() + run.size()) {
    json = false;
    return 0;
  }
  const std::size_t lead = run[0] == '-' ? 1 : 0;
  json = !(run[lead] == '0' && run.size() > lead + 1);
  return v;
}

// A run with ".": optional "-", digits, ".", digits, optional exponent, and
// not ending right after the "."; any other shape reads as 0.
float FloatOf(std::string_view run) {
  std::size_t i = 0, n = run.size();
  if (i < n && run[i] == '-') ++i;
  std::size_t start = i;
  while (i < n && IsDigit(run[i])) ++i;
  if (i == start || i == n || run[i] != '.') return 0;
  ++i;
  if (i == n) return 0;  // 1.
  while (i < n && IsDigit(run[i])) ++i;
  if (i < n) {
    if (run[i] != 'e' && run[i] != 'E') return 0;
    ++i;
    if (i < n && (run[i] == '+' || run[i] == '-')) ++i;
    std::size_t exp = i;
    while (i < n && IsDigit(run[i])) ++i;
    if (i == exp || i != n) return 0;
  }
  float f = 0;
  auto [ptr, ec] = std::from_chars(run.data(), run.data() + n, f);
  if (ec != std::errc() || ptr != run.data() + n) return 0;
  return f;
}

// Unix seconds of a dated string, or -1 when `c` is not in dated form.
std::int64_t DatedSeconds(std::string_view c) {
  std::string_view digits;
  if (c.starts_with("Date(") && c.ends_with(")")) {
    digits = c.substr(5, c.size() - 6);
  } else if (c.starts_with("/Date(") && c.size() >= 8 && c.ends_with(")/")) {
    digits = c.substr(6, c.size() - 8);
  } else {
    return -1;
  }
  if (digits.empty()) return -1;
  for (char d : digits) {
    if (!IsDigit(d)) return -1;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc()) return -1;
  return digits.size() > 9 ? v / 1000 : v;
}

class Reader {
 public:
  explicit Reader(Tree& t) : t_(t), p_(t.source.data()), e_(p_ + t.source.size()) {}

  std::expected<std::uint32_t, ReadStop> Run() {
    if (t_.source.size() > kMaxText) return Fail("文本超过4GB");
    std::uint32_t root = 0;
    if (!Value(kObjectEnd, root)) return std::unexpected(stop_);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      Node* c = t_.At(f.node);
      bool object = c->kind == Kind::kObject;
      SkipSpace();
      if (f.opened) {
        f.opened = false;
        if (p_ == e_) return Fail(object ? kObjectEnd : kArrayEnd);
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
          continue;
        }
        if (!(object ? Member(f.node) : Element(f.node, kArrayEnd))) return std::unexpected(stop_);
        continue;
      }
      if (p_ == e_) return Fail(object ? kObjectEnd : kArrayEnd);
      if (*p_ == ',') {
        ++p_;
        if (object) {
          SkipSpace();
          if (!Member(f.node)) return std::unexpected(stop_);
        } else {
          if (!Element(f.node, kObjectEnd)) return std::unexpected(stop_);
        }
        continue;
      }
      if (*p_ == (object ? '}' : ']')) {
        ++p_;
        stack_.pop_back();
        continue;
      }
      return Fail(kValueSep);
    }
    SkipSpace();
    if (p_ != e_) return Fail(kTrailing);
    return root;
  }

 private:
  struct Frame {
    std::uint32_t node;
    bool opened;  // nothing read inside yet
  };

  void SkipSpace() {
    while (p_ != e_ && IsSpace(*p_)) ++p_;
  }

  std::unexpected<ReadStop> Fail(const char* reason) {
    stop_ = ReadStop{static_cast<std::size_t>(p_ - t_.source.data()), reason, true};
    return std::unexpected(stop_);
  }
  bool Invalid() {
    stop_ = ReadStop{static_cast<std::size_t>(p_ - t_.source.data()), kInvalid, false};
    return false;
  }
  bool Failed(const char* reason) {
    (void)Fail(reason);
    return false;
  }

  // Scans a quoted text from the opening quote at p_; true with its content
  // when a closing quote follows, leaving p_ after it. `escaped` tells
  // whether a backslash stood inside.
  bool Quoted(std::string_view& content, bool& escaped) {
    const char* q = p_ + 1;
    escaped = false;
    while (q < e_) {
      char ch = *q;
      if (ch == '"') {
        content = std::string_view(p_ + 1, q - p_ - 1);
        p_ = q + 1;
        return true;
      }
      if (ch == '\\') {
        escaped = true;
        q += 2;
      } else {
        ++q;
      }
    }
    p_ = e_;
    return false;
  }

  bool Element(std::uint32_t array, const char* end_reason) {
    std::uint32_t child = 0;
    if (!Value(end_reason, child)) return false;
    t_.Append(t_.At(array), child);
    return true;
  }

  // A member, from the byte where its name's quote is due.
  bool Member(std::uint32_t object) {
    if (p_ == e_ || *p_ != '"') return Failed(kKeyStart);
    std::string_view name;
    bool escaped = false;
    if (!Quoted(name, escaped)) return Failed(escaped ? kKeyEnd : kKeyStart);
    SkipSpace();
    if (p_ == e_ || *p_ != ':') return Failed(kColon);
    ++p_;
    std::uint32_t child = 0;
    if (!Value(kObjectEnd, child)) return false;
    t_.At(child)->name = t_.InternSource(name);
    t_.Append(t_.At(object), child);
    return true;
  }

  // Reads the value that starts after whitespace at p_ into a new node; an
  // object or array is only opened (pushed). `end_reason` is the error when
  // the text ends here.
  bool Value(const char* end_reason, std::uint32_t& out) {
    SkipSpace();
    if (p_ == e_) return Failed(end_reason);
    char ch = *p_;
    switch (ch) {
      case '{':
      case '[':
        out = t_.NewNode(ch == '{' ? Kind::kObject : Kind::kArray);
        t_.At(out)->u.last = kNone;
        stack_.push_back(Frame{out, true});
        ++p_;
        return true;
      case '"': {
        std::string_view content;
        bool escaped = false;
        if (!Quoted(content, escaped)) return Failed(kStringEnd);
        std::int64_t secs = escaped ? -1 : DatedSeconds(content);
        if (secs >= 0) {
          out = t_.NewNode(Kind::kDateTime);
          t_.At(out)->u.i = secs;
        } else {
          out = t_.NewNode(Kind::kString);
          t_.SetSource(t_.At(out), content);
        }
        return true;
      }
      case 't':
        return Word("true", Kind::kTrue, out);
      case 'f':
        return Word("false", Kind::kFalse, out);
      case 'n':
        return Word("null", Kind::kNull, out);
      default:
        break;
    }
    const char* start = p_;
    while (p_ != e_ && IsNumberByte(*p_)) ++p_;
    std::string_view run(start, p_ - start);
    if (run.empty() || run == "+" || run == "-") return Invalid();
    if (run.find('.') != std::string_view::npos) {
      out = t_.NewNode(Kind::kFloat);
      t_.At(out)->u.f = FloatOf(run);
    } else {
      out = t_.NewNode(Kind::kInt);
      bool json = true;
      Node* n = t_.At(out);
      n->u.i = IntegerOf(run, json);
      if (!json) n->flags = kNotJsonInteger;
    }
    return true;
  }

  bool Word(std::string_view word, Kind kind, std::uint32_t& out) {
    if (static_cast<std::size_t>(e_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return Invalid();
    }
    p_ += word.size();
    out = t_.NewNode(kind);
    return true;
  }

  Tree& t_;
  const char* p_;
  const char* e_;
  std::vector<Frame> stack_;
  ReadStop stop_{};
};

// ---- writing ----

// How each byte below 128 is written in a decoded text: 0 itself, otherwise
// the letter after the backslash.
constexpr auto kEscapes = [] {
  struct Table {
    char c[128] = {};
  } t;
  t.c[7] = 'a';
  t.c[8] = 'b';
  t.c[9] = 't';
  t.c[10] = 'n';
  t.c[11] = 'v';
  t.c[12] = 'f';
  t.c[13] = 'r';
  t.c[static_cast<unsigned char>('"')] = '"';
  t.c[static_cast<unsigned char>('\'')] = '\'';
  t.c[static_cast<unsigned char>('\\')] = '\\';
  return t;
}();

// The writer's output: bytes gather in a small buffer that stays in the
// cache and go to the text in large pieces, so each byte costs a store
// instead of a checked append to the string.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { Flush(); }

  void Flush() {
    out_.append(buf_, static_cast<std::size_t>(p_ - buf_));
    p_ = buf_;
  }
  [[gnu::always_inline]] Sink& operator+=(char c) {
    if (p_ == buf_ + kSize) Flush();
    *p_++ = c;
    return *this;
  }
  [[gnu::always_inline]] Sink& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  Sink& operator+=(const char* s) { return *this += std::string_view(s); }
  [[gnu::always_inline]] void append(const char* s, std::size_t n) {
    if (n > static_cast<std::size_t>(buf_ + kSize - p_)) {
      Flush();
      if (n > kSize) {
        out_.append(s, n);
        return;
      }
    }
    // Names and values are mostly short: fixed-size copies that overlap
    // beat a call to memcpy.
    if (n >= 8 && n <= 16) {
      std::memcpy(p_, s, 8);
      std::memcpy(p_ + n - 8, s + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(p_, s, 4);
      std::memcpy(p_ + n - 4, s + n - 4, 4);
    } else if (n < 4) {
      for (std::size_t i = 0; i < n; ++i) p_[i] = s[i];
    } else {
      std::memcpy(p_, s, n);
    }
    p_ += n;
  }
  void append(const char* s, const char* e) { append(s, static_cast<std::size_t>(e - s)); }
  void append(std::size_t n, char c) {
    while (n > 0) {
      if (p_ == buf_ + kSize) Flush();
      std::size_t k = std::min(n, static_cast<std::size_t>(buf_ + kSize - p_));
      std::memset(p_, c, k);
      p_ += k;
      n -= k;
    }
  }

 private:
  static constexpr std::size_t kSize = 16 * 1024;
  std::string& out_;
  char buf_[kSize];
  char* p_ = buf_;
};

template <class Out>
void AppendHex(Out& out, char32_t v, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

template <class Out>
void AppendUtf8(Out& out, char32_t cp) {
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

// Appends decoded text by the escape table; `compact` escapes every
// character from 128 up. Flattened: GCC otherwise leaves the UTF-8 check
// and the output's appends out of line, and a call for every character
// above U+007F took a third of the time of writing Chinese text.
template <class Out>
[[gnu::flatten]] void AppendEscaped(Out& out, std::string_view s, bool compact) {
  std::size_t i = 0, plain = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 128 && kEscapes.c[c] == 0) {
      ++i;
      continue;
    }
    out.append(s.data() + plain, i - plain);
    if (c < 128) {
      out += '\\';
      out += kEscapes.c[c];
      ++i;
    } else {
      char32_t cp = 0xFFFD;
      std::size_t n = Utf8SequenceAt(s, i, &cp);
      if (n == 0) cp = 0xFFFD;
      if (!compact && n > 0) {
        out.append(s.data() + i, n);
      } else if (!compact) {
        AppendUtf8(out, cp);
      } else if (cp < 0x10000) {
        out += "\\u";
        AppendHex(out, cp, 4);
      } else {
        out += "\\U";
        AppendHex(out, cp, 8);
      }
      i += n > 0 ? n : 1;
    }
    plain = i;
  }
  out.append(s.data() + plain, s.size() - plain);
}

bool IsPlain(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 128 || kEscapes.c[c] != 0) return false;
  }
  return true;
}

template <class Out>
void AppendInt(Out& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class Out>
void AppendFloat(Out& out, float f) {
  // Widened to double: the shortest plain decimal text that reads back as the
  // same double. The largest float needs 39 digits, the smallest about 60.
  double d = f;
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
  if (std::isfinite(d) && d == std::trunc(d) && ((std::signbit(d) && d == 0) || std::fabs(d) >= 0x1p63)) {
    out += ".0";
  }
}

template <class Out>
void AppendDated(Out& out, std::int64_t secs) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, secs * 1000);
  out += "/Date(";
  for (auto n = r.ptr - buf; n < 10; ++n) out += '0';
  out.append(buf, r.ptr);
  out += ")/";
}

template <class Out>
void AppendLocalTime(Out& out, std::int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    AppendDated(out, secs);  // beyond the calendar of the C library
    return;
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, static_cast<std::size_t>(n));
}

template <class Out>
void AppendScalar(Tree& tree, const Node* n, Form form, Out& out) {
  switch (n->kind) {
    case Kind::kNull:
      out += "null";
      break;
    case Kind::kTrue:
      out += "true";
      break;
    case Kind::kFalse:
      out += "false";
      break;
    case Kind::kInt:
      AppendInt(out, n->u.i);
      break;
    case Kind::kFloat:
      AppendFloat(out, n->u.f);
      break;
    case Kind::kString:
      out += '"';
      if (n->flags & kSourceForm) {
        out += n->Str();
      } else {
        AppendEscaped(out, n->Str(), form == Form::kCompact);
      }
      out += '"';
      break;
    case Kind::kDateTime:
      out += '"';
      if (form == Form::kValueText) {
        AppendLocalTime(out, n->u.i);
      } else {
        AppendDated(out, n->u.i);
      }
      out += '"';
      break;
    case Kind::kObject:
    case Kind::kArray:
      break;
  }
  (void)tree;
}

}  // namespace

std::expected<std::uint32_t, ReadStop> ReadText(Tree& tree) { return Reader(tree).Run(); }

std::string ReadStopMessage(const Tree& tree, const ReadStop& stop) {
  if (!stop.quote) return stop.reason;
  std::string_view rest = std::string_view(tree.source).substr(std::min(stop.offset, tree.source.size()));
  return "解析在数据" + std::string(rest.substr(0, kExcerpt)) + "处发生错误：" + stop.reason;
}

bool IsPlainText(std::string_view s) { return IsPlain(s); }

void WriteValue(Tree& tree, const Node* root, Form form, std::string& text) {
  const bool compact = form == Form::kCompact;
  if (!root->IsContainer()) {
    AppendScalar(tree, root, form, text);
    return;
  }
  if (root == tree.At(1) && text.capacity() < 16) {
    // Room for the whole document at once; the pages are touched only as
    // they are written.
    text.reserve(std::size_t{tree.node_count()} * 16);
  }
  struct Frame {
    const Node* c;
    std::uint32_t next;  // the child to write next
    std::uint32_t left;  // children not written yet
  };
  std::vector<Frame> stack;
  Sink out(text);
  auto open = [&](const Node* c) {
    out += c->kind == Kind::kObject ? '{' : '[';
    if (!compact) out += "\r\n";
    stack.push_back(Frame{c, c->len ? tree.At(c->u.last)->next : kNone, c->len});
  };
  auto indent = [&](std::size_t depth) { out.append(2 * depth, ' '); };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    std::size_t depth = stack.size() - 1;
    const Node* c = f.c;
    if (f.left == 0) {
      if (!compact) {
        out += "\r\n";
        indent(depth);
      }
      out += c->kind == Kind::kObject ? '}' : ']';
      stack.pop_back();
      continue;
    }
    const Node* child = tree.At(f.next);
    bool first = f.left == c->len;
    f.next = child->next;
    --f.left;
    if (!first) out += compact ? "," : ",\r\n";
    if (!compact) indent(depth + 1);
    if (c->kind == Kind::kObject) {
      out += '"';
      if ((c->flags & kNamesDecoded) && !tree.NameIsPlain(child->name)) {
        AppendEscaped(out, tree.Name(child->name), compact);
      } else {
        out += tree.Name(child->name);
      }
      out += "\":";
    }
    if (child->IsContainer()) {
      open(child);  // f is not used after this
    } else {
      AppendScalar(tree, child, form, out);
    }
  }
}

void AppendScalarText(Tree& tree, Node* n, std::string& out) {
  switch (n->kind) {
    case Kind::kString:
      if (n->flags & kSourceForm) {
        std::string_view src = n->Str();
        if (DecodesToItself(src)) {
          n->flags &= static_cast<std::uint8_t>(~kSourceForm);
          out += src;
        } else {
          std::string text;
          DecodeSource(src, text);
          tree.SetText(n, text);
          out += text;
        }
      } else {
        out += n->Str();
      }
      break;
    case Kind::kDateTime:
      AppendLocalTime(out, n->u.i);
      break;
    default:
      AppendScalar(tree, n, Form::kIndented, out);
      break;
  }
}

void DecodeSource(std::string_view s, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.reserve(out.size() + s.size());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '%' && i + 2 < n && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      int v = hex(s[i + 1]) * 16 + hex(s[i + 2]);
      if (v >= 0x20 && hex(static_cast<char>(v)) < 0) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    if (c != '\\' || i + 1 == n) {
      out += c;
      ++i;
      continue;
    }
    char e = s[i + 1];
    switch (e) {
      case '"':
      case '\'':
      case '/':
      case '\\':
        out += e;
        i += 2;
        continue;
      case 'a':
        out += '\a';
        i += 2;
        continue;
      case 'b':
        out += '\b';
        i += 2;
        continue;
      case 'f':
        out += '\f';
        i += 2;
        continue;
      case 'n':
        out += '\n';
        i += 2;
        continue;
      case 'r':
        out += '\r';
        i += 2;
        continue;
      case 't':
        out += '\t';
        i += 2;
        continue;
      case 'v':
        out += '\v';
        i += 2;
        continue;
      case 'u': {
        std::size_t k = i + 2;
        char32_t code = 0;
        while (k < n && k < i + 6 && hex(s[k]) >= 0) code = code * 16 + hex(s[k++]);
        if (k == i + 2) break;  // no digit: kept as it stands
        AppendUtf8(out, code >= 0xD800 && code <= 0xDFFF ? 0xFFFD : code);
        i = k;
        continue;
      }
      default:
        break;
    }
    out += '\\';
    out += e;
    i += 2;
  }
}

}  // namespace websrv::sv_detail

namespace websrv {

void AppendCompactJSONString(std::string& out, std::string_view text) {
  out += '"';
  sv_detail::AppendEscaped(out, text, /*compact=*/true);
  out += '"';
}

}  // namespace websrv
