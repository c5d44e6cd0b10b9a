// Speed and memory of the batch path of the site transfer job: a batch of
// one million records built with NewSVObject, AppendObject and four
// SetKeyValues calls per record, then written with AsJSONString(true); the
// same records built and written a block at a time, as the site run makes
// its batch text (websrv/batch_text.cpp); and the writing of text above
// U+007F, which goes through the UTF-8 check byte sequence by sequence.
//
// Counters: records_per_s (building, writing, or both), heap_bytes_per_record
// (heap held by the finished tree, counted by the operator new below) and
// json_bytes_per_record.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue.h"

namespace {
std::atomic<long long> g_live_bytes{0};
}  // namespace

// The replaced operators pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int kRecords = 1'000'000;

struct Inputs {
  std::vector<std::string> stations;
  std::vector<std::string> values;
  Inputs() {
    const char* codes[] = {"JY01", "JY02", "JY03", "JY04", "JY05", "JY06", "JY07", "JY08"};
    for (const char* code : codes) {
      for (const char* axis : {"-e", "-n", "-u"}) stations.push_back(std::string(code) + axis);
    }
    for (int i = 0; i < 997; ++i) {
      values.push_back((i % 2 ? "-0.00" : "0.00") + std::to_string(12345 + i * 7));
    }
  }
};

const Inputs& In() {
  static const Inputs inputs;
  return inputs;
}

websrv::SuperValue BuildBatch() {
  const Inputs& in = In();
  websrv::SuperValue batch = websrv::NewSVObject();
  std::int64_t time = 1650000000000;
  for (int i = 0; i < kRecords; ++i) {
    websrv::SuperValue rec = batch.AppendObject();
    rec.SetKeyValues({"sjbh", in.stations[i % in.stations.size()]});
    rec.SetKeyValues({"time", time + (i / 24) * 1000});
    rec.SetKeyValues({"f1", in.values[i % in.values.size()]});
    rec.SetKeyValues({"f2", "0"});
  }
  return batch;
}

void BM_BuildBatch(benchmark::State& state) {
  In();
  double held = 0;
  for (auto _ : state) {
    long long before = g_live_bytes.load();
    websrv::SuperValue batch = BuildBatch();
    held = static_cast<double>(g_live_bytes.load() - before);
    benchmark::DoNotOptimize(batch);
    state.PauseTiming();  // freeing the tree is not building
    { websrv::SuperValue drop = std::move(batch); }
    state.ResumeTiming();
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
  state.counters["heap_bytes_per_record"] = held / kRecords;
}
BENCHMARK(BM_BuildBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteBatch(benchmark::State& state) {
  websrv::SuperValue batch = BuildBatch();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = batch.AsJSONString(true);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
  state.counters["json_bytes_per_record"] = static_cast<double>(bytes) / kRecords;
}
BENCHMARK(BM_WriteBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildAndWriteBatch(benchmark::State& state) {
  In();
  for (auto _ : state) {
    websrv::SuperValue batch = BuildBatch();
    std::string text = batch.AsJSONString(true);
    benchmark::DoNotOptimize(text);
    state.PauseTiming();
    { websrv::SuperValue drop = std::move(batch); }
    state.ResumeTiming();
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildAndWriteBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading a written batch back, for comparison with building it.
void BM_ReadBatch(benchmark::State& state) {
  std::string text = BuildBatch().AsJSONString(true);
  for (auto _ : state) {
    auto doc = websrv::NewSVFromBytes(text);
    benchmark::DoNotOptimize(doc);
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The records of BuildBatch in blocks of 4096, each block a tree of its own,
// written with AppendJSON(true) into one reused text and dropped before the
// next: the document's own cost of a batch's text, beside which the site
// run's direct record writer (hotpath_bench.cpp) is read.
void BM_BuildAndWriteBlocks(benchmark::State& state) {
  constexpr int kPerBlock = 4096;
  const Inputs& in = In();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string block_text;
    bytes = 0;
    std::int64_t time = 1650000000000;
    for (int start = 0; start < kRecords; start += kPerBlock) {
      websrv::SuperValue block = websrv::NewSVObject();
      for (int i = start; i < start + kPerBlock && i < kRecords; ++i) {
        websrv::SuperValue rec = block.AppendObject();
        rec.SetKeyValues({"sjbh", in.stations[i % in.stations.size()]});
        rec.SetKeyValues({"time", time + (i / 24) * 1000});
        rec.SetKeyValues({"f1", in.values[i % in.values.size()]});
        rec.SetKeyValues({"f2", "0"});
      }
      block_text.clear();
      block.AppendJSON(true, block_text);
      bytes += block_text.size();
      benchmark::DoNotOptimize(block_text.data());
    }
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
  state.counters["json_bytes_per_record"] = static_cast<double>(bytes) / kRecords;
}
BENCHMARK(BM_BuildAndWriteBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writing a block of 4096 records whose names and values are mostly Chinese
// text: compact (argument 1) writes each character as "\uXXXX", indented
// (0) passes it through; both check every sequence above U+007F.
void BM_WriteUtf8Block(benchmark::State& state) {
  const bool compact = state.range(0) != 0;
  const char* stations[] = {"北京站", "上海站", "广州站", "深圳站", "成都站", "武汉站"};
  const char* axes[] = {"-东", "-北", "-天顶"};
  websrv::SuperValue block = websrv::NewSVObject();
  for (int i = 0; i < 4096; ++i) {
    websrv::SuperValue rec = block.AppendObject();
    rec.SetKeyValues({"测站", std::string(stations[i % 6]) + axes[i % 3]});
    rec.SetKeyValues({"time", 1650000000000 + i * 1000});
    rec.SetKeyValues({"备注", "位移 " + std::to_string(i % 997) + " 毫米，状态正常"});
  }
  std::string text;
  for (auto _ : state) {
    text.clear();
    block.AppendJSON(compact, text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WriteUtf8Block)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
