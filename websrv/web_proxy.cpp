// The choice of the forward proxy from the environment, and proxy URLs
// without their credentials.
#include "websrv/web_proxy.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace websrv {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The host of "scheme://[user@]host[:port][/...]", without the brackets of
// an IPv6 address and without a trailing "." (the same host).
std::string_view UrlHost(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    auto close = url.find(']');
    return close == std::string_view::npos ? std::string_view() : url.substr(1, close - 1);
  }
  url = url.substr(0, url.find(':'));
  if (url.ends_with('.')) url.remove_suffix(1);
  return url;
}

// An IPv4 or IPv6 address in network order; its length in bytes (4 or 16),
// 0 when `text` is neither.
size_t ReadAddress(std::string_view text, std::array<unsigned char, 16>& out) {
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return 0;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (::inet_pton(AF_INET, buf, out.data()) == 1) return 4;
  if (::inet_pton(AF_INET6, buf, out.data()) == 1) return 16;
  return 0;
}

// Whether the first `bits` bits of `a` and `b` agree.
bool SamePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, unsigned bits) {
  size_t i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  if (bits == 0) return true;
  const unsigned mask = (0xffu << (8 - bits)) & 0xffu;
  return (a[i] & mask) == (b[i] & mask);
}

// Whether the no_proxy entry `entry` exempts `host`.
bool Exempts(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  std::array<unsigned char, 16> host_ip{};
  const size_t host_len = ReadAddress(host, host_ip);
  if (host_len != 0) {
    // An address, or a range "address/bits"; brackets around IPv6 allowed.
    std::string_view address = entry;
    unsigned bits = static_cast<unsigned>(host_len * 8);
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
      address = entry.substr(0, slash);
      std::string_view digits = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || bits > host_len * 8) {
        return false;
      }
    }
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
      address = address.substr(1, address.size() - 2);
    }
    std::array<unsigned char, 16> entry_ip{};
    return ReadAddress(address, entry_ip) == host_len && SamePrefix(host_ip, entry_ip, bits);
  }
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.empty() || entry.size() > host.size()) return false;
  if (entry.size() == host.size()) return SameText(entry, host);
  // A name below the entry: "api.example.org" for "example.org".
  return host[host.size() - entry.size() - 1] == '.' && SameText(entry, host.substr(host.size() - entry.size()));
}

bool NoProxyExempts(std::string_view list, std::string_view host) {
  size_t i = 0;
  while (i < list.size()) {
    const size_t start = list.find_first_not_of(", \t", i);
    if (start == std::string_view::npos) break;
    size_t end = list.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = list.size();
    if (Exempts(list.substr(start, end - start), host)) return true;
    i = end;
  }
  return false;
}

// The first of `names` that is set in the environment.
std::optional<std::string> FirstSet(const EnvLookup& env, std::initializer_list<const char*> names) {
  if (!env) return std::nullopt;
  for (const char* name : names) {
    if (auto v = env(name)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> ProxyUrlFor(std::string_view url, const EnvLookup& env) {
  auto proxy = FirstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (!proxy || proxy->empty()) return std::nullopt;
  if (auto no_proxy = FirstSet(env, {"no_proxy", "NO_PROXY"}); no_proxy && NoProxyExempts(*no_proxy, UrlHost(url))) {
    return std::nullopt;
  }
  return proxy;
}

std::string ProxyFor(std::string_view url, const EnvLookup& env) {
  auto proxy = ProxyUrlFor(url, env);
  return proxy ? MaskProxyUrl(*proxy) : "none";
}

std::string MaskProxyUrl(std::string_view proxy) {
  std::string out;
  size_t start = 0;
  auto scheme = proxy.find("://");
  // Letters, digits, "+", "-" and "." only: a "://" after anything else
  // stands inside the credentials.
  if (scheme != std::string_view::npos && scheme > 0 &&
      proxy.substr(0, scheme).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
          std::string_view::npos) {
    start = scheme + 3;
  } else {
    out = "http://";
  }
  // The last "@": a password may hold "@" or "/" unescaped, and the part
  // after it is only host and port.
  const auto at = proxy.rfind('@');
  if (at == std::string_view::npos || at < start) return out + std::string(proxy);
  std::string_view userinfo = proxy.substr(start, at - start);
  out += proxy.substr(0, start);
  if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
    out += userinfo.substr(0, colon + 1);
  }
  out += "***";
  out += proxy.substr(at);
  return out;
}

}  // namespace websrv
