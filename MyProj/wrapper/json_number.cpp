// Whole numbers in JSON documents, read exactly.
#include "MyProj/wrapper/json_number.h"

namespace websrv {

// Passes a member's exact integer through when it lies in the inclusive range, and keeps absence,
// an empty optional, apart from a bad value, an error text.
std::expected<std::optional<std::int64_t>, std::string> WholeNumberMember(const SuperValue& parent,
                                                                         std::string_view name,
                                                                         std::string_view path_for_message,
                                                                         std::int64_t min, std::int64_t max) {
  auto member = parent.ValueByName(name);
  if (!member) return std::optional<std::int64_t>();
  // With min 0 and max 10, 10 passes and 11 falls through to the error.
  if (auto n = member->ExactInteger(); n && *n >= min && *n <= max) return n;
  return std::unexpected(std::string(path_for_message) + " must be a whole number from " + std::to_string(min) +
                         " to " + std::to_string(max));
}

}  // namespace websrv
