// Connection strings of arbitrary bytes: the parser and the password masking
// must never crash, and the masked text must hide the password that the
// parser found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db-utils/connstring.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view dsn(reinterpret_cast<const char*>(data), size);
  std::string masked = websrv::MaskConnectString(dsn);
  auto parsed = websrv::ParseConnectString(dsn);
  // A duration written out reads back as itself.
  if (auto d = websrv::ParseDuration(dsn)) {
    auto back = websrv::ParseDuration(websrv::DurationText(*d));
    if (!back || *back != *d) std::abort();
  }
  if (!parsed) {
    if (parsed.error().message.empty()) std::abort();
    return 0;
  }
  if (!parsed->has_password) {
    // No password: nothing to hide, the text stays as it is.
    if (masked != dsn) std::abort();
    return 0;
  }
  // The password sits between "<user>:" and the "@" before the address: the
  // masked text is exactly that with "***" in its place.
  const std::string& user = parsed->user;
  const std::string& password = parsed->password;
  std::string rest(dsn.substr(user.size() + 1 + password.size()));
  std::string want = user + ":***" + rest;
  if (masked != want) std::abort();
  if (dsn.substr(user.size() + 1, password.size()) != password) std::abort();
  return 0;
}
