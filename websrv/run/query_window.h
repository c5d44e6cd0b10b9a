// The query window of a run: the stretch of rows the pass at `now` reads,
// from now - 12 hours to now + 1 hour. Computed here only: the site run
// writes its texts, the pass ends its catch-up where it begins, a station
// seen for the first time owes from its start, and a retry reads up to its
// end.
#pragma once

#include <cstdint>

namespace websrv {

inline constexpr std::int64_t kWindowBehindSeconds = 12 * 3600;
inline constexpr std::int64_t kWindowAheadSeconds = 3600;

// [from, to], Unix seconds, both ends included.
struct QueryWindow {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

// The window of a run whose moment is `now` (Unix seconds).
constexpr QueryWindow WindowAt(std::int64_t now) {
  return QueryWindow{now - kWindowBehindSeconds, now + kWindowAheadSeconds};
}

}  // namespace websrv
