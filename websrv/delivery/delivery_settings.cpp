// The delivery settings.
#include "websrv/delivery/delivery_settings.h"

#include "MyProj/wrapper/json_number.h"

namespace websrv {
namespace {

constexpr std::int64_t kMaxCatchUpHours = 87600;  // ten years
constexpr std::int64_t kMaxLateHours = 8760;      // a year
constexpr std::int64_t kMaxLedgerDays = 3660;     // ten years

}  // namespace

DeliverySettings DeliverySettingsFrom(const std::optional<SuperValue>& appConfig, std::vector<std::string>* problems) {
  DeliverySettings s;
  if (!appConfig) return s;
  if (auto hours = appConfig->ValueByName("delivery")) {
    auto hours_read = WholeNumberMember(*hours, "catchUpHours", "delivery.catchUpHours", 0, kMaxCatchUpHours);
    if (!hours_read) {
      if (problems) problems->push_back(hours_read.error());
    } else if (*hours_read) {
      s.catchUpHours = **hours_read;
    }
    auto late = WholeNumberMember(*hours, "lateHours", "delivery.lateHours", 0, kMaxLateHours);
    if (!late) {
      if (problems) problems->push_back(late.error());
    } else if (*late) {
      s.lateHours = **late;
    }
    auto days = WholeNumberMember(*hours, "ledgerDays", "delivery.ledgerDays", 0, kMaxLedgerDays);
    if (!days) {
      if (problems) problems->push_back(days.error());
    } else if (*days) {
      s.ledgerDays = **days;
    }
    if (auto v = hours->ValueByName("stateFile")) {
      if (v->IsString() && !v->ValueText().empty()) {
        s.stateFile = v->ValueText();
      } else if (problems) {
        problems->push_back("delivery.stateFile must be a file name");
      }
    }
  }
  return s;
}

}  // namespace websrv
