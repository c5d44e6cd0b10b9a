// Command-line options: the flag set and the service's own options.
#include "websrv/service/flags.h"

#include <utility>

#include "utils/utf8.h"

namespace websrv {
namespace {

// `s` in double quotes with Go's escapes, so that blanks and control bytes in
// an argument show in an error message.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (const std::size_t n = Utf8SequenceAt(s, i); n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

bool ParseBool(std::string_view text, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return out = false, true;
  }
  return false;
}

// The value name and the usage with its back quotes removed.
std::pair<std::string, std::string> UnquoteUsage(bool is_bool, const std::string& usage) {
  const std::size_t open = usage.find('`');
  if (open != std::string::npos) {
    const std::size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {is_bool ? "" : "string", usage};
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::String(std::string name, std::string def, std::string usage) {
  Option o;
  o.value = def;
  o.def = std::move(def);
  o.usage = std::move(usage);
  options_.insert_or_assign(std::move(name), std::move(o));
}

void FlagSet::Bool(std::string name, bool def, std::string usage) {
  Option o;
  o.is_bool = true;
  o.def = def ? "true" : "false";
  o.value = o.def;
  o.usage = std::move(usage);
  options_.insert_or_assign(std::move(name), std::move(o));
}

std::string FlagSet::GetString(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? std::string() : it->second.value;
}

bool FlagSet::GetBool(std::string_view name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second.value == "true";
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second.set;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, o] : options_) {
    std::string line = "  -" + name;
    auto [value_name, usage] = UnquoteUsage(o.is_bool, o.usage);
    if (!value_name.empty()) line += " " + value_name;
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (o.is_bool) {
      if (o.def != "false") line += " (default " + o.def + ")";
    } else if (!o.def.empty()) {
      line += " (default " + Quote(o.def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

FlagParseResult FlagSet::Parse(std::span<const std::string> args) {
  FlagParseResult result;
  auto fail = [&](const std::string& message) {
    result.run = false;
    result.exit_status = 2;
    result.err_text = message + "\n" + Usage();
    return result;
  };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    bool has_value = false;
    std::string_view value;
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "help" || name == "h") {
        result.run = false;
        result.exit_status = 0;
        result.err_text = Usage();
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Option& o = it->second;
    if (o.is_bool) {
      bool b = true;
      if (has_value && !ParseBool(value, b)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": parse error");
      }
      o.value = b ? "true" : "false";
    } else {
      if (!has_value) {
        if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
        value = args[i++];
      }
      o.value = std::string(value);
    }
    o.set = true;
  }
  result.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

ServiceFlags ParseServiceFlags(std::span<const std::string> argv) {
  FlagSet flags(argv.empty() ? std::string() : argv.front());
  flags.String("log", "cServer.log", "Log file name");
  FlagParseResult parsed = flags.Parse(argv.empty() ? argv : argv.subspan(1));
  ServiceFlags out;
  out.run = parsed.run;
  out.exit_status = parsed.exit_status;
  out.log = flags.GetString("log");
  out.err_text = std::move(parsed.err_text);
  out.args = std::move(parsed.args);
  return out;
}

}  // namespace websrv
