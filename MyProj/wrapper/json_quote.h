// Standard JSON strings for reports that other programs read (websrv-check's
// -json output, the stand-in's settings). The document's own text form keeps
// the system's escapes (\u with capital hex, \a, \v, \'), which a strict JSON
// reader refuses; this one writes only what every JSON reader takes.
#pragma once

#include <string>
#include <string_view>

namespace websrv {

// A JSON string literal of `text`: quotes and backslashes escaped, control
// characters escaped as the log escapes them (stdlog::Escape: \n, \r, \t,
// else \u00xx), bytes that are not UTF-8 replaced by U+FFFD; UTF-8 is kept
// as it is.
std::string JsonQuote(std::string_view text);

}  // namespace websrv
