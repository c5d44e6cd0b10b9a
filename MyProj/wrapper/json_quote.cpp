// Standard JSON strings for reports that other programs read.
#include "MyProj/wrapper/json_quote.h"

#include "utils/escape.h"
#include "utils/utf8.h"

namespace websrv {

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceAt(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    if (text[i] == '"' || text[i] == '\\') out += '\\';
    out += text.substr(i, n);
    i += n;
  }
  // The control characters as the log writes them, which is also JSON.
  return "\"" + stdlog::Escape(out) + "\"";
}

}  // namespace websrv
