// Speed and memory of the batch path of the site transfer job: a batch of
// one million records built with NewSVObject, AppendObject and four
// SetKeyValues calls per record, then written with AsJSONString(true).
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

}  // namespace
