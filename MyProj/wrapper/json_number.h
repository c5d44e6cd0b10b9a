// Whole numbers in JSON documents, read exactly. The one reader of the
// whole-number members of the settings and of the delivery state: a member
// holds a plain JSON integer within the caller's range, or the caller gets a
// problem text that names the member. Never a silent 0 for 1e2 or for digits
// beyond 64 bits, never a rounded 1797432000.0.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "MyProj/wrapper/supervalue.h"

namespace websrv {

// Reads member `name` of `parent` (looked up with ValueByName, so on an
// array `name` is a position) as a whole number from `min` to `max`, both
// included. Results:
//   - an empty optional when `parent` has no such member: the caller's
//     default applies;
//   - the number, when the member is a JSON integer (an optional "-" and
//     digits without a leading zero; no fraction, no exponent) in the range;
//   - otherwise the problem text "<path_for_message> must be a whole number
//     from <min> to <max>", e.g. "delivery.catchUpHours must be a whole
//     number from 0 to 87600": for a number out of range, 1.5, 36.0, 1e2,
//     +5, 007, digits beyond 64 bits, a string ("36"), null, true, an object
//     or an array. The text never quotes the member's value.
std::expected<std::optional<std::int64_t>, std::string> WholeNumberMember(const SuperValue& parent,
                                                                         std::string_view name,
                                                                         std::string_view path_for_message,
                                                                         std::int64_t min, std::int64_t max);

}  // namespace websrv
