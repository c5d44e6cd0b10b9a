// Whole-number members: only a plain JSON integer in range is a number;
// every other form is a problem that names the member, never a silent 0 or
// a rounded value.
#include "MyProj/wrapper/json_number.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "MyProj/wrapper/supervalue.h"

namespace websrv {
namespace {

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

TEST(WholeNumberMemberTest, TakesOnlyPlainIntegersInRange) {
  enum Want { kAbsent, kNumber, kBad };
  const struct {
    const char* json;
    std::int64_t min, max;
    Want want;
    std::int64_t number;
  } kCases[] = {
      {R"({})", 0, 87600, kAbsent, 0},
      {R"({"other":5})", 0, 87600, kAbsent, 0},
      {R"({"n":100})", 0, 87600, kNumber, 100},
      {R"({"n":0})", 0, 87600, kNumber, 0},
      {R"({"n":-0})", 0, 87600, kNumber, 0},
      {R"({"n": 87600 })", 0, 87600, kNumber, 87600},
      {R"({"n":1797432000})", 0, kMax64, kNumber, 1797432000},
      {R"({"n":9223372036854775807})", kMin64, kMax64, kNumber, kMax64},
      {R"({"n":-9223372036854775808})", kMin64, kMax64, kNumber, kMin64},
      {R"({"n":-1})", -1, -1, kNumber, -1},
      // The reader gives 0 for these, or a value rounded to single precision.
      {R"({"n":1e2})", 0, 87600, kBad, 0},
      {R"({"n":1E2})", 0, 87600, kBad, 0},
      {R"({"n":1e12})", 0, kMax64, kBad, 0},
      {R"({"n":1.0e2})", 0, 87600, kBad, 0},
      {R"({"n":100.0})", 0, 87600, kBad, 0},
      {R"({"n":1797432000.0})", 0, kMax64, kBad, 0},
      {R"({"n":1.5})", 0, 87600, kBad, 0},
      {R"({"n":9223372036854775808})", kMin64, kMax64, kBad, 0},
      {R"({"n":-9223372036854775809})", kMin64, kMax64, kBad, 0},
      {R"({"n":123456789012345678901234567890})", kMin64, kMax64, kBad, 0},
      {R"({"n":+5})", 0, 87600, kBad, 0},
      {R"({"n":007})", 0, 87600, kBad, 0},
      {R"({"n":-07})", -10, 87600, kBad, 0},
      {R"({"n":1-2})", kMin64, kMax64, kBad, 0},
      // Out of range.
      {R"({"n":-1})", 0, 87600, kBad, 0},
      {R"({"n":87601})", 0, 87600, kBad, 0},
      // Not numbers.
      {R"({"n":"36"})", 0, 87600, kBad, 0},
      {R"({"n":""})", 0, 87600, kBad, 0},
      {R"({"n":null})", 0, 87600, kBad, 0},
      {R"({"n":true})", 0, 87600, kBad, 0},
      {R"({"n":{}})", 0, 87600, kBad, 0},
      {R"({"n":[1]})", 0, 87600, kBad, 0},
      {R"j({"n":"Date(5)"})j", 0, 87600, kBad, 0},
      // The first of two equal names counts, as for every lookup.
      {R"({"n":7,"n":"x"})", 0, 87600, kNumber, 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto doc = NewSVFromBytes(c.json);
    ASSERT_TRUE(doc) << doc.error().message;
    auto got = WholeNumberMember(*doc, "n", "delivery.n", c.min, c.max);
    switch (c.want) {
      case kAbsent:
        ASSERT_TRUE(got) << got.error();
        EXPECT_FALSE(got->has_value());
        break;
      case kNumber:
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->value_or(-12345), c.number);
        break;
      case kBad:
        ASSERT_FALSE(got) << got->value_or(-12345);
        EXPECT_EQ(got.error(), "delivery.n must be a whole number from " + std::to_string(c.min) + " to " +
                                   std::to_string(c.max));
        break;
    }
  }
}

TEST(WholeNumberMemberTest, NumbersSetByTheProgramAndWrittenBackAreExact) {
  SuperValue doc = NewSVObject();
  doc.SetKeyValue("n", std::int64_t{1797432000});
  doc.SetKeyValue("s", "1797432000");
  auto n = WholeNumberMember(doc, "n", "n", 0, kMax64);
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 1797432000);
  EXPECT_FALSE(WholeNumberMember(doc, "s", "s", 0, kMax64));
  // A member whose value is replaced by a string is no longer a number.
  auto read = NewSVFromBytes(R"({"n":5})");
  ASSERT_TRUE(read);
  read->SetKeyValue("n", "5");
  EXPECT_FALSE(WholeNumberMember(*read, "n", "n", 0, 10));
  // Written and read again, an exact number stays exact.
  auto again = NewSVFromBytes(doc.AsJSONString(true));
  ASSERT_TRUE(again);
  EXPECT_EQ(WholeNumberMember(*again, "n", "n", 0, kMax64).value_or(std::nullopt), 1797432000);
}

TEST(WholeNumberMemberTest, TheDocumentStillReadsTheOtherFormsByItsRunRule) {
  // Marking a number as inexact changes nothing of what the document gives.
  auto doc = NewSVFromBytes(R"({"a":1e2,"b":007,"c":9223372036854775808})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->AsString("a", "-"), "0");
  EXPECT_EQ(doc->AsString("b", "-"), "7");
  EXPECT_EQ(doc->AsString("c", "-"), "0");
  EXPECT_EQ(doc->AsJSONString(true), R"({"a":0,"b":7,"c":0})");
}

}  // namespace
}  // namespace websrv
