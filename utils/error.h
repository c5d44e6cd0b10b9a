// The error value that travels beside results in std::expected: an error
// is its message text, given context on the way up ("context: detail"), and
// a kind for the few callers that must tell causes apart without reading
// the text.
#pragma once

#include <string>

namespace websrv {

// What went wrong, for callers that act differently on different causes.
// Most errors are kOther; the message is always the full description.
enum class ErrorKind {
  kOther,
  kNotFound,  // the thing asked for does not exist (e.g. a configuration file)
  kParse,     // it exists but its content cannot be read as what it should be
  kIO,        // it exists but cannot be opened or read
  kTooLarge,  // it is too large, or may never end (a device, a FIFO)
  kTimeout,   // a peer did not answer in time
  kPeer,      // a peer answered with an error
  kRefused,   // a peer refused the connection
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
};

}  // namespace websrv
