// The strict JSON reader tells standard JSON from texts that only look like it.
#include "testing/sim/strict_json.h"

#include <gtest/gtest.h>

#include <string_view>

namespace websrv::sim {
namespace {

TEST(StrictJsonTest, TellsStandardJsonFromLookalikes) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {R"({"version":1,"stations":[{"a":"x\u00e9\n","b":-0.5e+3,"c":[true,false,null]}]})", true},
      {"\"caf\xc3\xa9\"", true},
      {"{}  \n", true},
      {"{'a':1}", false},           // single quotes
      {R"({"a":"\'"})", false},     // an escape JSON does not have
      {"{\"a\":\"\x01\"}", false},  // a raw control character
      {R"({"a":01})", false},       // a leading zero
      {R"({"a":1,})", false},       // a trailing comma
      {"\"\xc3\"", false},          // cut UTF-8
      {"\"\xed\xa0\x80\"", false},  // a UTF-16 surrogate in UTF-8
      {"{} {}", false},             // two documents
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StrictJson::Valid(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace websrv::sim
