// The forward proxy of the web client: which proxy a request to the data
// platform goes through, chosen from the environment as libcurl would choose
// it, and how a proxy URL, and a text that quotes one, is shown without its
// credentials.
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

// `text` (an error text of libcurl, which may quote the proxy as it was
// given) with every trace of the credentials of `proxy` masked, whatever
// the wording around them: each occurrence of `proxy` itself shows as
// `proxy` with its secret (the password of "user:password@", or a user
// without password whole) replaced by "***"; each occurrence of the secret
// elsewhere, as given or percent-decoded, becomes "***"; and a text that
// ends inside the secret (libcurl cuts its texts at 255 bytes) ends with
// "***" in place of what it holds of the secret. The rest of `text` is
// kept, so the error still says what is wrong ("Unsupported proxy syntax in
// 'http://user:***@127.0.0.1:99999'"). A proxy without credentials leaves
// `text` as it is.
std::string MaskProxyCredentialsIn(std::string_view text, std::string_view proxy);

// `text` with the credentials of every URL in it masked as MaskProxyUrl
// masks them: in "scheme://userinfo@host", where the authority ends at the
// first "/", "?", "#", blank, quote or control character, the userinfo's
// password (or the userinfo whole, without a ":") becomes "***". A guard
// for URLs that reach an error text from elsewhere; a password that holds
// one of those ending characters is masked only by MaskProxyCredentialsIn.
std::string MaskUrlCredentialsIn(std::string_view text);

}  // namespace websrv
