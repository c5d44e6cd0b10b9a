// The simulated data platform: it takes the rows of a batch into the world's
// ledger, unless the weather says otherwise (5xx, a refusal for good, 408,
// 429, a slow answer, an answer lost after the batch was taken, a token that
// does not come). Every request costs simulated time; a kill during an
// upload loses the answer, and half the time the batch was taken already.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "testing/sim/world.h"
#include "utils/error.h"
#include "websrv/platform/DataPlatformClient.h"

namespace websrv::sim {

class SimPlatform final : public DataPlatform {
 public:
  // `world` must outlive the platform.
  explicit SimPlatform(World& world) : world_(world) {}
  std::string UploadUrl() const override { return "https://platform.sim/get_data/batch_add_data_by_outside"; }
  // A token after 300 ms (a minute or two when slow), unless the weather
  // makes it fail or websrv is dead.
  std::expected<AccessToken, Error> GetAccessToken() const override;
  // Takes the batch's rows into the ledger and answers 200 "success", or
  // fails as the weather says; the rows of a refused batch are marked
  // kRefused, those of a batch whose answer is lost kAnswerLost.
  std::expected<SubmitResult, Error> SubmitBatch(std::string_view, std::string_view, std::string_view,
                                                 std::string_view batch) const override;

 private:
  World& world_;
};

}  // namespace websrv::sim
