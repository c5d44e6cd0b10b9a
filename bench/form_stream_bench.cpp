// Speed of the upload's form body: FormStream encoding a site's batch while
// libcurl reads it, in buffers of libcurl's default size (16 KiB) and of the
// size the upload asks for (1 MiB, web_client.cpp).
//
// The batch has the shape of a site with 1,000,000 rows: 600,000 records of
// the compact batch text the site run writes, about 40 MB, so the form body
// is of the size a real upload sends.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "websrv/platform/form_encoding.h"

namespace {

constexpr int kRecords = 600'000;

// The batch text: records as the site run writes them, a station's three
// values in turn, one second apart, seven decimals as the database gives them.
const std::string& BatchText() {
  static const std::string text = [] {
    const char* const kNames[] = {"JY03-e", "JY03-n", "JY03-u"};
    std::string t = "[";
    t.reserve(static_cast<std::size_t>(kRecords) * 72);
    for (int i = 0; i < kRecords; ++i) {
      if (i > 0) t += ',';
      t += R"({"sjbh":")";
      t += kNames[i % 3];
      t += R"(","time":)";
      t += std::to_string(1718409600000LL + (i / 3) * 1000);
      t += R"(,"f1":")";
      char value[32];
      std::snprintf(value, sizeof value, "%.7f", -40.6548989 + (i % 997) * 0.0000137);
      t += value;
      t += R"(","f2":"0"})";
    }
    t += ']';
    return t;
  }();
  return text;
}

// The whole form body read through FormStream as libcurl reads it: the
// stream made (its length counted), then buffer after buffer to the end.
void BM_FormStream(benchmark::State& state) {
  const std::string& text = BatchText();
  std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
  std::size_t sent = 0;
  for (auto _ : state) {
    websrv::FormStream body({{"data", text}, {"dataBase", "ARDproject"}, {"dataHost", "ARDprojectHost"}});
    sent = 0;
    while (std::size_t n = body.Read(buffer.data(), buffer.size())) {
      benchmark::ClobberMemory();
      sent += n;
    }
    if (sent != body.size()) state.SkipWithError("the stream gave other than its length");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["batch_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["body_MB"] = static_cast<double>(sent) / 1e6;
}
BENCHMARK(BM_FormStream)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
