// Fuzzes the JSON reader and both writers. Every text that reads must write
// a compact form that reads again to the same value text; lookups that
// decode names and strings must leave a document that still writes text the
// reader accepts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue.h"

namespace {

void Check(bool ok, const char* what, const std::string& detail) {
  if (ok) return;
  std::fprintf(stderr, "json_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Asks for the value text of up to `budget` values and looks up names that
// force the objects' names to be decoded.
void Touch(const websrv::SuperValue& root, int budget) {
  std::vector<websrv::SuperValue> todo{root};
  while (!todo.empty() && budget-- > 0) {
    websrv::SuperValue v = todo.back();
    todo.pop_back();
    std::int64_t n = v.Length();
    if (n == 0) {
      (void)v.ValueText();
      continue;
    }
    (void)v.ValueByName("\\");
    (void)v.StringByPath("0.a", "");
    for (std::int64_t i = 0; i < n && i < 16; ++i) todo.push_back(v.AsRecord(i));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC0", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = websrv::NewSVFromBytes(text);
  // The quiet form stops where the reader stops, for the same reason, and
  // that place is a line and column of the text.
  auto stop = websrv::ParseSVBytes(text);
  Check(doc.has_value() == stop.has_value(), "the two readers disagree", std::string(text));
  if (!doc) {
    Check(!doc.error().message.empty(), "empty error message", std::string(text));
    Check(stop.error().offset <= text.size(), "stop beyond the text", std::string(text));
    Check(doc.error().message.ends_with(stop.error().reason), "another reason", doc.error().message);
    websrv::TextPlace at = websrv::LineColumnAt(text, stop.error().offset);
    std::size_t lines = 1;
    for (char c : text.substr(0, stop.error().offset)) lines += c == '\n';
    Check(at.line == lines && at.column >= 1 && at.column <= stop.error().offset + 1, "bad place",
          std::string(text));
    return 0;
  }
  std::string compact = doc->AsJSONString(true);
  (void)doc->AsJSONString(false);
  auto again = websrv::NewSVFromBytes(compact);
  Check(again.has_value(), "compact form does not read", compact);
  // Before any value text: a top-level string decodes when asked for it.
  Check(again->AsJSONString(true) == compact, "compact form not stable", compact);
  Check(doc->ValueText() == again->ValueText(), "value text changed", compact);

  Touch(*doc, 256);
  std::string decoded = doc->AsJSONString(true);
  auto third = websrv::NewSVFromBytes(decoded);
  Check(third.has_value(), "compact form of decoded text does not read", decoded);
  (void)doc->AsJSONString(false);
  return 0;
}
