// The error value that travels beside results in std::expected: an error
// is its message text, given context on the way up ("context: detail").
#pragma once

#include <string>

namespace websrv {

struct Error {
  std::string message;
};

}  // namespace websrv
