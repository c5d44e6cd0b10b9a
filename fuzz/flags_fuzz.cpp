// Splits the input into arguments at NUL bytes (the first is the program
// name) and parses them as the service's and as a companion's command line.
// Parsing must end with "run", help (0) or an option error (2), show the
// usage after every refusal, and hand back a tail of the arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "websrv/service/flags.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsTail(const std::vector<std::string>& tail, const std::vector<std::string>& all) {
  return tail.size() <= all.size() && std::equal(tail.begin(), tail.end(), all.end() - tail.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.emplace_back();
    } else {
      argv.back() += static_cast<char>(data[i]);
    }
  }

  const websrv::ServiceFlags svc = websrv::ParseServiceFlags(argv);
  if (svc.run) {
    Check(svc.err_text.empty());
    Check(IsTail(svc.args, argv));
  } else {
    Check(svc.exit_status == 0 || svc.exit_status == 2);
    const std::string usage = "Usage of " + argv[0] + ":\n  -log string\n    \tLog file name (default \"cServer.log\")\n";
    Check(svc.err_text.size() >= usage.size() && svc.err_text.ends_with(usage));
  }

  websrv::FlagSet fs("tool");
  fs.Bool("once", false, "one pass");
  fs.Bool("json", true, "JSON output");
  fs.String("site", "", "the `ID` of a site");
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  const websrv::FlagParseResult got = fs.Parse(args);
  Check(got.run || got.exit_status == 0 || got.exit_status == 2);
  if (got.run) Check(IsTail(got.args, args));
  Check(got.run || got.err_text.ends_with(fs.Usage()));
  return 0;
}
