// Command-line options: the flag set and the service's own options.
#include "websrv/service/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace websrv {
namespace {

const char kUsage[] =
    "Usage of ./websrv:\n"
    "  -log string\n"
    "    \tLog file name (default \"cServer.log\")\n";

TEST(ServiceFlagsTest, StatusLogValueAndStandardError) {
  const std::string usage = kUsage;
  const struct {
    std::vector<std::string> args;  // after the program name
    bool run;
    int status;
    std::string log;
    std::string err;
    std::vector<std::string> rest;
  } kCases[] = {
      {{}, true, 0, "cServer.log", "", {}},
      {{"-log", "x"}, true, 0, "x", "", {}},
      {{"--log", "x"}, true, 0, "x", "", {}},
      {{"-log=x"}, true, 0, "x", "", {}},
      {{"--log=x"}, true, 0, "x", "", {}},
      {{"-log=a=b"}, true, 0, "a=b", "", {}},
      {{"-log="}, true, 0, "", "", {}},
      {{"-log", "-x"}, true, 0, "-x", "", {}},  // a value may start with a dash
      {{"-log", "a", "-log", "b"}, true, 0, "b", "", {}},
      {{"-x"}, false, 2, "cServer.log", "flag provided but not defined: -x\n" + usage, {}},
      {{"--x=1"}, false, 2, "cServer.log", "flag provided but not defined: -x\n" + usage, {}},
      {{"-log", "a", "-x"}, false, 2, "a", "flag provided but not defined: -x\n" + usage, {}},
      {{"-help"}, false, 0, "cServer.log", usage, {}},
      {{"-h"}, false, 0, "cServer.log", usage, {}},
      {{"--help"}, false, 0, "cServer.log", usage, {}},
      {{"--h"}, false, 0, "cServer.log", usage, {}},
      {{"-log"}, false, 2, "cServer.log", "flag needs an argument: -log\n" + usage, {}},
      {{"---x"}, false, 2, "cServer.log", "bad flag syntax: ---x\n" + usage, {}},
      {{"-=x"}, false, 2, "cServer.log", "bad flag syntax: -=x\n" + usage, {}},
      {{"--=x"}, false, 2, "cServer.log", "bad flag syntax: --=x\n" + usage, {}},
      {{"--", "-x"}, true, 0, "cServer.log", "", {"-x"}},
      {{"-log", "a", "--", "-log", "b"}, true, 0, "a", "", {"-log", "b"}},
      {{"run", "-x"}, true, 0, "cServer.log", "", {"run", "-x"}},
      {{"-", "-x"}, true, 0, "cServer.log", "", {"-", "-x"}},
      {{"", "-x"}, true, 0, "cServer.log", "", {"", "-x"}},
  };
  for (const auto& c : kCases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    std::vector<std::string> argv = {"./websrv"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ServiceFlags got = ParseServiceFlags(argv);
    EXPECT_EQ(c.run, got.run);
    if (!c.run) {
      EXPECT_EQ(c.status, got.exit_status);
    }
    EXPECT_EQ(c.log, got.log);
    EXPECT_EQ(c.err, got.err_text);
    EXPECT_EQ(c.rest, got.args);
  }
}

TEST(ServiceFlagsTest, UsageNamesTheProgramAsInvoked) {
  const std::vector<std::string> argv = {"/opt/svc/bin/websrv", "-h"};
  EXPECT_EQ(
      "Usage of /opt/svc/bin/websrv:\n  -log string\n    \tLog file name (default \"cServer.log\")\n",
      ParseServiceFlags(argv).err_text);
}

// The companion command's options: bool flags never take the next argument.
TEST(FlagSetTest, BoolAndStringOptions) {
  const struct {
    std::vector<std::string> args;
    int status;  // -1: runs
    bool once;
    bool json;
    std::string site;
    std::string err_first_line;
    std::vector<std::string> rest;
  } kCases[] = {
      {{}, -1, false, false, "", "", {}},
      {{"--once", "--json", "--site", "pellagrove"}, -1, true, true, "pellagrove", "", {}},
      {{"-once", "false"}, -1, true, false, "", "", {"false"}},
      {{"-once=false", "-json=1"}, -1, false, true, "", "", {}},
      {{"-once=T", "-json=F"}, -1, true, false, "", "", {}},
      {{"-once=yes"}, 2, false, false, "", "invalid boolean value \"yes\" for -once: parse error", {}},
      {{"-once="}, 2, false, false, "", "invalid boolean value \"\" for -once: parse error", {}},
      {{"-json=a b\n"}, 2, false, false, "", "invalid boolean value \"a b\\n\" for -json: parse error", {}},
      // UTF-8 shows as it is; a byte of no well-formed sequence (overlong,
      // surrogate, cut off at the end) shows as \x and its value.
      {{"-json=是\x7f"}, 2, false, false, "", "invalid boolean value \"是\\x7f\" for -json: parse error", {}},
      {{"-json=\xc0\xaf\xed\xa0\x80\xe6\x98"}, 2, false, false, "",
       "invalid boolean value \"\\xc0\\xaf\\xed\\xa0\\x80\\xe6\\x98\" for -json: parse error", {}},
      {{"-site", "a", "-once", "x", "-json"}, -1, true, false, "a", "", {"x", "-json"}},
      {{"-site"}, 2, false, false, "", "flag needs an argument: -site", {}},
  };
  for (const auto& c : kCases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    FlagSet fs("tool");
    fs.Bool("once", false, "one pass, then exit");
    fs.Bool("json", false, "print JSON");
    fs.String("site", "", "only the site with this `ID`");
    const FlagParseResult got = fs.Parse(c.args);
    EXPECT_EQ(c.status < 0, got.run);
    if (c.status >= 0) {
      EXPECT_EQ(c.status, got.exit_status);
      EXPECT_EQ(c.err_first_line, got.err_text.substr(0, got.err_text.find('\n')));
      EXPECT_NE(std::string::npos, got.err_text.find(fs.Usage())) << "usage follows the error";
    }
    EXPECT_EQ(c.once, fs.GetBool("once"));
    EXPECT_EQ(c.json, fs.GetBool("json"));
    EXPECT_EQ(c.site, fs.GetString("site"));
    EXPECT_EQ(c.rest, got.args);
  }
}

TEST(FlagSetTest, UsageListsOptionsByNameWithNonZeroDefaults) {
  FlagSet fs("tool");
  fs.String("site", "", "only the site with this `ID`");
  fs.Bool("v", true, "verbose");
  fs.Bool("json", false, "print JSON\nof every batch");
  fs.String("o", "out \"x\".txt", "output");
  EXPECT_EQ(
      "Usage of tool:\n"
      "  -json\n"
      "    \tprint JSON\n"
      "    \tof every batch\n"
      "  -o string\n"
      "    \toutput (default \"out \\\"x\\\".txt\")\n"
      "  -site ID\n"
      "    \tonly the site with this ID\n"
      "  -v\tverbose (default true)\n",
      fs.Usage());
}

TEST(FlagSetTest, DefinedHelpIsAnOrdinaryOption) {
  FlagSet fs("tool");
  fs.Bool("h", false, "human-readable sizes");
  const std::vector<std::string> args = {"-h", "-help"};
  const FlagParseResult got = fs.Parse(args);
  EXPECT_FALSE(got.run);
  EXPECT_EQ(0, got.exit_status);
  EXPECT_TRUE(fs.GetBool("h"));
  EXPECT_TRUE(fs.IsSet("h"));
  EXPECT_EQ(fs.Usage(), got.err_text);
}

}  // namespace
}  // namespace websrv
