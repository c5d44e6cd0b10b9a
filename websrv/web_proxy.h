// The forward proxy of the web client: which proxy a request to the data
// platform goes through, chosen from the environment as libcurl would choose
// it, and how a proxy URL is shown without its credentials.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace websrv {

// Looks an environment variable up; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (getenv).
std::optional<std::string> ProcessEnv(const char* name);

// The proxy that a request to `url` ("https://host[:port]/...") goes
// through, chosen from the environment as libcurl chooses it: the first of
// https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY that is set (set but empty:
// no proxy), unless no_proxy (else NO_PROXY) exempts the host. no_proxy is
// "*" (every host) or a list separated by commas or blanks of host names,
// each matching itself and the names below it (a leading "." is ignored),
// and IP addresses, each matching itself, or with "/bits" a range
// ("10.0.0.0/8", "fd00::/8"). http_proxy never applies to https. Gives the
// proxy URL as set, credentials and all; none: straight to the host.
std::optional<std::string> ProxyUrlFor(std::string_view url, const EnvLookup& env);

// The proxy of ProxyUrlFor for people to read: "http://user:***@proxy:3128"
// (see MaskProxyUrl), or "none".
std::string ProxyFor(std::string_view url, const EnvLookup& env);

// `proxy` with its credentials masked and its scheme shown: the password of
// "user:password@" becomes "***", a user without password ("token@") becomes
// "***" whole, and a proxy without scheme gets libcurl's default "http://":
// "user:pw@proxy:3128" gives "http://user:***@proxy:3128".
std::string MaskProxyUrl(std::string_view proxy);

}  // namespace websrv
