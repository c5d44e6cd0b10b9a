// Standard JSON strings: every text gives one that a JSON reader takes.
#include "MyProj/wrapper/json_quote.h"

#include <gtest/gtest.h>

#include <string>

#include "MyProj/wrapper/supervalue.h"

namespace websrv {
namespace {

TEST(JsonQuoteTest, AlwaysGivesAValidJsonString) {
  const struct {
    std::string text, want;
  } kCases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f\x7f", R"("\u001f\u007f")"},
      {"连接字符串为空", "\"连接字符串为空\""},     // UTF-8 stays as it is
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},           // not UTF-8
      {"cut\xe8\xbf", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a sequence broken off
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                       // an overlong "/"
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                       // beyond U+FFFF too
      // Each escape once: a backslash before a control character, a bad byte
      // before another, a quote last.
      {"\\\n\xff\x01\"", R"("\\\n)" "\xEF\xBF\xBD" R"(\u0001\"")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JsonQuote(c.text), c.want);
    EXPECT_TRUE(NewSVFromBytes(JsonQuote(c.text)).has_value());
  }
}

}  // namespace
}  // namespace websrv
