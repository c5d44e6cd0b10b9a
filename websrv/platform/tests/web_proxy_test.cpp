// The web client's proxy: which proxy the environment names for a URL, and
// how a proxy URL is shown without its credentials.
#include "websrv/platform/web_proxy.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace websrv {
namespace {

EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyForTest, ChoosesFromTheEnvironmentAsLibcurlDoes) {
  const std::string kUrl = "https://dp.example.org:8443/get_data/batch_add_data_by_outside";
  const std::string kProxy = "http://proxy.lan:3128";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    std::optional<std::string> want;
  } kCases[] = {
      {"nothing set", {}, kUrl, std::nullopt},
      {"https_proxy", {{"https_proxy", kProxy}}, kUrl, kProxy},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", kProxy}}, kUrl, kProxy},
      {"lower case first", {{"https_proxy", kProxy}, {"HTTPS_PROXY", "http://other:1"}}, kUrl, kProxy},
      {"all_proxy", {{"all_proxy", kProxy}}, kUrl, kProxy},
      {"ALL_PROXY", {{"ALL_PROXY", kProxy}}, kUrl, kProxy},
      {"https_proxy before all_proxy", {{"all_proxy", "http://other:1"}, {"HTTPS_PROXY", kProxy}}, kUrl, kProxy},
      {"set but empty: none, all_proxy not asked", {{"https_proxy", ""}, {"all_proxy", kProxy}}, kUrl,
       std::nullopt},
      {"http_proxy does not apply to https", {{"http_proxy", kProxy}, {"HTTP_PROXY", kProxy}}, kUrl, std::nullopt},
      {"no_proxy *", {{"https_proxy", kProxy}, {"no_proxy", "*"}}, kUrl, std::nullopt},
      {"no_proxy the host", {{"https_proxy", kProxy}, {"no_proxy", "localhost,dp.example.org"}}, kUrl,
       std::nullopt},
      {"no_proxy a domain above", {{"https_proxy", kProxy}, {"no_proxy", "example.org"}}, kUrl, std::nullopt},
      {"no_proxy with a leading dot", {{"https_proxy", kProxy}, {"NO_PROXY", " .example.org "}}, kUrl,
       std::nullopt},
      {"no_proxy in another case", {{"https_proxy", kProxy}, {"no_proxy", "DP.Example.ORG"}}, kUrl, std::nullopt},
      {"no_proxy: only whole labels", {{"https_proxy", kProxy}, {"no_proxy", "ample.org"}}, kUrl, kProxy},
      {"no_proxy: a name below does not cover the one above",
       {{"https_proxy", kProxy}, {"no_proxy", "api.dp.example.org"}}, kUrl, kProxy},
      {"no_proxy before NO_PROXY", {{"https_proxy", kProxy}, {"no_proxy", "other"}, {"NO_PROXY", "example.org"}},
       kUrl, kProxy},
      {"no_proxy an address", {{"https_proxy", kProxy}, {"no_proxy", "10.0.0.5"}}, "https://10.0.0.5/x",
       std::nullopt},
      {"no_proxy a range", {{"https_proxy", kProxy}, {"no_proxy", "192.168.0.0/16,10.0.0.0/8"}},
       "https://10.20.30.40:443/x", std::nullopt},
      {"no_proxy a range that does not hold it", {{"https_proxy", kProxy}, {"no_proxy", "10.0.0.0/24"}},
       "https://10.0.1.1/x", kProxy},
      {"no_proxy an IPv6 range", {{"https_proxy", kProxy}, {"no_proxy", "fd00::/8"}}, "https://[fd12::1]:8443/x",
       std::nullopt},
      {"no_proxy ::1", {{"https_proxy", kProxy}, {"no_proxy", "[::1]"}}, "https://[::1]:8443/x", std::nullopt},
      {"no_proxy: a name never matches an address", {{"https_proxy", kProxy}, {"no_proxy", "example.org"}},
       "https://10.0.0.5/x", kProxy},
      {"no_proxy: bad range bits", {{"https_proxy", kProxy}, {"no_proxy", "10.0.0.0/33"}}, "https://10.0.0.5/x",
       kProxy},
      {"trailing dot of the host", {{"https_proxy", kProxy}, {"no_proxy", "example.org"}},
       "https://dp.example.org./x", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const EnvLookup env = EnvOf(c.env);
    EXPECT_EQ(c.want, ProxyUrlFor(c.url, env));
    EXPECT_EQ(c.want ? MaskProxyUrl(*c.want) : "none", ProxyFor(c.url, env));
  }
}

TEST(ProxyForTest, MasksCredentialsAndShowsTheScheme) {
  const struct {
    const char* proxy;
    const char* want;
  } kCases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"proxy:3128", "http://proxy:3128"},
      {"http://user:PWSECRET@proxy:3128", "http://user:***@proxy:3128"},
      {"user:PWSECRET@proxy:3128", "http://user:***@proxy:3128"},
      {"https://user:PW@SECRET@proxy:443/", "https://user:***@proxy:443/"},
      {"http://user:PW/SECRET@proxy:3128", "http://user:***@proxy:3128"},
      {"http://PWSECRET@proxy:3128", "http://***@proxy:3128"},  // a token alone
      {"socks5h://user:PWSECRET@127.0.0.1:1080", "socks5h://user:***@127.0.0.1:1080"},
      {"user:PW://SECRET@proxy:3128", "http://user:***@proxy:3128"},  // "://" inside the password
      {"http://user:@proxy:3128", "http://user:***@proxy:3128"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proxy);
    const std::string got = MaskProxyUrl(c.proxy);
    EXPECT_EQ(c.want, got);
    EXPECT_EQ(std::string::npos, got.find("SECRET"));
    EXPECT_EQ(std::string::npos, got.find("PW"));
  }
}

// libcurl quotes the proxy in many ways; whatever it quotes of the secret
// is masked, and the rest of its words stay.
TEST(ProxyForTest, MasksTheProxysCredentialsWhereverATextQuotesThem) {
  const std::string kCut = "in 'http://user:PWSECRET";
  const struct {
    const char* name;
    const char* proxy;
    std::string text;
    std::string want;
  } kCases[] = {
      {"the proxy quoted", "http://user:PWSECRET@127.0.0.1:99999",
       "Unsupported proxy syntax in 'http://user:PWSECRET@127.0.0.1:99999'",
       "Unsupported proxy syntax in 'http://user:***@127.0.0.1:99999'"},
      {"quoted twice", "http://user:PWSECRET@h:1", "a http://user:PWSECRET@h:1 b http://user:PWSECRET@h:1",
       "a http://user:***@h:1 b http://user:***@h:1"},
      {"without scheme, quoted as given", "user:PWSECRET@h:99999", "syntax in 'user:PWSECRET@h:99999'",
       "syntax in 'user:***@h:99999'"},
      {"a token alone", "http://PWSECRET@h:1", "in 'http://PWSECRET@h:1'", "in 'http://***@h:1'"},
      {"the password alone, in other words", "http://user:PWSECRET@h:1", "bad password PWSECRET for user",
       "bad password *** for user"},
      {"the proxy in another spelling", "http://user:PWSECRET@h:1", "CONNECT via HTTP://user:PWSECRET@H:1 failed",
       "CONNECT via HTTP://user:***@H:1 failed"},
      {"the password percent-decoded", "http://user:PW%40SECRET@h:1", "login PW@SECRET refused",
       "login *** refused"},
      {"an \"@\" in the password", "http://user:PW@SECRET@h:1", "in 'http://user:PW@SECRET@h:1'",
       "in 'http://user:***@h:1'"},
      {"the text cut inside the password", "http://user:PWSECRET@h:1", kCut.substr(0, kCut.size() - 3),
       "in 'http://user:***"},
      {"cut after the first letter of it", "http://user:PWSECRET@h:1", "in 'http://user:P", "in 'http://user:***"},
      {"cut before it: nothing to mask", "http://user:PWSECRET@h:1", "in 'http://user:", "in 'http://user:"},
      {"a password that is a word of the text", "http://user:proxy@h:1",
       "Unsupported proxy syntax in 'http://user:proxy@h:1'", "Unsupported *** syntax in 'http://user:***@h:1'"},
      {"no credentials: the text as it is", "http://h:1", "Unsupported proxy syntax in 'http://h:1'",
       "Unsupported proxy syntax in 'http://h:1'"},
      {"an empty password: nothing to hide", "http://user:@h:1", "in 'http://user:@h:1'", "in 'http://user:@h:1'"},
      {"a text without the proxy", "http://user:PWSECRET@h:1", "Failed to connect to h port 1",
       "Failed to connect to h port 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, MaskProxyCredentialsIn(c.text, c.proxy));
    EXPECT_EQ(std::string::npos, MaskProxyCredentialsIn(c.text, c.proxy).find("SECRET"));
  }
}

TEST(ProxyForTest, MasksTheCredentialsOfEveryUrlInAText) {
  const struct {
    std::string text;
    std::string want;
  } kCases[] = {
      {"POST https://user:PWSECRET@dp.example.org/x: Failed", "POST https://user:***@dp.example.org/x: Failed"},
      {"POST https://TOKEN@dp.example.org:8443?a=b", "POST https://***@dp.example.org:8443?a=b"},
      {"'socks5h://u:PW@SECRET@h:1' and http://v:PW2@h2:2)", "'socks5h://u:***@h:1' and http://v:***@h2:2)"},
      {"through the proxy http://user:***@h:1)", "through the proxy http://user:***@h:1)"},  // masked already
      {"https://dp.example.org/a@b: no userinfo before the path",
       "https://dp.example.org/a@b: no userinfo before the path"},
      {"mail admin@example.org, see http://h/x", "mail admin@example.org, see http://h/x"},
      {"1://u:p@h is no scheme", "1://u:p@h is no scheme"},
      {"://u:p@h", "://u:p@h"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, MaskUrlCredentialsIn(c.text));
  }
}

}  // namespace
}  // namespace websrv
