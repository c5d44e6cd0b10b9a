// Speed of joining a batch text as the site run does (websrv/batch_text.cpp):
// GrowingText against a std::string that grows by appending. BatchText adds
// one "[" or "," and then the compact text of a block of 4096 records (about
// 270 KB) at a time; a site of 1,000,000 rows gives 3,000,000 records, about
// 200 MB of text.
//
// Arguments: the text's size in MiB (a small site, a site of 100,000 rows
// and one of 1,000,000) and the records per block. Each iteration makes one
// text from nothing and frees it, as each run does. The first 200 MiB
// GrowingText of a process takes far longer (here 0.5-0.8 s) than those
// after it (20-50 ms), while the memory it freed is still at hand; with
// --benchmark_repetitions the median hides that first one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "MyProj/wrapper/supervalue.h"
#include "websrv/batch_text.h"

namespace {

// The compact text of `records` batch records, without the array's brackets.
std::string BlockText(int records) {
  websrv::SuperValue block = websrv::NewSVObject();
  for (int i = 0; i < records; ++i) {
    websrv::SuperValue rec = block.AppendObject();
    rec.SetKeyValues({"sjbh", i % 3 == 0 ? "JY03-e" : i % 3 == 1 ? "JY03-n" : "JY03-u"});
    rec.SetKeyValues({"time", 1718409600000LL + (i / 3) * 1000});
    rec.SetKeyValues({"f1", std::to_string(-40.6548989 + (i % 997) * 0.0000137)});
    rec.SetKeyValues({"f2", "0"});
  }
  std::string text = block.AsJSONString(true);
  return text.substr(1, text.size() - 2);
}

void Append(websrv::GrowingText& text, std::string_view s) { text.Append(s); }
void Append(std::string& text, std::string_view s) { text.append(s); }
std::string_view View(const websrv::GrowingText& text) { return text.view(); }
std::string_view View(const std::string& text) { return text; }

template <class Text>
void BM_JoinBlocks(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string block = BlockText(static_cast<int>(state.range(1)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    Text text;
    for (bool first = true; View(text).size() + block.size() + 2 <= total; first = false) {
      Append(text, first ? "[" : ",");
      Append(text, block);
    }
    Append(text, "]");
    bytes = View(text).size();
    benchmark::DoNotOptimize(View(text).data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"MiB", "records"});
  for (std::int64_t mib : {2, 20, 200}) b->Args({mib, 4096});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_JoinBlocks<websrv::GrowingText>)->Apply(Sizes);
BENCHMARK(BM_JoinBlocks<std::string>)->Apply(Sizes);

}  // namespace
