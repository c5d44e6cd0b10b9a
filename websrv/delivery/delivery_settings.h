// The settings of delivery: how far back gaps are caught up, where the state
// file lives, how far back rows that land late are looked for; read from the
// "delivery" member of the application configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue.h"

namespace websrv {

struct DeliverySettings {
  std::int64_t catchUpHours = 168;             // how far back a gap is caught up; 0: no catch-up, no retries
  std::string stateFile = "websrv.state.json";  // in the working directory
  // How far behind a station's coverage rows that land late are looked for
  // and sent; 0: never.
  std::int64_t lateHours = 72;
  // How many local days the per-day ledger of delivered rows keeps; 0: none.
  std::int64_t ledgerDays = 400;
};

// The "delivery" member of the application configuration ("catchUpHours", a
// whole number of hours from 0 to 87600; "stateFile"; "lateHours", a whole
// number of hours from 0 to 8760; "ledgerDays", a whole number of days from 0
// to 3660). The problems are
// texts such as "delivery.catchUpHours must be a whole number of hours from
// 0 to 87600"; the default is used then.
DeliverySettings DeliverySettingsFrom(const std::optional<SuperValue>& appConfig,
                                      std::vector<std::string>* problems = nullptr);

}  // namespace websrv
