// The choice of the forward proxy from the environment, and proxy URLs
// without their credentials.
#include "websrv/platform/web_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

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

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSchemeChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Where the authority of a URL in a text ends: at its path, query or
// fragment, or at what cannot stand in a URL and so ends it in a message.
bool EndsAuthority(char c) {
  const auto b = static_cast<unsigned char>(c);
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '"' || c == '\'' || b < 0x20 || b == 0x7f;
}

// The parts of a proxy URL "[scheme://][userinfo@]host[:port]": where the
// part after the scheme starts (0: no scheme), and, when there is a
// userinfo, the secret in it: the password of "user:password", or the whole
// of a userinfo without ":" (a token).
struct ProxyUserinfo {
  size_t scheme_end = 0;
  bool found = false;
  size_t secret_begin = 0, secret_end = 0;
};

ProxyUserinfo UserinfoOf(std::string_view proxy) {
  ProxyUserinfo parts;
  // Letters, digits, "+", "-" and "." only: a "://" after anything else
  // stands inside the credentials.
  const auto scheme = proxy.find("://");
  if (scheme != std::string_view::npos && scheme > 0 &&
      std::all_of(proxy.begin(), proxy.begin() + static_cast<std::ptrdiff_t>(scheme), IsSchemeChar)) {
    parts.scheme_end = scheme + 3;
  }
  // The last "@": a password may hold "@" or "/" unescaped, and the part
  // after it is only host and port.
  const auto at = proxy.rfind('@');
  if (at == std::string_view::npos || at < parts.scheme_end) return parts;
  parts.found = true;
  const std::string_view userinfo = proxy.substr(parts.scheme_end, at - parts.scheme_end);
  const auto colon = userinfo.find(':');
  parts.secret_begin = colon == std::string_view::npos ? parts.scheme_end : parts.scheme_end + colon + 1;
  parts.secret_end = at;
  return parts;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with its "%XX" escapes decoded, as libcurl decodes the
// credentials before it uses them; a "%" without two hexadecimal digits is
// kept.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const int hi = text[i] == '%' && i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    const int lo = hi >= 0 ? HexValue(text[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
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
  const ProxyUserinfo parts = UserinfoOf(proxy);
  std::string out = parts.scheme_end == 0 ? "http://" : "";
  if (!parts.found) return out + std::string(proxy);
  out += proxy.substr(0, parts.secret_begin);
  out += "***";
  out += proxy.substr(parts.secret_end);
  return out;
}

std::string MaskProxyCredentialsIn(std::string_view text, std::string_view proxy) {
  const ProxyUserinfo parts = UserinfoOf(proxy);
  if (!parts.found || parts.secret_begin == parts.secret_end) return std::string(text);
  const std::string_view secret = proxy.substr(parts.secret_begin, parts.secret_end - parts.secret_begin);
  const std::string decoded = PercentDecoded(secret);
  const std::string masked_proxy =
      std::string(proxy.substr(0, parts.secret_begin)) + "***" + std::string(proxy.substr(parts.secret_end));
  // Longest first, so that the proxy shows whole rather than with its
  // secret cut out alone.
  std::vector<std::pair<std::string_view, std::string_view>> masks = {{proxy, masked_proxy}, {secret, "***"}};
  if (!decoded.empty() && decoded != secret) masks.emplace_back(decoded, "***");
  std::stable_sort(masks.begin(), masks.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  // A text cut off inside the secret ends with the proxy's start up to
  // there: the longest such tail is masked.
  std::string_view body = text;
  bool cut_in_secret = false;
  for (size_t k = std::min(parts.secret_end - 1, text.size()); k > parts.secret_begin; --k) {
    if (text.ends_with(proxy.substr(0, k))) {
      body = text.substr(0, text.size() - (k - parts.secret_begin));
      cut_in_secret = true;
      break;
    }
  }
  // One pass over the text: what was put in is never looked at again.
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    bool masked = false;
    for (const auto& [raw, shown] : masks) {
      if (body.substr(i).starts_with(raw)) {
        out += shown;
        i += raw.size();
        masked = true;
        break;
      }
    }
    if (!masked) out += body[i++];
  }
  if (cut_in_secret) out += "***";
  return out;
}

std::string MaskUrlCredentialsIn(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 3)) {
    // Only a scheme's "://": a letter first, then letters, digits, "+", "-", ".".
    size_t scheme = mark;
    while (scheme > 0 && IsSchemeChar(text[scheme - 1])) --scheme;
    if (scheme == mark || !IsLetter(text[scheme])) continue;
    const size_t start = mark + 3;
    size_t end = start;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) continue;
    const std::string_view userinfo = text.substr(start, at);
    const size_t colon = userinfo.find(':');
    out += text.substr(copied, start - copied);
    if (colon != std::string_view::npos) out += userinfo.substr(0, colon + 1);
    out += "***";
    copied = start + at;
    mark = copied;
  }
  out += text.substr(copied);
  return out;
}

}  // namespace websrv
