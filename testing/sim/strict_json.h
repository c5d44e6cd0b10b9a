// A strict RFC 8259 reader, for checking that what websrv writes (the state
// file) stays readable by jq and Python, whatever went in.
#pragma once

#include <string_view>

namespace websrv::sim {

class StrictJson {
 public:
  // True when `text` is one JSON value and nothing else, white space around
  // it aside: no single quotes, escapes JSON does not have, raw control
  // characters, leading zeros, trailing commas, or UTF-8 that is cut,
  // overlong or a UTF-16 surrogate. Nesting deeper than 64 is refused.
  static bool Valid(std::string_view text);
};

}  // namespace websrv::sim
