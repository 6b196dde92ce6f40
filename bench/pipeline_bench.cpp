// The resend store's write and read throughput, and the send path end to end
// against agent-sink (random pauses switched off through the Random seam).
// "allocs" and "alloc_bytes" (alloc_counter.h) count every thread of the process,
// the queue's consumer and gRPC's included (and agent-sink's, which runs in-process
// for the send path).
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "log/log.h"
#include "pipeline/resend_store.h"
#include "pipeline/send_queue.h"
#include "rpc/transfer_client.h"
#include "sink/sink.h"
#include "support/manual_clock.h"

namespace agent {
namespace {

// Measures how fast samples move through the resend store and the send queue. Setup gives each
// benchmark a fresh directory name and a published configuration, and Batch makes the samples
// before timing starts. The write benchmark calls the store directly; the read benchmark sends a
// stored file through Destinations to a sender that succeeds at once, so no network is involved.
// The send-path benchmark puts samples on a real queue and polls the in-process sink until its
// count shows that they have arrived.
class ZeroRandom : public Random {
 public:
  int64_t Int(int64_t) override { return 0; }
};

// Counts what it is given and succeeds at once.
class CountingSender : public rpc::SampleSender {
 public:
  absl::Status Update(const std::vector<MetricValue>& samples, int) override {
    delivered += samples.size();
    return absl::OkStatus();
  }
  absl::Status SendToGray(const std::vector<MetricValue>&) override { return absl::OkStatus(); }
  absl::Status StringUpdate(const std::vector<StringMetricValue>&) override { return absl::OkStatus(); }
  size_t delivered = 0;
};

// Tags repeat after 26 samples, so sample 27 has device=sd1 again, while timestamps rise by one
// second per sample: 1000 samples cover 1700000000 to 1700000999.
std::vector<MetricValue> Batch(int64_t n) {
  std::vector<MetricValue> batch;
  for (int64_t i = 0; i < n; ++i) {
    auto s = NewMetricValue("sys.host.disk.io.util", "gauge", {"device=sd" + std::to_string(i % 26)}, 37.5);
    s.endpoint = "10.1.2.3";
    s.timestamp = 1700000000 + i;
    s.frequency = 60;
    batch.push_back(std::move(s));
  }
  return batch;
}

struct Setup {
  Setup() {
    log::InitLogger({.dir = "/tmp/agent_bench_log", .prefix = "bench", .level = "ERROR"}, RealClock());
    // Called before the benchmarks create their queue, gRPC pool or sink, whose threads are to be
    // counted as well.
    bench::CountAllThreads();
    dir = std::filesystem::temp_directory_path() / "agent_bench_resend";
    // Google Benchmark may call a benchmark function several times while it settles on an
    // iteration count; clearing the directory keeps files of an earlier run out of the next.
    std::filesystem::remove_all(dir);
    GlobalConfig c;
    c.resend = {
        .enabled = true, .splittime = 1000000, .retentiontime = 100000000, .datadir = dir.string(), .datadirgray = ""};
    // The queue length is ten times the 10000 samples that BM_SendPathToSink puts at once. Keep it
    // above that batch, because that benchmark waits until every sample has arrived.
    c.package = {.size = 100, .frequency = 1, .queuelen = 100000};
    config.Publish(c);
  }
  std::filesystem::path dir;
  ConfigStore config;
  ZeroRandom random;
};

void BM_ResendStoreWrite(benchmark::State& state) {
  Setup setup;
  ManualClock clock;
  pipeline::ResendStore store(setup.config, clock);
  const auto batch = Batch(state.range(0));
  bench::AllocCounter allocs(state, true);
  for (auto _ : state) store.Store(setup.dir.string(), batch);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ResendStoreWrite)->Arg(100)->Arg(1000);

// Reads back and delivers one file of `range` records per iteration.
void BM_ResendStoreRead(benchmark::State& state) {
  Setup setup;
  ManualClock clock;
  pipeline::ResendStore store(setup.config, clock);
  CountingSender sender;
  rpc::TransferCounters counters;
  pipeline::Destinations destinations(setup.config, sender, counters);
  pipeline::ResendReader reader(store, setup.config, destinations, clock, setup.random, setup.dir.string());
  const auto batch = Batch(state.range(0));
  bench::AllocCounter allocs(state, true);
  for (auto _ : state) {
    // Clearing the directory and writing the file happen with the timer stopped, so only SendFile
    // is timed.
    state.PauseTiming();
    std::filesystem::remove_all(setup.dir);
    std::filesystem::create_directories(setup.dir);
    store.Store(setup.dir.string(), batch);
    // Takes the first directory entry, which relies on the directory having just been emptied and
    // on the store having written its file there.
    const auto file = *std::filesystem::directory_iterator(setup.dir);
    state.ResumeTiming();
    if (!reader.SendFile(file.path().string())) state.SkipWithError("not delivered");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ResendStoreRead)->Arg(1000)->Arg(10000);

// Samples put on the queue until agent-sink has received them all (package.size 100).
void BM_SendPathToSink(benchmark::State& state) {
  Setup setup;
  auto sink = *sink::Sink::Start(
      sink::SinkOptions{.rate_seconds = 0}, [](std::string_view) {}, [](std::string_view) {});
  // The sink must already be running, as its address is known only then. Update changes these
  // three fields and keeps the settings that Setup published.
  setup.config.Update([&](GlobalConfig& c) {
    c.transfer.addr = sink->address();
    c.transfer.timeout = 5;
    c.ip = "10.1.2.3";
  });
  discovery::NameContainer names{ProcessRandom()};
  rpc::GrpcPool pool(RealClock());
  rpc::TransferCounters counters;
  rpc::TransferClient client(setup.config, names, pool, counters);
  pipeline::ResendStore store(setup.config, RealClock());
  pipeline::Destinations destinations(setup.config, client, counters);
  // Locals are destroyed in reverse order, so the queue goes before the store, destinations and
  // client it was built on. Keep it declared after them.
  pipeline::SendQueue queue(setup.config, RealClock(), setup.random, destinations, store);
  queue.Start();
  const auto batch = Batch(state.range(0));
  bench::AllocCounter allocs(state, true);
  for (auto _ : state) {
    // The sink's count grows across iterations, so the goal is relative: at 20000 received, this
    // iteration waits for 30000.
    const int64_t target = sink->total_samples() + state.range(0);
    for (const auto& s : batch) queue.Put(s);
    while (sink->total_samples() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Wall time is used because this thread mostly sleeps while others do the sending; its CPU time
// would hide that work.
BENCHMARK(BM_SendPathToSink)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent

BENCHMARK_MAIN();
