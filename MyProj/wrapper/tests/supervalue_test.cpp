// The JSON document: building, lookups, paths, name matching, files.
#include "MyProj/wrapper/supervalue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace websrv {
namespace {

// The first AppendObject turns the empty root object into an array holding one new object, and the
// second adds to that array. The handle rec stays usable throughout, because nodes never move and
// the handle points at its node.
TEST(SuperValueTest, BuildsBatchesInInsertionOrder) {
  auto batch = NewSVObject();
  EXPECT_EQ("{}", batch.AsJSONString(true));
  auto rec = batch.AppendObject();
  EXPECT_EQ("[{}]", batch.AsJSONString(true));
  rec.SetKeyValues({"sjbh", "JY03-e"});
  rec.SetKeyValues({"time", 42});
  rec.SetKeyValues({"f1", "12.5"});
  rec.SetKeyValues({"f2", "0"});
  batch.AppendObject().SetKeyValues({"z", std::int64_t{-9}, "a", "x"});
  EXPECT_EQ(R"([{"sjbh":"JY03-e","time":42,"f1":"12.5","f2":"0"},{"z":-9,"a":"x"}])",
            batch.AsJSONString(true));
  EXPECT_EQ(2, batch.Length());
  EXPECT_EQ("12.5", batch.AsRecord(0).AsString("f1", ""));
  // AsRecord counts the members of an object by position as well as the elements of an array: in
  // {"z":-9,"a":"x"} position 1 is the member "a", so the text is "x".
  EXPECT_EQ("x", batch.ValueByIndex(1).AsRecord(1).ValueText());

  // Setting a name again replaces the value in place.
  rec.SetKeyValue("time", "later").SetKeyValue("sjbh", 7);
  EXPECT_EQ(R"({"sjbh":7,"time":"later","f1":"12.5","f2":"0"})", rec.AsJSONString(true));
  // A change through an inner handle shows in the root's text.
  EXPECT_EQ(R"([{"sjbh":7,"time":"later","f1":"12.5","f2":"0"},{"z":-9,"a":"x"}])",
            batch.AsJSONString(true));
}

// AppendJSON must leave the bytes already in the string alone and add exactly what AsJSONString
// returns, in the compact and in the indented form.
TEST(SuperValueTest, AppendJSONAddsTheSameTextAfterWhatIsThere) {
  auto doc = NewSVObjectFromBufIfErrThenNew(R"({"a":[1,"x\"y",{"b":null}],"c":{}})");
  for (bool compact : {true, false}) {
    std::string out = "prefix:";
    doc.AppendJSON(compact, out);
    EXPECT_EQ("prefix:" + doc.AsJSONString(compact), out);
    // Room kept from an earlier, longer text is reused without leftovers.
    out.clear();
    // The inner value "c" is an empty object, far shorter than the text written just before.
    // Clearing a string normally keeps its capacity, so this write goes into used storage.
    doc.ValueByName("c")->AppendJSON(compact, out);
    EXPECT_EQ(doc.ValueByName("c")->AsJSONString(compact), out);
  }
}

TEST(SuperValueTest, AppendObjectTurnsAnyValueIntoAnArray) {
  auto doc = NewSVObjectFromBufIfErrThenNew(R"({"a":{"x":1,"y":2},"s":"text","n":null})");
  // The handle refers to the node inside the document, not to a copy, so what is appended through
  // it appears in the text of doc.
  auto a = doc.ValueByName("a");
  ASSERT_TRUE(a.has_value());
  a->AppendObject().SetKeyValue("k", 1);
  doc.ValueByName("s")->AppendObject();
  doc.ValueByName("n")->AppendObject();
  // The first call replaced null by an array of one object. This one finds an array and only
  // appends, which gives [{},{}], while "a" and "s" were each converted once and hold one object.
  doc.ValueByName("n")->AppendObject();
  EXPECT_EQ(R"({"a":[{"k":1}],"s":[{}],"n":[{},{}]})", doc.AsJSONString(true));
  // A whole object loses its members too.
  doc.AppendObject();
  EXPECT_EQ("[{}]", doc.AsJSONString(true));
  // SetKeyValue on anything but an object changes nothing.
  doc.SetKeyValue("k", "v");
  EXPECT_EQ("[{}]", doc.AsJSONString(true));
}

TEST(SuperValueTest, ReplacingAContainerDropsItsChildren) {
  auto doc = NewSVObjectFromBufIfErrThenNew(R"({"a":[1,2,3],"b":2})");
  auto a = *doc.ValueByName("a");
  // The tree remembers the last child positions asked for. Reading a child before the array is
  // replaced makes sure that a remembered position exists when the children are dropped.
  EXPECT_EQ("2", a.AsRecord(1).ValueText());
  doc.SetKeyValue("a", "flat");
  // The handle still refers to the same node, which now holds a string. A string has no children,
  // so the length is 0 and the value text is the new one.
  EXPECT_EQ(0, a.Length());
  EXPECT_EQ(R"({"a":"flat","b":2})", doc.AsJSONString(true));
  EXPECT_EQ("flat", a.ValueText());
}

TEST(SuperValueTest, DuplicatesStayInOrderAndLookupsFindTheFirst) {
  auto doc = NewSVObjectFromBufIfErrThenNew(R"({"id":"a","z":0,"id":"b"})");
  EXPECT_EQ("a", doc.AsString("id", ""));
  EXPECT_EQ("a", doc.StringByName("id", ""));
  EXPECT_EQ(3, doc.Length());
  const char* kOrder[] = {"a", "0", "b"};
  // Children are linked forward only. An ascending loop can go on from the last position asked
  // for, while the descending loop below cannot step back from it, so both directions are checked.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kOrder[i], doc.AsRecord(i).ValueText()) << i;
  // Reading backwards gives the same elements.
  for (int i = 2; i >= 0; --i) EXPECT_EQ(kOrder[i], doc.AsRecord(i).ValueText()) << i;
  // Setting goes by the same rule as looking up: the first "id" takes the new value, and the later
  // duplicate keeps "b".
  doc.SetKeyValue("id", "c");
  EXPECT_EQ(R"({"id":"c","z":0,"id":"b"})", doc.AsJSONString(true));
}

// The path is split at each dot. On an object a step is a member name, which may be empty; on an
// array it must be a decimal index in range, so "01" gives 1 and "-0" gives 0, but "+1", " 1",
// "1x" and an empty step give the default. For "0.result" on [{"result":"r0"}], step "0" takes the
// element and "result" its member.
TEST(SuperValueTest, StringByPathStepsThroughObjectsAndArrays) {
  const struct {
    const char* body;
    const char* path;
    const char* def;
    const char* want;
  } kCases[] = {
      {R"({"result":"abc"})", "result", "", "abc"},
      {R"({"result":123})", "result", "", "123"},
      {R"({"result":null})", "result", "", "null"},
      {R"({"result":""})", "result", "d", ""},
      {R"({"result":true})", "result", "", "true"},
      {R"({"result":0.5})", "result", "", "0.5"},
      {R"({"code":1})", "result", "", ""},
      {"<html><body>502 Bad Gateway</body></html>", "result", "", ""},
      {R"({"Result":"x"})", "result", "d", "d"},  // case matters
      {R"({"a":{"b":"c"}})", "a.b", "x", "c"},
      {R"({"a.b":"c"})", "a.b", "x", "x"},
      {R"({"a":["p","q"]})", "a.1", "", "q"},
      {R"({"a":["p","q"]})", "a.01", "", "q"},
      {R"({"a":["p","q"]})", "a.-0", "", "p"},
      {R"({"a":["p","q"]})", "a.2", "x", "x"},
      {R"({"a":["p","q"]})", "a.-1", "x", "x"},
      {R"({"a":["p","q"]})", "a.+1", "x", "x"},
      {R"({"a":["p","q"]})", "a. 1", "x", "x"},
      {R"({"a":["p","q"]})", "a.1x", "x", "x"},
      {R"({"a":["p","q"]})", "a.", "x", "x"},
      {R"({"a":["p","q"]})", "a.99999999999999999999", "x", "x"},
      {R"([{"result":"r0"}])", "result", "", ""},
      {R"([{"result":"r0"}])", "0.result", "", "r0"},
      {R"({"a":{"":{"b":"x"}}})", "a..b", "d", "x"},
      {R"({"":"e"})", "", "d", "e"},
      {R"({"a":1})", "", "d", "d"},
      {R"({"a":"s"})", "a.b", "d", "d"},  // a string has no members
      {R"({"a":{"b":1}})", "a", "", "{\r\n  \"b\":1\r\n}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.body) + " " + c.path);
    // A body that is not JSON becomes an empty object, so the HTML row ends in the default like
    // any missing member. A value that is found is given as text whatever its kind: null as
    // "null", an object in the indented form.
    EXPECT_EQ(c.want, NewSVObjectFromBufIfErrThenNew(c.body).StringByPath(c.path, c.def));
  }
}

TEST(SuperValueTest, AsStringGivesDefaultOnlyForMissingMembers) {
  auto entry = NewSVObjectFromBufIfErrThenNew(R"({"id":"db1","drivername":"","n":null,"x":{"y":1}})");
  // A member that is present with an empty string counts as found, so the default is not used.
  EXPECT_EQ("", entry.AsString("drivername", "mysql"));
  EXPECT_EQ("null", entry.AsString("n", "d"));
  EXPECT_EQ("mysql", entry.AsString("driverName", "mysql"));
  EXPECT_EQ("mysql", entry.AsString("x.y", "mysql"));  // not split at "."
  EXPECT_FALSE(entry.ValueByName("x.y").has_value());
  // "id" holds a string. It has length 0 and no members, and "0" is not taken as an index into its
  // characters.
  EXPECT_EQ(0, entry.ValueByName("id")->Length());
  EXPECT_FALSE(entry.ValueByName("id")->ValueByName("0").has_value());
}

// Each step runs after the ones above it on the same document, so the table
// shows when an object's names switch from source form to decoded.
TEST(SuperValueTest, NameMatchingDecodesNamesOnlyWhenNeeded) {
  auto doc = NewSVObjectFromBufIfErrThenNew(R"({"a%2Fb":1,"c\\d":2,"\u00e9":3})");
  const struct {
    const char* name;
    const char* want;  // "" for none
    const char* compact_after;
  } kSteps[] = {
      // Found as held: nothing is decoded.
      {"a%2Fb", "1", R"({"a%2Fb":1,"c\\d":2,"\u00e9":3})"},
      // A name with a backslash is never compared as held.
      {R"(c\\d)", "", R"({"a/b":1,"c\\d":2,"\u00E9":3})"},
      // From now on only the decoded names match.
      {R"(c\d)", "2", R"({"a/b":1,"c\\d":2,"\u00E9":3})"},
      {"a%2Fb", "", nullptr},
      {"a/b", "1", nullptr},
      {"é", "3", nullptr},
  };
  // The second step asks for a name with two backslashes. That name is not compared as held, so
  // the object's names are decoded first; the decoded name has a single backslash, and the lookup
  // still misses. The third step then finds it with one backslash. From there on "a%2Fb" misses
  // and "a/b" matches.
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    auto v = doc.ValueByName(s.name);
    EXPECT_EQ(s.want, v ? v->ValueText() : "");
    // A null here marks the steps after which the written text is not checked again.
    if (s.compact_after) {
      EXPECT_EQ(s.compact_after, doc.AsJSONString(true));
    }
  }

  // A miss on the held names decodes them as well.
  auto other = NewSVObjectFromBufIfErrThenNew(R"({"a%2Fb":1})");
  EXPECT_FALSE(other.ValueByName("zz").has_value());
  EXPECT_EQ(R"({"a/b":1})", other.AsJSONString(true));
  // The earlier miss decoded the held name to "a/b", so this replaces the value of that member and
  // adds no second one.
  other.SetKeyValue("a/b", 5);
  EXPECT_EQ(R"({"a/b":5})", other.AsJSONString(true));
}

// "conn%73tring" decodes to "connstring", since %73 is the letter s, and so counts as a duplicate.
// "connstrings" only begins with the name and must not match.
TEST(SuperValueTest, ValuesByNameFindsEveryDuplicateAndSetStringReplacesEach) {
  auto doc = NewSVObjectFromBufIfErrThenNew(
      R"({"connstring":"a:1@x/d","id":"","conn%73tring":"b:2@x/d","connstring":{"pw":"3"},"connstrings":"c"})");
  auto all = doc.ValuesByName("connstring");
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ("a:1@x/d", all[0].ValueText());
  EXPECT_EQ("b:2@x/d", all[1].ValueText());
  // Each handle changes its own member, so duplicates can be given different values. The first two
  // texts have 7 bytes. The object's indented text has 16: two braces, two line ends of 2 bytes, 2
  // spaces and the 8 bytes of "pw":"3".
  for (auto& v : all) v.SetString("<" + std::to_string(v.ValueText().size()) + ">");
  EXPECT_EQ(R"({"connstring":"<7>","id":"","connstring":"<7>","connstring":"<16>","connstrings":"c"})",
            doc.AsJSONString(true));
  EXPECT_EQ("<7>", doc.AsString("connstring", ""));

  EXPECT_TRUE(doc.ValuesByName("none").empty());
  // An array element that equals the name is a value, not a member, so nothing is found.
  EXPECT_TRUE(NewSVObjectFromBufIfErrThenNew(R"(["connstring"])").ValuesByName("connstring").empty());
  EXPECT_TRUE(NewSVObject().ValuesByName("connstring").empty());
}

TEST(SuperValueTest, MemberNamesAreTheDecodedNamesInOrder) {
  auto doc = NewSVObjectFromBufIfErrThenNew(R"({"id":1,"conn%73tring":2,"d\u0065lay":{"x":3},"id":4,"":5})");
  EXPECT_EQ(doc.MemberNames(), (std::vector<std::string>{"id", "connstring", "delay", "id", ""}));
  EXPECT_EQ(doc.ValueByName("delay")->MemberNames(), std::vector<std::string>{"x"});
  EXPECT_TRUE(NewSVObjectFromBufIfErrThenNew(R"(["id"])").MemberNames().empty());
  EXPECT_TRUE(NewSVObject().MemberNames().empty());
  EXPECT_TRUE(doc.ValueByName("id")->MemberNames().empty());
}

TEST(SuperValueTest, StringsDecodeOnFirstUseAndProgramTextIsNotDecoded) {
  auto doc = NewSVObjectFromBufIfErrThenNew("{\"s\":\"a%2Fb\\tc\"}");
  // Writing does not decode: a string nobody has read goes out as it was in the source, with "%2F"
  // intact.
  EXPECT_EQ("{\"s\":\"a%2Fb\\tc\"}", doc.AsJSONString(true));
  EXPECT_EQ("a/b\tc", doc.AsString("s", ""));
  EXPECT_EQ("a/b\tc", doc.AsString("s", ""));
  // Reading has replaced the held form by the decoded one. The slash is now written as itself,
  // while the tab has to be escaped again.
  EXPECT_EQ("{\"s\":\"a/b\\tc\"}", doc.AsJSONString(true));
  // Text set by the program counts as decoded already, so the percent sequence and the backslash
  // are ordinary characters and come back unchanged.
  doc.SetKeyValue("p", "a%2Fb\\t");
  EXPECT_EQ("a%2Fb\\t", doc.AsString("p", ""));
}

TEST(SuperValueTest, ScalarsHaveNoMembers) {
  auto doc = NewSVObjectFromBufIfErrThenNew(R"([1,"s",true,{"a":1}])");
  // Only the first three elements are scalars; the fourth is an object and serves as the contrast
  // after the loop.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, doc.AsRecord(i).Length());
    EXPECT_FALSE(doc.AsRecord(i).ValueByName("a").has_value());
    EXPECT_FALSE(doc.AsRecord(i).ValueByName("0").has_value());
  }
  EXPECT_EQ(1, doc.AsRecord(3).Length());
}

TEST(SuperValueTest, OddSetKeyValuesStopsTheProcessBeforeSettingAnything) {
  auto doc = NewSVObject();
  // The three items cannot form pairs. EXPECT_DEATH runs the call in a child process and matches
  // the message against what that process writes to its error stream.
  EXPECT_DEATH(doc.SetKeyValues({"a", "1", "b"}), "kv Pairs 长度必须是双数");
  EXPECT_EQ("{}", doc.AsJSONString(true));
}

TEST(SuperValueTest, KeepsEveryTextWhileItsStorageGrows) {
  // About 9 MB of texts of many lengths, so the tree's text storage grows to
  // its largest blocks, and among them texts too long for any block, which
  // are stored apart and must not disturb the block in use.
  const std::size_t kLengths[] = {9, 40, 700, 5000, 60000};
  // Even the shortest length used, 9, is above the 8 bytes that fit inside a node, so no text here
  // can be stored inline.
  constexpr std::size_t kApart = std::size_t{3} << 19;  // 1.5 MiB
  auto doc = NewSVObject();
  std::vector<std::string> texts;
  std::string want;
  for (std::size_t i = 0; i < 700; ++i) {
    std::string text = std::to_string(i) + ":";
    // The number in front makes each text unique, so a mix-up between two of them shows. It is at
    // most 4 bytes long and is never cut. For i = 7 the text is "7:" filled with "h" to 700 bytes;
    // each 140th text, from i = 139 on, takes the long size in place of 60000.
    text.resize(i % 140 == 139 ? kApart : kLengths[i % 5], static_cast<char>('a' + i % 26));
    doc.SetKeyValue("k" + std::to_string(i), text);
    want += (i == 0 ? "{\"k" : ",\"k") + std::to_string(i) + "\":\"" + text + "\"";
    // The move comes last, because the text is still needed above for the document and for the
    // expected result.
    texts.push_back(std::move(text));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    // Comparing inside EXPECT_TRUE keeps a failure from printing texts of up to 1.5 MiB.
    EXPECT_TRUE(doc.AsString("k" + std::to_string(i), "") == texts[i]);
  }
  EXPECT_TRUE(doc.AsJSONString(true) == want + "}");
}

TEST(SuperValueTest, DeepChainsOfAppendObjectWriteWithoutRecursion) {
  auto root = NewSVObject();
  auto cur = root;
  constexpr int kDepth = 200000;
  // Each call turns the current object into an array and moves on to the new object inside it, so
  // the innermost value stays {} under 200000 arrays. A writer using one stack frame per level
  // could run out of stack here.
  for (int i = 0; i < kDepth; ++i) cur = cur.AppendObject();
  std::string want = std::string(kDepth, '[') + "{}" + std::string(kDepth, ']');
  // Every AppendObject target became an array holding one object.
  EXPECT_EQ(want, root.AsJSONString(true));
  EXPECT_EQ("{\r\n\r\n}", cur.AsJSONString(false));
}

// Gives each test a directory of its own for real files. The process id and the test name are part
// of its name, so tests running at the same time do not share files, and TearDown removes it with
// all its contents.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("supervalue_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    // Binary mode keeps line ends and marks as given. The stream is a temporary that closes at the
    // end of the statement, so the file is complete before its path is returned. Writing to an
    // existing name replaces the old content.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(FileTest, ReadsFilesAndDropsTheByteOrderMark) {
  const struct {
    const char* bytes;
    const char* compact;
  } kCases[] = {
      {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      {"{\"a\":\"\xEF\xBB\xBF\"}", "{\"a\":\"\xEF\xBB\xBF\"}"},
      {"[1,2]", "[1,2]"},
      {"\"top\"", "\"top\""},
  };
  // Only a mark at the very start of the file is dropped; the second case has the same three bytes
  // inside a string, where they are content.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    auto doc = NewSVFromFile(Write("f.json", c.bytes));
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    EXPECT_EQ(c.compact, doc->AsJSONString(true));
  }
  auto array = NewSVFromFile(Write("a.json", "[1,2]"));
  ASSERT_TRUE(array.has_value());
  EXPECT_FALSE(array->ValueByName("datasource").has_value());
  // The same bytes with a mark, as a buffer, are not JSON.
  EXPECT_EQ("{}", NewSVObjectFromBufIfErrThenNew("\xEF\xBB\xBF{\"a\":1}").AsJSONString(true));
}

TEST_F(FileTest, ReportsFileAndReaderErrors) {
  std::string missing = (dir_ / "missing.json").string();
  const struct {
    std::string path;
    std::string want;
  } kCases[] = {
      {missing, "open " + missing + ": No such file or directory"},
      {dir_.string(), "read " + dir_.string() + ": Is a directory"},
      {Write("bad.json", "{\"a\":1}x"), "解析在数据x处发生错误：未知的错误"},
      {Write("bom.json", "\xEF\xBB\xBF"), "解析在数据处发生错误：缺少对象的结束返回符}"},
      {Write("bom2.json", "\xEF\xBB\xBF\xEF\xBB\xBF{}"), "无效的Json格式"},
  };
  // A directory can be opened but not read, hence the different verb. For {"a":1}x the message
  // quotes the text from the stop onward, "x". A file holding only a mark leaves nothing to quote,
  // and of two marks just the first is dropped, so the second makes the text invalid.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto doc = NewSVFromFile(c.path);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(c.want, doc.error().message);
  }
}

TEST_F(FileTest, ConfigFileErrorsNameThePlaceNeverTheText) {
  const std::string secret = "S3cretDbPw_x9";
  const std::string missing = (dir_ / "missing.json").string();
  const std::string zero = (dir_ / "zero.json").string();
  // The link leads to a device that never ends. It has to be refused by the kind of its target,
  // because reading it to the end would not finish.
  std::filesystem::create_symlink("/dev/zero", zero);
  // The comma is missing before the second line's first quote, at column 2. A message quoting 32
  // bytes from there would show the whole password: 17 bytes come before it and it has 13, which
  // makes 30.
  const std::string comma = Write("comma.json", "\xEF\xBB\xBF{\"datasource\":[{\"id\":\"a\"\n \"connstring\":\"ws:" +
                                                    secret + "@tcp(h)/d\"}]}");
  // The text has 100000 brackets, two quotes and 13 characters, 100015 in all, so the missing
  // bracket is reported at column 100016, just past the end.
  const std::string deep = Write("deep.json", std::string(100000, '[') + "\"" + secret + "\"");
  const struct {
    std::string path;
    std::string want;
    ErrorKind kind;
  } kCases[] = {
      {comma, "JSON解析异常, 文件:" + comma + ", 第2行第2列: 缺少值分隔符,", ErrorKind::kParse},
      {deep, "JSON解析异常, 文件:" + deep + ", 第1行第100016列: 缺少数组结构的结束返回符]", ErrorKind::kParse},
      {missing, "open " + missing + ": No such file or directory", ErrorKind::kNotFound},
      {zero, "配置文件(" + zero + ")不是普通文件", ErrorKind::kTooLarge},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto doc = NewSVFromConfigFile(c.path);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(c.want, doc.error().message);
    EXPECT_EQ(c.kind, doc.error().kind);
    // Searching for the beginning of the password also catches a message that shows only part of
    // it.
    EXPECT_EQ(std::string::npos, doc.error().message.find("S3cret"));
  }
  // The mark is dropped on this way of reading too, and a correct file loads as usual.
  auto good = NewSVFromConfigFile(Write("good.json", "\xEF\xBB\xBF{\"a\":[1]}"));
  ASSERT_TRUE(good.has_value()) << good.error().message;
  EXPECT_EQ(R"({"a":[1]})", good->AsJSONString(true));
}

}  // namespace
}  // namespace websrv
