// The JSON text form: reading, errors, numbers, dated strings, decoding of
// source form, the escape table and both writers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "MyProj/wrapper/supervalue.h"

namespace websrv {
namespace {

// The value text of the single element of "[text]".
std::string ElementText(const std::string& text) {
  // The brackets make any value text an array element, so a bare run such as 1.5e is read under
  // the same rules as inside a document.
  auto doc = NewSVFromBytes("[" + text + "]");
  // Failures come back as ordinary text, so a comparison in the caller fails with the reader's
  // message in its output.
  if (!doc) return "error: " + doc.error().message;
  // A text with a comma of its own would read as more than one element: "1,2" gives "length 2"
  // instead of quietly testing only the 1.
  if (doc->Length() != 1) return "length " + std::to_string(doc->Length());
  return doc->AsRecord(0).ValueText();
}

// The "read: " prefix keeps the two outcomes apart. A text that reads can never match a wanted
// error message, and an error can never match a wanted compact form.
std::string ReadError(std::string_view text) {
  auto doc = NewSVFromBytes(text);
  return doc ? "read: " + doc->AsJSONString(true) : doc.error().message;
}

// Fixture for tests whose expected text depends on the local time zone. TZ belongs to the whole
// process, so it is set before each test and removed after it.
class PinnedZone : public ::testing::Test {
 protected:
  void SetUp() override { Pin("UTC0"); }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  static void Pin(const char* tz) {
    // The 1 lets setenv replace a value already there, so a test can pin another zone halfway
    // through. tzset then makes the C library take up the new value.
    setenv("TZ", tz, 1);
    tzset();
  }
};

TEST(TextFormTest, ReadsValuesWithWhitespaceAround) {
  const struct {
    const char* text;
    const char* compact;
  } kCases[] = {
      {" \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" :{ } } \r\n", R"({"a":[1,2],"b":{}})"},
      {"[ ]", "[]"},
      {"[[],{},[{}]]", "[[],{},[{}]]"},
      {"123", "123"},  // a bare top-level number reads as that number
      {"-7 ", "-7"},
      {"true", "true"},
      {" false ", "false"},
      {"null", "null"},
      {R"("x")", R"("x")"},
      {"[e]", "[0]"},  // a run that is not a number reads as 0
      {R"({"a":1,"a":2,"b":3,"a":4})", R"({"a":1,"a":2,"b":3,"a":4})"},
      {R"({"a\"b":1})", R"({"a\"b":1})"},
      {"[\"a\nb\x01\"]", "[\"a\nb\x01\"]"},  // source form is not validated
      {R"(["\u00e9", "é", "\q"])", R"(["\u00e9","é","\q"])"},
      {"[true,false,null]", "[true,false,null]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(std::string("read: ") + c.compact, ReadError(c.text));
  }
}

TEST(TextFormTest, ReportsEveryErrorWithItsExcerpt) {
  // Builds the full message around an excerpt. The excerpt is empty when the reader stopped at the
  // end of the input.
  auto at = [](std::string excerpt, std::string reason) {
    return "解析在数据" + excerpt + "处发生错误：" + reason;
  };
  // This reason is wanted wherever the input ends with a value still due, even inside an array:
  // "[1" lacks its ], but "[1," asks for }. The reasons are compared byte for byte, including the
  // full-width colon that ends kColon.
  const std::string kObjectEnd = "缺少对象的结束返回符}";
  const std::string kArrayEnd = "缺少数组结构的结束返回符]";
  const std::string kKeyStart = "缺少键值开始的\"";
  const std::string kKeyEnd = "缺少键值结束的\"";
  const std::string kStringEnd = "缺少字符串结束\"";
  const std::string kColon = "缺少键值分隔符：";
  const std::string kValueSep = "缺少值分隔符,";
  // Stands alone as the whole message, with neither position nor excerpt, so these cases don't go
  // through at().
  const std::string kInvalid = "无效的Json格式";
  const struct {
    std::string text;
    std::string want;
  } kCases[] = {
      {"", at("", kObjectEnd)},
      {" \r\n\t", at("", kObjectEnd)},
      {"{", at("", kObjectEnd)},
      {"{ ", at("", kObjectEnd)},
      {R"({"a":)", at("", kObjectEnd)},
      {R"({"a":1)", at("", kObjectEnd)},
      {R"({"a":1 )", at("", kObjectEnd)},
      {"[", at("", kArrayEnd)},
      {"[1", at("", kArrayEnd)},
      {"[1 ", at("", kArrayEnd)},
      {"[1,", at("", kObjectEnd)},
      {"[1, ", at("", kObjectEnd)},
      {R"({"a":1,})", at("}", kKeyStart)},
      {R"({"a":1,)", at("", kKeyStart)},
      {R"({"a":1, )", at("", kKeyStart)},
      {"{a:1}", at("a:1}", kKeyStart)},
      {R"({"abc)", at("", kKeyStart)},
      {R"({"a\"bc)", at("", kKeyEnd)},
      {R"({"a":"x)", at("", kStringEnd)},
      {R"(["x\")", at("", kStringEnd)},
      {R"("abc)", at("", kStringEnd)},
      {R"({"a" 1})", at("1}", kColon)},
      {R"({"a")", at("", kColon)},
      {R"({"a":1 "b":2})", at(R"("b":2})", kValueSep)},
      {"[1 2]", at("2]", kValueSep)},
      {"[1}", at("}", kValueSep)},
      {R"({"a":1])", at("]", kValueSep)},
      {R"({"a":1}x)", at("x", "未知的错误")},
      {"{} {}", at("{}", "未知的错误")},
      {"1 x", at("x", "未知的错误")},
      {"truex", at("x", "未知的错误")},
      {"[1," + std::string(40, 'x') + "]", kInvalid},
      {"[1 " + std::string(40, 'x') + "]", at(std::string(32, 'x'), kValueSep)},
      // The excerpt is cut at 32 bytes, even inside a character.
      {"{}" + std::string(12, 'x') + "中文中文中文中文", at(std::string(12, 'x') + "中文中文中文" + "\xE4\xB8", "未知的错误")},
      {"[1,]", kInvalid},
      {"[,1]", kInvalid},
      {R"({"a":})", kInvalid},
      {"[}", kInvalid},
      {"tru", kInvalid},
      {"trUe", kInvalid},
      {"fals", kInvalid},
      {"nul", kInvalid},
      {"nan", kInvalid},
      {"inf", kInvalid},
      {"+", kInvalid},
      {"[-]", kInvalid},
      {"@", kInvalid},
      {"\f1", kInvalid},  // form feed is not whitespace
      {"[1,\v2]", kInvalid},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, ReadError(c.text));
    // The same stop without the excerpt: the reason, and the offset where
    // the excerpt begins.
    auto stop = ParseSVBytes(c.text);
    // error() may only be asked of a failed result, so a text that unexpectedly reads ends the
    // whole test here, and the cases after it don't run.
    ASSERT_FALSE(stop.has_value());
    // Holds for both kinds of message: the long one ends in its reason, and the invalid-format one
    // is nothing but its reason.
    EXPECT_TRUE(c.want.ends_with(stop.error().reason)) << stop.error().reason;
    if (c.want != kInvalid) {
      // Rebuilds the message from the offset. For "[1 2]" the offset must be 3, which gives the
      // excerpt "2]". For input that ended too early it must equal the text's length, where substr
      // still gives an empty string; beyond that substr would throw.
      EXPECT_EQ(c.want, at(c.text.substr(stop.error().offset, 32), stop.error().reason));
    }
  }
}

TEST(TextFormTest, ParseStopsAtALineAndColumnWithoutQuotingTheText) {
  // Lines and columns count from 1, and \r\n moves on by one line. In the first case the second
  // key's quote is the eighth character, hence column 8. For a malformed word such as nul the
  // place is where the word starts, not where it goes wrong.
  const struct {
    std::string text;
    std::size_t line, column;
    const char* reason;
  } kCases[] = {
      {R"({"a":1 "b":2})", 1, 8, "缺少值分隔符,"},
      {"{\n  \"id\":\"x\"\n  \"connstring\":\"u:pw@tcp(h)/d\"\n}", 3, 3, "缺少值分隔符,"},
      {"{\r\n\"a\":1\r\n\"b\":2}", 3, 1, "缺少值分隔符,"},
      {R"({"名称":"值" "b":2})", 1, 11, "缺少值分隔符,"},  // characters, not bytes
      {R"({"appSecret" "0123456789abcdef"})", 1, 14, "缺少键值分隔符："},
      {"{\"a\":\n", 2, 1, "缺少对象的结束返回符}"},
      {"[1,\n nul]", 2, 2, "无效的Json格式"},
      {"", 1, 1, "缺少对象的结束返回符}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseSVBytes(c.text);
    ASSERT_FALSE(got.has_value());
    // The reason is compared whole, so any piece of the text quoted in it, such as the connstring
    // value above, would fail the case.
    EXPECT_EQ(c.reason, got.error().reason);
    TextPlace at = LineColumnAt(c.text, got.error().offset);
    EXPECT_EQ(c.line, at.line);
    EXPECT_EQ(c.column, at.column);
  }
  auto good = ParseSVBytes(R"({"a":[1]})");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(R"({"a":[1]})", good->AsJSONString(true));
  // An offset past the end is the end.
  TextPlace end = LineColumnAt("ab\nc", 99);
  EXPECT_EQ(2u, end.line);
  EXPECT_EQ(2u, end.column);
}

// A run of digits with an optional minus is a signed 64-bit integer. A run with a point is a
// single-precision number, and needs a digit before the point and a digit or exponent after it.
// Everything else, out-of-range values included, reads as 0 without an error, so 1e5 is 0 while
// 1.e5 is 100000.
TEST(TextFormTest, ReadsNumbersByTheRunRules) {
  // The trailing .0 in some results matters when they are read again: without it
  // 100000002004087734272 would be an integer too large for 64 bits, and -0 an integer zero, so
  // both would come back as 0.
  const struct {
    const char* text;
    const char* want;
  } kCases[] = {
      {"1.5", "1.5"},
      {"0.1", "0.10000000149011612"},  // single precision, widened
      {"-1.5E-1", "-0.15000000596046448"},
      {"1.5e2", "150"},
      {"1.5e+2", "150"},
      {"1.e5", "100000"},
      {"0.0", "0"},
      {"-0.0", "-0.0"},  // keeps its sign when written back
      {"1.0e20", "100000002004087734272.0"},
      {"3.4028235e38", "340282346638528859811704183484516925440.0"},
      {"1.0e39", "0"},  // beyond single precision
      {"1.0e-50", "0"},
      {"1.0e-45", "0.000000000000000000000000000000000000000000001401298464324817"},
      {".5", "0"},
      {"1.", "0"},
      {"+1.5", "0"},
      {"1.2.3", "0"},
      {"1.5e", "0"},
      {"1.5e+", "0"},
      {"-.5", "0"},
      {"1.5-", "0"},
      {"42", "42"},
      {"-42", "-42"},
      {"-0", "0"},
      {"007", "7"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "0"},
      {"+5", "0"},
      {"1e5", "0"},
      {"1-2", "0"},
      {"--1", "0"},
      {"E", "0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, ElementText(c.text));
  }
}

TEST_F(PinnedZone, ReadsDatedStringsAsDateTimes) {
  // The digit count chooses the unit: up to nine digits are seconds, ten or more milliseconds. The
  // written form is always milliseconds, padded to ten digits. Date(5) is therefore written as
  // 0000005000, which reads back as 5000 ms, where a bare 5000 would be taken for seconds. Parts
  // of a second are dropped, so 999 ms becomes 000.
  const struct {
    const char* content;
    const char* text;     // value text in UTC
    const char* written;  // compact form
  } kCases[] = {
      {"/Date(1650000000000)/", "2022-04-15 05:20:00", "\"/Date(1650000000000)/\""},
      {"/Date(1650000000999)/", "2022-04-15 05:20:00", "\"/Date(1650000000000)/\""},
      {"Date(1650000000)", "1970-01-20 02:20:00", "\"/Date(1650000000)/\""},  // 10 digits: ms
      {"Date(999999999)", "2001-09-09 01:46:39", "\"/Date(999999999000)/\""},  // 9 digits: s
      {"Date(5)", "1970-01-01 00:00:05", "\"/Date(0000005000)/\""},
      {"/Date(0)/", "1970-01-01 00:00:00", "\"/Date(0000000000)/\""},
      // Not dated: these stay strings.
      {"Date()", "Date()", "\"Date()\""},
      {"Date(12a)", "Date(12a)", "\"Date(12a)\""},
      {"/Date(5)", "/Date(5)", "\"/Date(5)\""},
      {"Date(5)/", "Date(5)/", "\"Date(5)/\""},
      {"/Date(1650000000000+0800)/", "/Date(1650000000000+0800)/", "\"/Date(1650000000000+0800)/\""},
      {"Date(99999999999999999999)", "Date(99999999999999999999)", "\"Date(99999999999999999999)\""},
      {R"(\/Date(5)\/)", "/Date(5)/", R"("\/Date(5)\/")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    std::string text = std::string("\"") + c.content + "\"";
    // Here the string is the whole document; ElementText below reads it afresh as an array
    // element, so both places must recognise the dated form.
    EXPECT_EQ(c.written, NewSVObjectFromBufIfErrThenNew(text).AsJSONString(true));
    EXPECT_EQ(c.text, ElementText(text));
  }
}

TEST_F(PinnedZone, DateTimeTextUsesTheLocalZone) {
  // The raw string needs the delimiter j because the key "Date(5)" contains a parenthesis followed
  // by a quote, which would end a plain raw string.
  const char* kDoc = R"j({"t":"/Date(1650000000000)/","Date(5)":1})j";
  auto doc = NewSVObjectFromBufIfErrThenNew(kDoc);
  EXPECT_EQ("2022-04-15 05:20:00", doc.AsString("t", ""));
  // Inside an object's value text the local text stands in quotes; the
  // writers keep the dated form. A name is never dated.
  EXPECT_EQ("{\r\n  \"t\":\"2022-04-15 05:20:00\",\r\n  \"Date(5)\":1\r\n}", doc.ValueText());
  EXPECT_EQ(kDoc, doc.AsJSONString(true));
  EXPECT_EQ("{\r\n  \"t\":\"/Date(1650000000000)/\",\r\n  \"Date(5)\":1\r\n}", doc.ToString());
  // In the POSIX form of TZ the sign is reversed: CST-8 lies eight hours ahead of UTC, so 05:20
  // becomes 13:20. The document is not read again, so the zone must be applied when the text is
  // asked for, not when the value is read.
  Pin("CST-8");
  EXPECT_EQ("2022-04-15 13:20:00", doc.AsString("t", ""));
}

TEST(TextFormTest, DecodesSourceFormOnFirstUse) {
  const struct {
    const char* source;
    std::string want;
  } kCases[] = {
      {R"(\"\'\/\\)", "\"'/\\"},
      {R"(\a\b\f\n\r\t\v)", "\a\b\f\n\r\t\v"},
      {R"(\u00e9\u00E9)", "é\u00e9"},
      {R"(\u41)", "A"},  // one to four digits
      {R"(\u4e2dX)", "中X"},
      {R"(\u12345)", "\u1234" "5"},
      {R"(\ud83d\ude00)", "\uFFFD\uFFFD"},  // surrogates are not combined
      {R"(\u0)", std::string(1, '\0')},
      {R"(\u)", R"(\u)"},
      {R"(\ux)", R"(\ux)"},
      {R"(\q\%2F)", R"(\q\%2F)"},
      {"%2F", "/"},
      {"loc=Asia%2FShanghai", "loc=Asia/Shanghai"},
      {"%2f%20%7E", "/ ~"},
      {"%C3%A9", "é"},
      {"%67", "g"},
      {"%41%61%30", "%41%61%30"},  // codes of hexadecimal digit characters
      {"%0A%1F", "%0A%1F"},        // below 20
      {"%%2F", "%/"},
      {"%5Cn", "\\n"},  // a decoded backslash escapes nothing
      {"%2", "%2"},
      {"%", "%"},
      {"%zz", "%zz"},
      {"a%2Fb\\tc", "a/b\tc"},
  };
  // Decoding is one pass from left to right, and its output is not looked at again: %5Cn gives a
  // backslash and an n, not a newline. In %%2F the first % starts no valid code and stays, then
  // %2F becomes a slash.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(c.want, ElementText(std::string("\"") + c.source + "\""));
  }
}

TEST(TextFormTest, EscapesDecodedTextInBothForms) {
  const struct {
    std::string text;
    std::string compact;
    std::string indented;
  } kCases[] = {
      {"\a\b\t\n\v\f\r", R"(\a\b\t\n\v\f\r)", R"(\a\b\t\n\v\f\r)"},
      {"\"'\\", R"(\"\'\\)", R"(\"\'\\)"},
      {"/\x01\x1f\x7f%2F", "/\x01\x1f\x7f%2F", "/\x01\x1f\x7f%2F"},
      {"é", R"(\u00E9)", "é"},
      {"中文", R"(\u4E2D\u6587)", "中文"},
      {"\U0001F600", R"(\U0001F600)", "\U0001F600"},
      {"\xff", R"(\uFFFD)", "\uFFFD"},
      {"a\xC3", R"(a\uFFFD)", "a\uFFFD"},
      {"\xE2\x82z", R"(\uFFFD\uFFFDz)", "\uFFFD\uFFFDz"},
      {"\xED\xA0\x80", R"(\uFFFD\uFFFD\uFFFD)", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xC0\xAF", R"(\uFFFD\uFFFD)", "\uFFFD\uFFFD"},                  // overlong
      {"\xF4\x90\x80\x80", R"(\uFFFD\uFFFD\uFFFD\uFFFD)", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto doc = NewSVObject();
    // The same text serves as name and value, so one case checks the escaping of both.
    doc.SetKeyValue(c.text, c.text);
    // The name is decoded too (SetKeyValue decoded the empty object's names).
    EXPECT_EQ("{\"" + c.compact + "\":\"" + c.compact + "\"}", doc.AsJSONString(true));
    EXPECT_EQ("{\r\n  \"" + c.indented + "\":\"" + c.indented + "\"\r\n}", doc.AsJSONString(false));
    // Replacement happens only in writing: the held text still has its malformed bytes, and a %2F
    // that was set rather than read is not decoded.
    EXPECT_EQ(c.text, doc.AsString(c.text, "missing"));
  }
}

// The order of the calls is the test. Each lookup may turn held source text into decoded text, and
// that changes what later writes give, so moving a line changes the expected results below it.
TEST(TextFormTest, WritesSourceFormAsHeldUntilDecoded) {
  auto doc = NewSVObjectFromBufIfErrThenNew(R"({"it's":"é\u00e9'%2F","k":1})");
  const char* kHeld = R"({"it's":"é\u00e9'%2F","k":1})";
  EXPECT_EQ(kHeld, doc.AsJSONString(true));
  EXPECT_EQ(1, doc.ValueByName("k").has_value());  // found as held: nothing decoded
  EXPECT_EQ(kHeld, doc.AsJSONString(true));
  EXPECT_EQ("éé'/", doc.AsString("it's", ""));  // the name matched as held
  EXPECT_EQ(R"({"it's":"\u00E9\u00E9\'/","k":1})", doc.AsJSONString(true));
  EXPECT_FALSE(doc.ValueByName("none").has_value());  // decodes every name
  EXPECT_EQ(R"({"it\'s":"\u00E9\u00E9\'/","k":1})", doc.AsJSONString(true));
  EXPECT_EQ("{\r\n  \"it\\'s\":\"éé\\'/\",\r\n  \"k\":1\r\n}", doc.AsJSONString(false));
}

TEST(TextFormTest, IndentsByDepthWithCrLf) {
  // Each depth adds two spaces. An empty object or array still gets both of its line breaks, so a
  // blank line stands between its brackets.
  const struct {
    const char* text;
    const char* indented;
  } kCases[] = {
      {R"({"a":"x","b":1})", "{\r\n  \"a\":\"x\",\r\n  \"b\":1\r\n}"},
      {R"({"a":{"b":1}})", "{\r\n  \"a\":{\r\n    \"b\":1\r\n  }\r\n}"},
      {"{}", "{\r\n\r\n}"},
      {"[]", "[\r\n\r\n]"},
      {R"({"a":[]})", "{\r\n  \"a\":[\r\n\r\n  ]\r\n}"},
      {"[1,[2,{}]]", "[\r\n  1,\r\n  [\r\n    2,\r\n    {\r\n\r\n    }\r\n  ]\r\n]"},
      {R"("x")", R"("x")"},
      {"0.5", "0.5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto doc = NewSVFromBytes(c.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    EXPECT_EQ(c.indented, doc->AsJSONString(false));
    EXPECT_EQ(c.indented, doc->ToString());
  }
}

TEST_F(PinnedZone, CompactTextReadsBackToTheSameValue) {
  // These texts gather what could change on the way: numbers that need their point or sign, runs
  // that read as 0, a short Date(5) that is written padded, empty names, and two names that are
  // equal only once decoded, both of which must survive.
  const char* kTexts[] = {
      R"j({"a":[1,-0.0,0.1,1.0e20,1.0e-45,"x\"y",true,null],"b":{"c":"Date(5)","d":"/Date(1650000000000)/"}})j",
      R"([[[[]]],{"":{"":""}},"%2F\u00e9\\",1.5e,+5])",
      R"({"a\u0041":1,"aA":2})",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    auto first = NewSVFromBytes(text);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    std::string compact = first->AsJSONString(true);
    auto second = NewSVFromBytes(compact);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(first->ValueText(), second->ValueText());
    EXPECT_EQ(compact, second->AsJSONString(true));
  }
}

TEST(TextFormTest, DeepNestingReadsWritesAndFrees) {
  // Deep enough that reading, writing or freeing with one nested call per level could exhaust the
  // stack. Freeing is checked too, when the documents go out of scope at the end of the test.
  constexpr int kDepth = 100000;
  std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto doc = NewSVFromBytes(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(text, doc->AsJSONString(true));
  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += R"({"a":)";
  // The innermost object needs a value before the closing braces, hence the 1.
  objects += "1" + std::string(kDepth, '}');
  auto nested = NewSVFromBytes(objects);
  ASSERT_TRUE(nested.has_value()) << nested.error().message;
  EXPECT_EQ(objects, nested->AsJSONString(true));
  // Unclosed at depth: an error, not a crash.
  EXPECT_EQ("解析在数据处发生错误：缺少数组结构的结束返回符]", ReadError(std::string(kDepth, '[')));
}

}  // namespace
}  // namespace websrv
