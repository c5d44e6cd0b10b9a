// Tests of the form encoding: the bytes EncodeForm writes, and FormStream
// giving those same bytes however the reader cuts its buffers.
#include "websrv/platform/form_encoding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace websrv {
namespace {

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

struct FormCase {
  const char* name = "";
  Fields fields = {};
  std::string want = "";
};

// Forms and their encodings: every class of byte, the key order, codes at
// the ends of keys and values.
const std::vector<FormCase>& FormCases() {
  static const std::vector<FormCase> kCases = {
      {"example batch",
       {{"dataBase", "ARDproject"},
        {"dataHost", "ARDprojectHost"},
        {"data", R"([{"sjbh":"JY03-e","time":42,"f1":"0.0012","f2":"0"}])"}},
       "data=%5B%7B%22sjbh%22%3A%22JY03-e%22%2C%22time%22%3A42%2C%22f1%22%3A%220.0012%22%2C%22f2%22%"
       "3A%220%22%7D%5D&dataBase=ARDproject&dataHost=ARDprojectHost"},
      {"kept bytes", {{"k", "AZaz09-._~"}}, "k=AZaz09-._~"},
      {"blank and reserved bytes", {{"k", "a b+c%d&e=f*g'h(i)j!k/l"}},
       "k=a+b%2Bc%25d%26e%3Df%2Ag%27h%28i%29j%21k%2Fl"},
      {"bytes from 0x80 up and controls", {{"k", "\xe4\xb8\xad\xff\x7f\t"}}, "k=%E4%B8%AD%FF%7F%09"},
      {"NUL inside a value", {{"k", std::string_view("a\0b", 3)}}, "k=a%00b"},
      {"keys in byte order, prefix first", {{"b", "2"}, {"a", "1"}, {"B", "0"}, {"ab", "3"}},
       "B=0&a=1&ab=3&b=2"},
      {"encoded keys and empty values", {{"a b", ""}, {"", "x"}}, "=x&a+b="},
      {"codes only, back to back", {{"%&", "\"\"\""}, {"~", "/"}}, "%25%26=%22%22%22&~=%2F"},
      {"no fields", {}, ""},
  };
  return kCases;
}

TEST(EncodeFormTest, EncodesBytesAndSortsKeys) {
  for (const auto& c : FormCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, EncodeForm(c.fields));
  }
}

// Everything left in `stream`, read in buffers of `buffer` bytes as libcurl
// reads it. A read short of the buffer before the end is a test failure.
std::string ReadAll(FormStream& stream, std::size_t buffer) {
  std::string out;
  std::vector<char> chunk(buffer);
  while (true) {
    const std::size_t n = stream.Read(chunk.data(), chunk.size());
    EXPECT_LE(n, buffer);
    out.append(chunk.data(), n);
    if (n < buffer) break;
  }
  EXPECT_EQ(0u, stream.Read(chunk.data(), chunk.size())) << "bytes after the end";
  return out;
}

// Buffers of 1 to 13 bytes end at every position within a three-byte code.
TEST(FormStreamTest, GivesTheFormEncodingInBuffersOfAnySize) {
  const std::size_t kBuffers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 4096};
  for (const auto& c : FormCases()) {
    SCOPED_TRACE(c.name);
    FormStream stream(c.fields);
    EXPECT_EQ(c.want.size(), stream.size());
    for (std::size_t buffer : kBuffers) {
      SCOPED_TRACE("buffer of " + std::to_string(buffer));
      stream.Rewind();
      EXPECT_EQ(c.want, ReadAll(stream, buffer));
    }
  }
}

// libcurl rewinds the body when it sends it again on a new connection;
// the second sending must be the whole form, also when the first stopped
// inside a code.
TEST(FormStreamTest, RewindStartsAgainFromTheFirstByte) {
  const std::string batch = "[{\"f1\":\"0 1\"}]\xe6\xb5\x8b";
  const Fields fields = {{"dataHost", "h/1"}, {"data", batch}, {"dataBase", "ARD project"}};
  const std::string want = EncodeForm(fields);
  FormStream stream(fields);
  for (std::size_t sent = 0; sent <= want.size(); ++sent) {
    SCOPED_TRACE("rewound after " + std::to_string(sent) + " bytes");
    stream.Rewind();
    char byte = 0;
    for (std::size_t i = 0; i < sent; ++i) ASSERT_EQ(1u, stream.Read(&byte, 1));
    stream.Rewind();
    EXPECT_EQ(want, ReadAll(stream, 7));
  }
}

// A batch of many megabytes in curl-sized buffers: the length told up front
// is the length sent, and the bytes are EncodeForm's.
TEST(FormStreamTest, LargeBodyMatchesItsLengthAndTheWholeEncoding) {
  std::string batch;
  for (int i = 0; batch.size() < (3u << 20) + 5; ++i) {
    batch += R"({"sjbh":"JY03-e","time":)" + std::to_string(1718409600000LL + i) + R"(,"f1":"-40.)" +
             std::string(static_cast<std::size_t>(i % 7), '6') + "\xe6\xb5\x8b \"},";
  }
  const Fields fields = {{"data", batch}, {"dataBase", "ARDproject"}, {"dataHost", "ARDprojectHost"}};
  const std::string want = EncodeForm(fields);
  for (std::size_t buffer : {std::size_t{16384}, std::size_t{1} << 20, std::size_t{65537}}) {
    SCOPED_TRACE("buffer of " + std::to_string(buffer));
    FormStream stream(fields);
    EXPECT_EQ(want.size(), stream.size());
    const std::string got = ReadAll(stream, buffer);
    EXPECT_EQ(want.size(), got.size());
    EXPECT_TRUE(got == want) << "the streamed form differs from EncodeForm's";
  }
}

// A value in a file, as a run's spool holds the batch.
class ValueFile {
 public:
  explicit ValueFile(std::string_view text) : file_(std::tmpfile()) {
    EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(fileno(file_), text.data(), text.size()));
  }
  ~ValueFile() { std::fclose(file_); }
  int fd() const { return fileno(file_); }

 private:
  std::FILE* file_;
};

// The value read from its file as it is sent gives the bytes of the same
// value in memory, in buffers of any size and after a rewind.
TEST(FormStreamTest, ValueFromAFileGivesTheSameBytes) {
  std::string large;
  for (int i = 0; large.size() < (1u << 20) + 3; ++i) {
    large += R"({"sjbh":"JY03-e","time":)" + std::to_string(i) + R"(,"f1":"-4 )" + "\xe6\xb5\x8b\"},";
  }
  const std::string kValues[] = {R"([{"sjbh":"JY03-e","time":42,"f1":"0.0012","f2":"0"}])", "{}", "\xe4\xb8\xad",
                                 large};
  for (const std::string& value : kValues) {
    SCOPED_TRACE(value.substr(0, 40));
    const std::string want = EncodeForm({{"data", value}, {"dataBase", "ARD project"}, {"dataHost", "h/1"}});
    // The value as it is, encoded while it is sent, or its encoding, sent as it stands.
    std::string encoded;
    AppendFormEncoded(encoded, value);
    ValueFile file(value), encoded_file(encoded);
    for (const FormFile& f : {FormFile{file.fd(), value.size(), FormEncodedSize(value)},
                              FormFile{encoded_file.fd(), encoded.size(), encoded.size(), /*encoded=*/true}}) {
      SCOPED_TRACE(f.encoded ? "encoded file" : "plain file");
      FormStream stream({{"dataHost", "h/1"}, {"dataBase", "ARD project"}}, "data", f);
      EXPECT_EQ(want.size(), stream.size());
      for (std::size_t buffer : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{13},
                                 std::size_t{4096}, std::size_t{1} << 20}) {
        if (buffer < 13 && value.size() > 4096) continue;  // a million one-byte reads prove nothing more
        SCOPED_TRACE("buffer of " + std::to_string(buffer));
        stream.Rewind();
        const std::string got = ReadAll(stream, buffer);
        EXPECT_TRUE(got == want) << got.substr(0, 80);
        EXPECT_EQ("", stream.failed());
      }
    }
  }
}

// A file shorter than its stated size stops the body with a reason; it is
// never sent cut short as if whole.
TEST(FormStreamTest, FileThatEndsEarlyFailsTheRead) {
  ValueFile file("[1,2]");
  FormStream stream({{"dataBase", "db"}}, "data", FormFile{file.fd(), 50, 50});
  std::string out(4096, '\0');
  EXPECT_LT(stream.Read(out.data(), out.size()), stream.size());
  EXPECT_EQ("the batch's spool file ended early", stream.failed());
  EXPECT_EQ(0u, stream.Read(out.data(), out.size()));
}

}  // namespace
}  // namespace websrv
