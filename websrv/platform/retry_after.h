// The Retry-After header of an HTTP answer (429 Too Many Requests, 503
// Service Unavailable): how long the server asks the client to wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace websrv {

// The longest wait that RetryAfterSeconds gives, in seconds (a day).
inline constexpr std::int64_t kMaxRetryAfterSeconds = 86400;

// The wait that the value of a Retry-After header asks for, in seconds from
// `now` (whole seconds, as HTTP dates have them): delta-seconds ("120", digits only) or an HTTP date, in the
// preferred form "Sun, 06 Nov 1994 08:49:37 GMT" or the obsolete ones
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". A date
// that has passed gives 0; a wait over kMaxRetryAfterSeconds gives that
// (also digits beyond 64 bits). None for anything else: a sign, a fraction,
// a zone other than GMT, a day that does not exist, text around the value
// (blanks and tabs at its ends are allowed).
std::optional<std::int64_t> RetryAfterSeconds(std::string_view value, std::chrono::sys_seconds now);

// The moment an HTTP date names (the three forms of RetryAfterSeconds, blanks
// and tabs at its ends allowed), or none. `now` places the two-digit year
// of the obsolete form: a year more than 50 years ahead of `now` is taken
// 100 years earlier.
std::optional<std::chrono::sys_seconds> ReadHttpDate(std::string_view value, std::chrono::sys_seconds now);

}  // namespace websrv
