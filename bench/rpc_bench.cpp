// The transfer client against agent-sink on loopback, and name look-ups under
// concurrent readers. "allocs" and "alloc_bytes" (alloc_counter.h): for Update,
// every thread of the process (gRPC's and the in-process agent-sink's included);
// for the look-ups, the reading thread's own.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "discovery/name_container.h"
#include "log/log.h"
#include "rpc/transfer_client.h"
#include "sink/sink.h"

namespace agent {
namespace {

// Measures a transfer client's calls to an in-process sink and look-ups in a name container.
// Loopback owns the sink, the configuration and the client, and its constructor starts the sink
// before publishing the address the client needs. The update benchmark shares one Loopback across
// its runs, while each look-up benchmark has its own container, filled by one thread and read by
// all.
struct Loopback {
  Loopback() {
    log::InitLogger({.dir = "/tmp/agent_bench_log", .prefix = "bench", .level = "ERROR"}, RealClock());
    bench::CountAllThreads();
    sink = *sink::Sink::Start(
        sink::SinkOptions{.rate_seconds = 0}, [](std::string_view) {}, [](std::string_view) {});
    GlobalConfig config;
    config.ip = "127.0.0.1";
    config.transfer.addr = sink->address();
    config.transfer.timeout = 5;
    config.transfer.token = "tok1234567";
    // Members are constructed before this body runs, so the client already exists here; the
    // configuration has to be published before its first Update.
    store.Publish(config);
  }
  std::unique_ptr<sink::Sink> sink;
  ConfigStore store;
  discovery::NameContainer names{ProcessRandom()};
  rpc::GrpcPool pool{RealClock()};
  rpc::TransferCounters counters;
  // Built from the four members above, so it must stay declared after them; it is also destroyed
  // before them.
  rpc::TransferClient client{store, names, pool, counters};
};

std::vector<MetricValue> Batch(int64_t n) {
  std::vector<MetricValue> batch;
  for (int64_t i = 0; i < n; ++i)
    batch.push_back(NewMetricValue("sys.host.cpu.usage", "gauge", {"cpu=cpu" + std::to_string(i)}, 12.5));
  for (auto& s : batch) {
    s.endpoint = "127.0.0.1";
    s.timestamp = 1700000000;
    s.frequency = 60;
  }
  return batch;
}

// One Update call per iteration: its latency, and samples per second through it.
void BM_UpdateLoopback(benchmark::State& state) {
  // Static, so the sink and client are made once and serve the runs for 1, 100 and 1000 samples;
  // their construction falls outside the timed loop.
  static Loopback loopback;
  const auto batch = Batch(state.range(0));
  bench::AllocCounter allocs(state, true);
  for (auto _ : state)
    if (!loopback.client.Update(batch, 1).ok()) state.SkipWithError("update failed");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdateLoopback)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

void BM_GetName(benchmark::State& state) {
  static discovery::NameContainer names{ProcessRandom()};
  // The container is shared by all threads, but one fills it. Google Benchmark holds the threads
  // at a barrier when the loop starts, so no look-up runs before the names are set.
  if (state.thread_index() == 0)
    names.SetNameBatch("transferns", {"/t/a", "/t/b", "/t/c"},
                       {{"10.0.0.1", 8433, ""}, {"10.0.0.2", 8433, ""}, {"10.0.0.3", 8433, ""}});
  bench::AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(names.GetName("transferns"));
}
BENCHMARK(BM_GetName)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_GetNameBatch(benchmark::State& state) {
  static discovery::NameContainer names{ProcessRandom()};
  if (state.thread_index() == 0)
    names.SetNameBatch("heartbeatns", {"/h/a", "/h/b", "/h/c"},
                       {{"10.0.0.1", 8433, ""}, {"10.0.0.2", 8433, ""}, {"10.0.0.3", 8433, ""}});
  bench::AllocCounter allocs(state);
  // Asks for the whole batch under the name, where BM_GetName asks for a single result, with the
  // same filling by thread 0.
  for (auto _ : state) benchmark::DoNotOptimize(names.GetNameBatch("heartbeatns"));
}
BENCHMARK(BM_GetNameBatch)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace agent

BENCHMARK_MAIN();
