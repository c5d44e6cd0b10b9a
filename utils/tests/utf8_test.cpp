// UTF-8: which bytes start a well-formed sequence, and its code point.
#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace websrv {
namespace {

TEST(Utf8Test, WellFormedSequencesAndTheirCodes) {
  struct Case {
    std::string text;
    std::size_t length;
    char32_t code;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"中", 3, U'中'},
      {"\xED\x9F\xBF", 3, 0xD7FF},  // just below the surrogates
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"😀", 4, U'😀'},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
  };
  for (const auto& c : cases) {
    char32_t code = 0;
    EXPECT_EQ(Utf8SequenceAt(c.text + "rest", 0, &code), c.length) << c.text;
    EXPECT_EQ(code, c.code) << c.text;
  }
}

TEST(Utf8Test, IllFormedBytesStartNoSequence) {
  const std::string cases[] = {
      "\x80",                  // stray continuation byte
      "\xBF",
      "\xC0\x80",              // overlong forms
      "\xC1\xBF",
      "\xE0\x9F\xBF",
      "\xF0\x8F\xBF\xBF",
      "\xED\xA0\x80",          // surrogates
      "\xED\xBF\xBF",
      "\xF4\x90\x80\x80",      // above U+10FFFF
      "\xF5\x80\x80\x80",
      "\xFF",
      "\xC3(",                 // a continuation byte missing
      "\xE4\xB8",              // cut off by the end
      "\xF0\x9F\x98",
  };
  for (const auto& c : cases) {
    char32_t code = 0x1234;
    EXPECT_EQ(Utf8SequenceAt(c, 0, &code), 0u) << testing::PrintToString(c);
    EXPECT_EQ(code, 0x1234u) << "the code is left alone";
  }
}

TEST(Utf8Test, LooksOnlyAtTheGivenPosition) {
  const std::string s = "a中\x80";
  EXPECT_EQ(Utf8SequenceAt(s, 1), 3u);
  EXPECT_EQ(Utf8SequenceAt(s, 2), 0u);  // inside 中
  EXPECT_EQ(Utf8SequenceAt(s, 4), 0u);
}

}  // namespace
}  // namespace websrv
