// Which rows the next catch-up slice reads, as a pure function of the
// stations' coverage: slices of at most 12 hours from the oldest coverage,
// each to the last fraction of its last second, the next from the second
// after; every owing station from its own coverage.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "websrv/run/site_run.h"

namespace websrv {

// A station that takes part in a catch-up, with its coverage (Unix seconds).
struct CatchUpStation {
  std::string station;
  std::int64_t covered = 0;
};

// The windows of the next slice: the stations whose coverage ends before
// `owe_until`, from the oldest of them up to 12 hours on (its last second
// included) or to `read_until` when that comes first; each station from its
// own coverage. Empty when no station owes. A station listed twice reads
// once.
std::vector<StationWindow> NextCatchUpSlice(std::span<const CatchUpStation> stations, std::int64_t owe_until,
                                            std::int64_t read_until);

}  // namespace websrv
