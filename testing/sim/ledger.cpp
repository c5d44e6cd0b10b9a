// The simulation's ledger: see ledger.h.
#include "testing/sim/ledger.h"

#include <cstddef>

#include "testing/sim/sim_clock.h"

namespace websrv::sim {

RowRecord& Ledger::At(const std::string& station, std::int64_t t) {
  auto& rows = rows_[station];
  const auto i = static_cast<size_t>((t - first_row_) / kRowStep);
  if (i >= rows.size()) rows.resize(i + 1024);
  return rows[i];
}

void Ledger::Receive(const std::string& station, std::int64_t t) {
  RowRecord& r = At(station, t);
  if (++r.received == 3) often_.push_back({station, t});
}

}  // namespace websrv::sim
