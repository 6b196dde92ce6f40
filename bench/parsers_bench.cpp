// The parsers of outside input, one parse per iteration, with their allocations:
// the push bodies of /api/update and /api/upload (10 and 10000 samples, one pass
// and through a parsed tree) and resend lines, the
// configuration file, the heartbeat service's replies, system-log lines against a
// rule list, plugin output, the text parsers of /proc and /sys files, and the
// output of ss, top and ps. The file readers of /proc and /sys (which read and
// parse in one call) are in collectors_bench.
//   cmake --build build --target parsers_bench && build/bench/parsers_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "collectors/host_counters.h"
#include "collectors/processes.h"
#include "common/file.h"
#include "common/json.h"
#include "core/config.h"
#include "host/cpu_share.h"
#include "host/loadavg.h"
#include "host/meminfo.h"
#include "host/netdev.h"
#include "host/proc_net_sockets.h"
#include "host/proc_stat.h"
#include "host/ps_columns.h"
#include "http/push.h"
#include "klog/line_parser.h"
#include "klog/rules.h"
#include "log/log.h"
#include "metric/sample_json.h"
#include "plugins/plugin_runner.h"
#include "plugins/plugin_sync.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace collectors;

// Times parsing functions by wrapping each in a small callable and registering it with Google
// Benchmark. The Register functions prepare their inputs once, as generated text, serialized
// messages, file contents or paths, and hand them by value to Add or AddDecoder. Those two store a
// closure that sets up an allocation counter and runs the callable once per iteration; AddDecoder
// also reports throughput. Nothing is measured during registration: main sets up the logger, reads
// the flags, calls the Register functions and only then runs what they registered.
const fs::path kRepo = fs::path(__FILE__).parent_path().parent_path();

// The path starts from kRepo, two levels above this source as the compiler saw it, so the source
// tree must still be there at run time. A fixture that cannot be read gives an empty text, and the
// benchmark then times the parser on "".
std::string Fixture(const std::string& relative) {
  return ToString((kRepo / "tests/fixtures" / relative).string()).value_or("");
}

// Registers `parse` (returning anything) as one benchmark.
template <class Parse>
void Add(const std::string& name, Parse parse) {
  // The closure runs long after the registering function has returned, so `parse` is copied in and
  // must own its data; a reference to a caller's local would dangle. The closure is not mutable,
  // so `parse` must also be callable as const.
  benchmark::RegisterBenchmark(name.c_str(), [parse](benchmark::State& state) {
    bench::AllocCounter allocs(state);
    for (auto _ : state) {
      // The result lives for one iteration, so destroying whatever `parse` returns is part of the
      // measured time. Callers that return a size or a bool destroy the decoded object inside
      // `parse` instead.
      auto result = parse();
      benchmark::DoNotOptimize(result);
    }
  });
}

// SampleJson(3, false) gives the tag instance=3 and the number 13.5; with text_value the value is
// the quoted string "ok" and only the tag depends on i.
std::string SampleJson(int i, bool text_value) {
  const std::string value = text_value ? "\"ok\"" : std::to_string(10 + i) + ".5";
  return R"({"metric":"app.requests.latency","endpoint":"10.1.2.3","tags":"service=web,instance=)" + std::to_string(i) +
         R"(","value":)" + value + R"(,"timestamp":1700000000,"metricType":"gauge","frequency":60})";
}

std::string JsonArray(int n, bool text_value) {
  std::string body = "[";
  // The comma goes before each element but the first, so n = 2 gives "[{...},{...}]" and n = 0
  // gives "[]".
  for (int i = 0; i < n; ++i) body += (i ? "," : "") + SampleJson(i, text_value);
  return body + "]";
}

// Registers `decode` of `text` as one benchmark that reports bytes per second.
template <class Decode>
void AddDecoder(const std::string& name, std::string text, Decode decode) {
  // The text is moved into the closure, so a 10000-sample body is not copied again here, and
  // `decode` gets it by const reference in each iteration.
  benchmark::RegisterBenchmark(name.c_str(), [text = std::move(text), decode](benchmark::State& state) {
    bench::AllocCounter allocs(state);
    for (auto _ : state) {
      auto result = decode(text);
      benchmark::DoNotOptimize(result);
    }
    // Total bytes are iterations times the input's length: 1000 iterations over a 2000-byte body
    // count as 2000000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  });
}

std::string UploadBody(int n) {
  return R"({"SessionId":"5f0c8a9e-1d2b-4c3d-9e8f-0a1b2c3d4e5f","Ip":"10.1.2.3","Token":"tok1234567","MetricValues":)" +
         JsonArray(n, false) + "}";
}

// The push bodies and resend lines, one pass against a parsed tree, small and large.
void RegisterPushBodies() {
  // The one-pass and tree variants of a pair get identical text, so their results can be compared
  // directly. Keep both inputs the same when changing one.
  for (int n : {10, 10000}) {
    const std::string count = " (" + std::to_string(n) + " samples)";
    AddDecoder("/api/update body" + count + " one pass", JsonArray(n, false),
               [](const std::string& body) { return http::DecodeUpdateBody(body).numeric.size(); });
    AddDecoder("/api/update body" + count + " tree", JsonArray(n, false),
               [](const std::string& body) { return http::DecodeUpdateBodyTree(body).numeric.size(); });
    // With text_value set, each sample carries "ok", so the count is taken from the body's `text`
    // list instead of `numeric`.
    AddDecoder("/api/update body" + count + " text, one pass", JsonArray(n, true),
               [](const std::string& body) { return http::DecodeUpdateBody(body).text.size(); });
    AddDecoder("/api/update body" + count + " text, tree", JsonArray(n, true),
               [](const std::string& body) { return http::DecodeUpdateBodyTree(body).text.size(); });
    AddDecoder("/api/upload body" + count + " one pass", UploadBody(n), [](const std::string& body) {
      // A new batch per iteration keeps one parse from reusing memory that the previous one
      // obtained.
      MetricBatch batch;
      return DecodeBatchFirstValue(body, &batch).ok();
    });
    AddDecoder("/api/upload body" + count + " tree", UploadBody(n),
               [](const std::string& body) { return http::DecodeTransferRequestTree(body).ok(); });
  }
  AddDecoder("resend line one pass", SampleJson(1, false), [](const std::string& line) {
    MetricValue sample;
    return DecodeSampleText(line, &sample).ok();
  });
  AddDecoder("resend line tree", SampleJson(1, false), [](const std::string& line) {
    MetricValue sample;
    return json::DecodeText(line, &sample).ok();
  });
  // The checks that follow the decoding of a body.
  Add("CheckSample x10", [samples = http::DecodeUpdateBody(JsonArray(10, false)).numeric] {
    size_t rejected = 0;
    for (const auto& s : samples) rejected += http::CheckSample(s, http::SampleRules::kFull).has_value();
    return rejected;
  });
}

void RegisterConfigAndReplies() {
  // Only the path is captured, so loading the file is part of each iteration, unlike the
  // benchmarks that capture a text.
  Add("ReadConfigFile(cfg.example.json)",
      [path = (kRepo / "etc/cfg.example.json").string()] { return ReadConfigFile(path).ok(); });

  kestrel3::MonitorItemsResponse items;
  for (int i = 0; i < 10; ++i) {
    auto* item = items.add_monitoritems();
    item->set_id(i);
    item->set_frequency(60);
    item->set_scriptname("check_" + std::to_string(i) + ".sh");
    item->set_scriptmd5("d41d8cd98f00b204e9800998ecf8427e");
    item->set_metricname("app.check." + std::to_string(i));
    item->set_reporttype(1);
    item->set_scripttimeout(10);
    item->set_downloaddomainname("plugins.example.com");
  }
  for (const char* name : {"nginx", "sshd", "crond"}) {
    auto* process = items.add_monitorprocesses();
    process->set_processname(name);
    process->set_processtype(1);
  }
  items.add_monitorports(22);
  items.add_monitorports(8080);
  // The message is serialized once, in the capture; an iteration parses those bytes and converts
  // the ten items with FromWire.
  Add("MonitorItems reply (10 plugins, 3 processes, 2 ports)", [wire = items.SerializeAsString()] {
    kestrel3::MonitorItemsResponse reply;
    // Both returns must have the same type for the lambda's return type to be deduced. A plain 0
    // would be an int beside decoded.size() and would not compile.
    if (!reply.ParseFromString(wire)) return size_t{0};
    std::vector<plugins::MonitorItem> decoded;
    for (const auto& item : reply.monitoritems()) decoded.push_back(plugins::FromWire(item));
    return decoded.size();
  });

  kestrel3::KernelLogConfResponse rules;
  for (int i = 0; i < 10; ++i) {
    auto* rule = rules.add_klogconfs();
    rule->set_id(i);
    const std::string n = std::to_string(i);
    // Odd i gives the I/O pattern and even i the memory one, five of each, and the number at the
    // end makes all ten patterns different.
    rule->set_name(i % 2 ? "I/O error.*sector " + n : "Out of memory: Kill.*process " + n);
    rule->set_shortname("rule" + std::to_string(i));
  }
  Add("KernelLogConf reply (10 rules, compiled)", [wire = rules.SerializeAsString()] {
    kestrel3::KernelLogConfResponse reply;
    if (!reply.ParseFromString(wire)) return 0;
    // The cache is made anew in each iteration, so no rules from an earlier update are present
    // when the reply is applied.
    klog::KlogConfCache cache;
    return cache.UpdateKlogConfCache(reply);
  });
}

void RegisterKernelLog() {
  std::vector<klog::KlogConf> confs;
  for (int i = 0; i < 10; ++i)
    confs.push_back(
        {.id = i, .name = "EXT4-fs error.*inode #" + std::to_string(i), .content = "", .short_name = "ext4"});
  // This rule is appended after the ten EXT4 ones. Its text occurs in the "last rule" line below,
  // while none of the EXT4 patterns do; the order is what makes that label true.
  confs.push_back({.id = 10, .name = "Out of memory: Kill", .content = "", .short_name = "oom"});
  // The three benchmarks copy the shared pointer, not the rules, so they use one list, and const
  // keeps them from changing it for each other.
  auto list = std::make_shared<const klog::RuleList>(std::move(confs));
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"no match", "Mar  7 04:05:06 host1 kernel: [12345.678901] e1000e: eth0 NIC Link is Up 1000 Mbps Full Duplex"},
      {"last rule", "Mar  7 04:05:06 host1 kernel: [12345.678901] Out of memory: Kill process 4242 (java)"},
      {"not kernel", "Mar  7 04:05:06 host1 sshd[999]: Accepted publickey for root from 10.0.0.1 port 2222"},
  };
  for (const auto& [label, line] : lines)
    Add("system-log line vs 11 rules (" + label + ")", [list, line] {
      // When no message comes back, the rule list is not consulted, and the time is that of the
      // line analysis alone.
      auto message = klog::AnalysisKlogString(line, 2026);
      return message ? list->FirstMatch(*message) : std::nullopt;
    });
}

void RegisterPluginOutput() {
  // Record 2 reads "queue=q2" with the value 6. The std::string around the comma is needed because
  // two plain character pointers cannot be added.
  std::string numbers = "[";
  for (int i = 0; i < 10; ++i)
    numbers += std::string(i ? "," : "") + R"({"Metric":"app.queue.depth","Tags":"queue=q)" + std::to_string(i) +
               R"(","Value":)" + std::to_string(i * 3) + "}";
  numbers += "]";
  Add("plugin output (10 numeric records)", [numbers] {
    int64_t decoded = 0;
    return plugins::DecodeNumericOutput(numbers, &decoded).ok();
  });
  std::string texts = "[";
  for (int i = 0; i < 10; ++i)
    texts += std::string(i ? "," : "") + R"({"Metric":"app.state","Tags":"unit=u)" + std::to_string(i) +
             R"(","Value":"running"})";
  texts += "]";
  Add("plugin output (10 text records)", [texts] { return plugins::DecodeTextOutput(texts).ok(); });
}

void RegisterKernelFiles() {
  // The fixture gives the same input on every machine, while the variants marked "host" depend on
  // the machine they run on, such as its number of CPUs. The text is read at registration, so file
  // access is not timed.
  Add("ParseProcStat(fixture)", [t = Fixture("cpu/stat_10col/proc/stat")] { return host::ParseProcStat(t); });
  Add("ParseProcStat(host)", [t = ToString("/proc/stat").value_or("")] { return host::ParseProcStat(t); });
  // The one-second loop's form: parsed into the reading that drops out of the history.
  Add("ParseProcStatInto(host, reused)", [t = ToString("/proc/stat").value_or("")] {
    // Being static, the reading survives between iterations, so storage it already holds can be
    // used again. Returning the count avoids copying the whole reading into the result.
    static host::ProcStat reused;
    host::ParseProcStatInto(t, reused);
    return reused.cpus.size();
  });
  Add("ParseMemInfo(host)", [t = ToString("/proc/meminfo").value_or("")] { return host::ParseMemInfo(t); });
  Add("ParseLoadAvg(host)", [t = ToString("/proc/loadavg").value_or("")] { return host::ParseLoadAvg(t); });
  Add("ParseLinkSpeed", [] { return host::ParseLinkSpeed("10000\n"); });
  Add("HardNofileFields(limits.conf)",
      [p = (kRepo / "tests/fixtures/host_counters/limits_hard.conf").string()] { return HardNofileFields(p).ok(); });
}

void RegisterCommandOutput() {
  std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (int i = 0; i < 1000; ++i)
    tcp += "  " + std::to_string(i) + ": 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000 0 0 " +
           std::to_string(100000 + i) + " 1 0000000000000000 20 4 30 10 -1\n";
  Add("ParseSocketTable(/proc/net/tcp, 1000 rows)", [tcp] { return host::ParseSocketTable(tcp).size(); });
  // The busy-process window reads every /proc/<pid>/stat twice; ps's COMMAND is built from cmdline.
  const std::string stat =
      "4242 (worker (x)) S 1 4242 4242 0 -1 4194560 1234 0 0 0 5678 910 0 0 20 0 4 0 123456 987654321 2345 "
      "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  Add("ParseTaskStat(/proc/<pid>/stat)", [stat] { return host::ParseTaskStat(4242, stat).has_value(); });
  // The explicit length is required: without it the string would end at the first NUL and hold
  // only "/usr/sbin/nginx".
  const std::string cmdline = std::string("/usr/sbin/nginx\0-g\0daemon off;\0", 32);
  Add("PsCommand(cmdline, 3 arguments)",
      [cmdline] { return host::PsCommand(cmdline, "nginx", 'S', host::PsCharset::kUtf8, 80).size(); });
  std::vector<host::PsRow> rows;
  // i % 50 is zero for 0, 50, 100, 150, 200 and 250, so six rows have the nginx title, with pids
  // 1000 to 1250, among 294 worker rows.
  for (int i = 0; i < 300; ++i)
    rows.push_back({.pid = 1000 + i,
                    .user = "root",
                    .command = i % 50 ? "/usr/sbin/worker --id " + std::to_string(i) : "nginx: worker process"});
  Add("PidsNamedBy(300 processes)", [rows] { return PidsNamedBy(rows, "nginx"); });
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  // The logger is set up before any parser can run, since the code being measured may log.
  agent::log::InitLogger({.dir = "/tmp/agent_bench_log", .prefix = "parsers_bench", .level = "FATAL"},
                         agent::RealClock());
  // Initialize removes the flags it knows from argv, so whatever remains is unknown and ends the
  // program before any input is built.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  agent::RegisterPushBodies();
  agent::RegisterConfigAndReplies();
  agent::RegisterKernelLog();
  agent::RegisterPluginOutput();
  agent::RegisterKernelFiles();
  agent::RegisterCommandOutput();
  // Only benchmarks registered by now are run, so a new Register function must be called above
  // this line.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
