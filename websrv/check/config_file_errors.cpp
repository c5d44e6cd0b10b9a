// The configuration files' errors in plain English.
#include "websrv/check/config_file_errors.h"

#include <string_view>

#include "MyProj/wrapper/supervalue.h"
#include "utils/escape.h"
#include "utils/utils_file.h"
#include "websrv/run/sites.h"

namespace websrv {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kParsePrefix = "JSON解析异常, 文件:";

// What the reader wanted where it stopped, by its fixed reason.
std::string Expected(std::string_view reason) {
  const struct {
    std::string_view reason, expected;
  } kReasons[] = {
      {"缺少值分隔符,", "a \",\" or the end of the object or array"},
      {"缺少键值分隔符：", "a \":\" after the member's name"},
      {"缺少键值开始的\"", "a member's name in double quotes"},
      {"缺少键值结束的\"", "the '\"' that ends a member's name"},
      {"缺少字符串结束\"", "the '\"' that ends a string"},
      {"缺少对象的结束返回符}", "a \"}\" that ends an object"},
      {"缺少数组结构的结束返回符]", "a \"]\" that ends an array"},
      {"无效的Json格式", "a value (a string in double quotes, a number, an object, an array, true, false or null)"},
      {"未知的错误", "nothing more: the document had ended"},
  };
  for (const auto& r : kReasons) {
    if (r.reason == reason) return std::string(r.expected);
  }
  return std::string(reason);
}

// What stood at `offset`, by its kind: JSON's punctuation as it is, any
// other byte by its class, so that no byte of a secret shows.
std::string Found(std::string_view text, size_t offset) {
  if (offset >= text.size()) return "the end of the file";
  const unsigned char c = static_cast<unsigned char>(text[offset]);
  if (std::string_view("{}[]:,\"").find(static_cast<char>(c)) != std::string_view::npos) {
    return std::string("'") + static_cast<char>(c) + "'";
  }
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return "a letter";
  if (c >= '0' && c <= '9') return "a digit";
  if (c == '\'') return "a single quote (JSON quotes with \")";
  if (c == '/' || c == '#') return "a comment mark (JSON has no comments)";
  if (c < 0x20 || c == 0x7F) return "a control character";
  if (c >= 0x80) return "a character outside ASCII";
  return "another character";
}

}  // namespace

std::optional<std::string> JsonErrorInEnglish(const std::string& path) {
  auto text = ReadConfigFile(path);
  if (!text) return std::nullopt;
  std::string_view body = *text;
  if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  auto doc = ParseSVBytes(body);
  if (doc) return std::nullopt;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return stdlog::Escape(path) + ": not valid JSON: the file is empty";
  }
  const TextPlace at = LineColumnAt(body, doc.error().offset);
  return stdlog::Escape(path) + ": not valid JSON at line " + std::to_string(at.line) + ", column " +
         std::to_string(at.column) + ": expected " + Expected(doc.error().reason) + ", found " +
         Found(body, doc.error().offset);
}

std::optional<std::string> JsonErrorFile(const Error& error) {
  const std::string_view message = error.message;
  if (error.kind != ErrorKind::kParse || !message.starts_with(kParsePrefix)) return std::nullopt;
  // The place follows the path; a path may itself hold ", 第", the place
  // cannot hold it again.
  const size_t place = message.rfind(", 第");
  if (place == std::string_view::npos || place < kParsePrefix.size()) return std::nullopt;
  return std::string(message.substr(kParsePrefix.size(), place - kParsePrefix.size()));
}

std::string WithoutAppConfigText(const std::vector<std::string>& unusable, const std::optional<std::string>& loaded) {
  if (loaded) return "websrv would then read " + stdlog::Escape(*loaded) + " instead";
  std::string sites;
  if (auto built_in = SitesFromConfig(std::nullopt)) {
    for (const auto& site : *built_in) sites += (sites.empty() ? "" : ", ") + site.datasource;
  }
  std::string files;
  for (size_t i = 0; i < unusable.size(); ++i) {
    files += (i == 0 ? "" : i + 1 == unusable.size() ? " or " : ", ") + stdlog::Escape(unusable[i]);
  }
  return "websrv would then run with its built-in sites (" + sites + ") and none of the settings of " + files +
         "; put it right first (what websrv would do without it is not checked)";
}

}  // namespace websrv
