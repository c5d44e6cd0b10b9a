// The TLS files of a test server, made at test time: a CA of the test's own
// and a server certificate that it signed, so that no test depends on
// certificates that expire in the source tree.
//
//   websrv::testing::TempDir certs;
//   auto tls = websrv::testing::MakeTlsFiles(certs.path(), "IP:127.0.0.1");
//   ASSERT_TRUE(tls) << tls.error().message;
//   ... "--ssl-ca=" + tls->ca, "--ssl-cert=" + tls->cert, "--ssl-key=" + tls->key
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace websrv::testing {

// The files of a TLS test server, made by MakeTlsFiles.
struct TlsFiles {
  std::string ca;    // PEM certificate of a CA made for the test
  std::string cert;  // PEM server certificate signed by that CA
  std::string key;   // PEM private key of the server certificate
};

// Makes a CA of its own and a server certificate signed by it, valid from
// now for two days, with `subject_alt_name` (e.g. "IP:127.0.0.1" or
// "DNS:localhost") as the names a client checks; written into `dir` with the
// openssl command. Each call makes a new CA. The error names the openssl step
// and its output.
std::expected<TlsFiles, Error> MakeTlsFiles(const std::string& dir, std::string_view subject_alt_name);

}  // namespace websrv::testing
