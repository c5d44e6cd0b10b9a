// The manual pages websrv(8) and websrv-check(8) as man renders them, against
// what the programs say with -h: the same options with the same value names,
// each option's text of -h (its default included) at the head of its text in
// the page, and the version the programs print in the page's footer. The
// pages are the ones the build installs (<build>/package-docs).
#include <cctype>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deploy/tests/tool_run.h"
#include "testing/test_io.h"

namespace websrv {
namespace {

using ::testing::HasSubstr;

struct OptionText {
  std::string value;  // the value's name, "" for a switch
  std::string text;   // blanks collapsed
};

std::string Collapse(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The options of a usage text as the flag set writes it: "  -name value"
// (or "  -x\ttext") and the text on the lines after it, each "    \t...".
std::map<std::string, OptionText> UsageOptions(const std::string& usage) {
  std::map<std::string, OptionText> options;
  static const std::regex kHead(R"(^  -([A-Za-z0-9_-]+)(?: ([A-Za-z]+))?(?:\t(.*))?$)");
  OptionText* current = nullptr;
  bool in_usage = false;
  for (const auto& line : testing::SplitLines(usage)) {
    if (line.starts_with("Usage of ")) {
      in_usage = true;
      continue;
    }
    if (!in_usage) continue;
    std::smatch m;
    if (std::regex_match(line, m, kHead)) {
      current = &options[m[1]];
      current->value = m[2];
      current->text = m[3];
    } else if (current && line.starts_with("    \t")) {
      current->text += " " + line.substr(5);
    }
  }
  for (auto& [name, o] : options) o.text = Collapse(o.text);
  return options;
}

// The page as man renders it for a wide terminal, as plain text.
std::string Rendered(const std::string& page) {
  const auto got = testing::RunTool({"man", "--no-hyphenation", "--no-justification", "-l", page},
                                    {{"MANWIDTH", "250"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"},
                                     {"PAGER", "cat"}, {"MAN_KEEP_FORMATTING", ""}});
  EXPECT_EQ(0, got.status) << got.output;
  return got.output;
}

// The options of the OPTIONS section of a rendered page: each tag at the
// section's first indent ("-log file", "-h, -help"), its text below it (or
// beside a short tag). Names joined by ", " share the text.
std::map<std::string, OptionText> PageOptions(const std::string& rendered) {
  std::map<std::string, OptionText> options;
  static const std::regex kTag(R"(^ {7}(-[A-Za-z0-9_-]+(?:, -[A-Za-z0-9_-]+)*)(?: ([A-Za-z]+))?(?:  +(.*))?$)");
  std::vector<OptionText*> current;
  bool in_options = false;
  for (const auto& line : testing::SplitLines(rendered)) {
    if (!line.empty() && line[0] != ' ') {
      in_options = line == "OPTIONS";
      current.clear();
      continue;
    }
    if (!in_options) continue;
    std::smatch m;
    if (std::regex_match(line, m, kTag)) {
      current.clear();
      const std::string names = m[1];
      static const std::regex kName("-([A-Za-z0-9_-]+)");
      for (auto it = std::sregex_iterator(names.begin(), names.end(), kName); it != std::sregex_iterator(); ++it) {
        OptionText& o = options[(*it)[1]];
        o.value = m[2];
        o.text = m[3];
        current.push_back(&o);
      }
    } else if (line.starts_with("              ")) {
      for (OptionText* o : current) o->text += " " + line;
    } else if (!line.empty()) {
      current.clear();  // the section's own text, not an option's
    }
  }
  for (auto& [name, o] : options) o.text = Collapse(o.text);
  return options;
}

std::string Lower1(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

TEST(ManualPagesTest, OptionsAndTheirTextsAgreeWithTheProgramsUsage) {
  ASSERT_TRUE(testing::HaveTool("man")) << "man is missing (Debian package man-db)";
  const std::string build = std::getenv("WEBSRV_BINARY_DIR");
  const auto version = testing::RunTool({build + "/bin/websrv-check", "-version"});
  ASSERT_EQ(0, version.status) << version.output;
  std::smatch v;
  ASSERT_TRUE(std::regex_search(version.output, v, std::regex(R"(^websrv-check (\S+) \(build )")))
      << version.output;

  for (const char* program : {"websrv", "websrv-check"}) {
    SCOPED_TRACE(program);
    const auto help = testing::RunTool({build + "/bin/" + program, "-h"});
    EXPECT_EQ(0, help.status) << help.output;
    const auto usage = UsageOptions(help.output);
    ASSERT_FALSE(usage.empty()) << help.output;
    const std::string page = build + "/package-docs/" + program + ".8";
    const std::string rendered = Rendered(page);
    auto documented = PageOptions(rendered);
    ASSERT_FALSE(documented.empty()) << rendered;

    // -h and -help are the flag set's own, and not in its list.
    for (const char* help_name : {"h", "help"}) {
      EXPECT_EQ(1u, documented.erase(help_name)) << "the page does not document -" << help_name;
    }
    std::set<std::string> in_usage, in_page;
    for (const auto& [name, o] : usage) in_usage.insert(name);
    for (const auto& [name, o] : documented) in_page.insert(name);
    EXPECT_EQ(in_usage, in_page) << rendered;

    for (const auto& [name, o] : usage) {
      SCOPED_TRACE("-" + name);
      auto it = documented.find(name);
      if (it == documented.end()) continue;
      EXPECT_EQ(o.value, it->second.value) << "the value's name";
      EXPECT_TRUE(Lower1(it->second.text).starts_with(Lower1(o.text)))
          << "the page says \"" << it->second.text << "\"\n-h says \"" << o.text << "\"";
    }
    // The footer names the version the programs print.
    EXPECT_THAT(rendered, HasSubstr("websrv " + v[1].str())) << rendered.substr(rendered.size() - 200);
  }
}

}  // namespace
}  // namespace websrv
