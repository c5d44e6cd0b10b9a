// The TLS files of a test server: see tls_files.h.
#include "testing/tls_files.h"

#include <fstream>
#include <vector>

#include "testing/process.h"
#include "testing/test_io.h"

namespace websrv::testing {

std::expected<TlsFiles, Error> MakeTlsFiles(const std::string& dir, std::string_view subject_alt_name) {
  std::string openssl = FindProgram("openssl");
  if (openssl.empty()) return std::unexpected(Error{"openssl not found (install openssl)"});
  const std::string n = RandomHex(8);  // new names per call: a second CA does not replace the first
  TlsFiles files{dir + "/ca-" + n + ".pem", dir + "/server-" + n + ".pem", dir + "/server-" + n + ".key"};
  const std::string ca_key = dir + "/ca-" + n + ".key", csr = dir + "/server-" + n + ".csr",
                    ext = dir + "/server-" + n + ".ext", log = dir + "/openssl-" + n + ".log";
  {
    std::ofstream out(ext);
    out << "basicConstraints = critical, CA:FALSE\n"
        << "keyUsage = critical, digitalSignature, keyEncipherment\n"
        << "extendedKeyUsage = serverAuth\n"
        << "subjectAltName = " << subject_alt_name << "\n";
    if (!out.flush()) return std::unexpected(Error{"write " + ext + " failed"});
  }
  const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> make_ca = {openssl, "req", "-x509"};
  make_ca.insert(make_ca.end(), kEcKey.begin(), kEcKey.end());
  make_ca.insert(make_ca.end(), {"-keyout", ca_key, "-out", files.ca, "-days", "2", "-subj",
                                 "/CN=websrv test CA " + n, "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  if (auto r = RunToEnd(make_ca, log, "openssl req (CA)"); !r) return std::unexpected(r.error());
  std::vector<std::string> make_csr = {openssl, "req", "-new"};
  make_csr.insert(make_csr.end(), kEcKey.begin(), kEcKey.end());
  make_csr.insert(make_csr.end(), {"-keyout", files.key, "-out", csr, "-subj", "/CN=websrv test database"});
  if (auto r = RunToEnd(make_csr, log, "openssl req (server)"); !r) return std::unexpected(r.error());
  if (auto r = RunToEnd({openssl, "x509", "-req", "-in", csr, "-CA", files.ca, "-CAkey", ca_key, "-set_serial",
                         "0x" + RandomHex(16), "-days", "2", "-extfile", ext, "-out", files.cert},
                        log, "openssl x509 (server)");
      !r)
    return std::unexpected(r.error());
  return files;
}

}  // namespace websrv::testing
