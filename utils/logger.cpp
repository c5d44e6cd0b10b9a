// The leveled logger: source tag, level tag and message, handed whole to the
// standard log with the caller's position.
#include "utils/logger.h"

#include <cstdio>

#include "utils/stdlog.h"

namespace websrv {
namespace {

std::string_view LevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "[debug]";
    case LogLevel::kInfo: return "[info]";
    case LogLevel::kWarn: return "[warn]";
    case LogLevel::kErr: return "[err]";
  }
  return "";
}

// The last "/"-element of `path`: trailing slashes go first; an empty path
// is ".", a path of slashes only is "/".
std::string_view LastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Slashes only have shrunk to a single "/" by now; without this test the cut below would return
  // an empty text. "a/b//" gives "b".
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Formatting directives of one verb: flags, width and precision.
struct Conversion {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  int width = -1;
  // -1 means not given, which differs from 0: an explicit precision of 0 writes the number 0 as no
  // digits.
  int precision = -1;
};

// Widths count bytes, not characters. A minus flag wins over zero, and a body that fills the width
// is never cut. With width 6 and zeros allowed, "-42" becomes "-00042".
void Pad(std::string& out, std::string_view body, const Conversion& conv, bool zero_ok) {
  size_t width = conv.width > 0 ? static_cast<size_t>(conv.width) : 0;
  if (body.size() >= width) {
    out += body;
    return;
  }
  size_t fill = width - body.size();
  if (conv.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (conv.zero && zero_ok) {
    // Zeros go between the sign and the digits.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Integer(std::int64_t v, const Conversion& conv) {
  // Unsigned magnitude so that the smallest int64 is written correctly.
  std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string digits = std::to_string(mag);
  if (conv.precision >= 0) {
    if (conv.precision == 0 && mag == 0) digits.clear();
    // Precision is a minimum count of digits, and the sign is added afterwards without counting:
    // -5 with precision 3 gives "-005".
    if (digits.size() < static_cast<size_t>(conv.precision))
      digits.insert(0, static_cast<size_t>(conv.precision) - digits.size(), '0');
  }
  if (v < 0) return "-" + digits;
  if (conv.plus) return "+" + digits;
  if (conv.space) return " " + digits;
  return digits;
}

// "%!v(type=value)", the visible mark of a verb that does not fit its value.
void BadVerb(std::string& out, char verb, const LogArg& arg) {
  // A text "abc" given to %d comes out as "%!d(string=abc)", so the mistake shows in the log and
  // the value is not lost.
  out += "%!";
  out += verb;
  out += '(';
  if (const auto* s = std::get_if<std::string_view>(&arg.value())) {
    out += "string=";
    out += *s;
  } else {
    out += "int=";
    out += std::to_string(std::get<std::int64_t>(arg.value()));
  }
  out += ')';
}

void PlainValue(std::string& out, const LogArg& arg) {
  if (const auto* s = std::get_if<std::string_view>(&arg.value())) {
    out += *s;
  } else {
    out += std::to_string(std::get<std::int64_t>(arg.value()));
  }
}

// Reads a decimal number at `i` (at most a few digits; a huge width is
// clamped rather than overflowed).
int ReadNumber(std::string_view f, size_t& i) {
  int n = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    // Once n reaches 100000 further digits are skipped but still consumed, so the caller finds the
    // verb behind them. The result is at most 999999.
    if (n < 100000) n = n * 10 + (f[i] - '0');
    ++i;
  }
  return n;
}

}  // namespace

std::string SourceTag(const char* file, unsigned line) {
  // An empty name with a nonzero line still gets a tag, such as "[.:0057]".
  if (file == nullptr || (*file == '\0' && line == 0)) return "";
  char number[16];
  std::snprintf(number, sizeof number, "%.4u", line);
  std::string tag = "[";
  tag += LastElement(file);
  tag += ':';
  tag += number;
  tag += ']';
  return tag;
}

// Copies plain text up to each '%', then reads flags, width, precision and verb in that order.
// Mistakes in the format never throw; they become visible marks in the result, and the remaining
// text is still written.
std::string FormatLog(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const LogArg* next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    Conversion conv;
    // Flags are read before the width, so in "%05d" the 0 is a flag and 5 the width.
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '-') conv.minus = true;
      else if (c == '0') conv.zero = true;
      else if (c == '+') conv.plus = true;
      else if (c == ' ') conv.space = true;
      else break;
    }
    if (i < format.size() && format[i] >= '0' && format[i] <= '9') conv.width = ReadNumber(format, i);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits reads as precision 0.
      conv.precision = ReadNumber(format, i);
    }
    // The format ended inside a directive: "100%" gives "100%!(NOVERB)".
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    // A percent sign is handled before the arguments are looked at, so it uses none up.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even when the verb does not fit it, which keeps later verbs matched
    // to their own arguments.
    const LogArg& arg = *next++;
    const auto* text = std::get_if<std::string_view>(&arg.value());
    const auto* number = std::get_if<std::int64_t>(&arg.value());
    if ((verb == 's' || verb == 'v') && text) {
      std::string_view body = *text;
      if (conv.precision >= 0 && body.size() > static_cast<size_t>(conv.precision))
        body = body.substr(0, static_cast<size_t>(conv.precision));
      Pad(out, body, conv, false);
    } else if ((verb == 'd' || verb == 'v') && number) {
      // A precision turns zero padding off: 42 gives "000042" under "%06d" but "   042" under
      // "%06.3d".
      Pad(out, Integer(*number, conv), conv, conv.precision < 0);
    } else {
      BadVerb(out, verb, arg);
    }
  }
  // Unused arguments are listed at the end: "x" with 1 and "a" gives "x%!(EXTRA int=1, string=a)".
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (const LogArg* a = next; a != args.end(); ++a) {
      if (a != next) out += ", ";
      out += std::holds_alternative<std::string_view>(a->value()) ? "string=" : "int=";
      PlainValue(out, *a);
    }
    out += ')';
  }
  return out;
}

// The entry is joined into one string first, so it reaches the standard log in a single call. The
// position serves twice: for the source tag here and for the header the standard log may add.
void DefaultLogger::Write(LogLevel level, const LogFormat& format, std::initializer_list<LogArg> args) {
  std::string entry = SourceTag(format.where.file_name(), format.where.line());
  entry += LevelTag(level);
  entry += FormatLog(format.text, args);
  stdlog::Output(entry, format.where);
}

ILogger& AppLogger() {
  // Built on the first call, which the language makes thread-safe, so initialisers of static
  // objects elsewhere can already log.
  static DefaultLogger logger;
  return logger;
}

}  // namespace websrv
