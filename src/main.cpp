// The agent's entry point: the start-up steps in their order, then a wait for a stop signal.
#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AGENT_HAS_ASAN 1
#endif
#endif
#ifndef AGENT_HAS_ASAN
#define AGENT_HAS_ASAN 0
#endif
#if defined(__SANITIZE_ADDRESS__) || AGENT_HAS_ASAN
#include <sanitizer/lsan_interface.h>
#endif
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/agent.h"
#include "app/start_up.h"
#include "cgroup/cgroup.h"
#include "command/command_runner.h"
#include "common/code_pages.h"
#include "common/fmt_absl.h"
#include "core/command_line.h"
#include "core/config.h"
#include "core/crash.h"
#include "core/signals.h"
#include "core/upload_client.h"
#include "host/kernel_version.h"
#include "log/log.h"
#include "rpc/grpc_log.h"
#include "rpc/grpc_runtime.h"

namespace agent {
namespace {

CommandLine ParseCommandLineOrExit(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "agent";
  const std::string default_config = DefaultConfigPath(program);
  const auto parsed =
      ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), program, default_config);
  if (parsed.exit_status >= 0) {
    std::fputs(parsed.message.c_str(), stderr);
    std::exit(parsed.exit_status);
  }
  return parsed.options;
}

void LoadConfigOrExit(const std::string& path, bool announce) {
  if (auto status = Config().Load(path, announce); !status.ok()) AGENT_FATAL(status.message());
}

// The logger must write files named "agent..."; anything else holds start-up here.
void StartLogger() {
  const log::Options options = LoggerOptions(Config().Get()->log);
  log::InitLogger(options, RealClock());
  while (log::Prefix() != "agent") {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    log::Info("[main] logger init from config failed, retry ...");
    std::cout << "[main] logger init from config failed, retry ..." << std::endl;
    log::InitLogger(options, RealClock());
  }
  log::Info("[main] logger init succeed");
}

void AnnounceStarted() {
  const char* http_proxy = std::getenv("http_proxy");
  const char* https_proxy = std::getenv("https_proxy");
  std::cout << WithoutCredentials(http_proxy ? http_proxy : "") << "\n"
            << WithoutCredentials(https_proxy ? https_proxy : "") << "\n";
  std::cout << "[main] start agent success" << std::endl;
  log::Info("[main] start agent success");
}

void RedirectStderrToCrashFileOrGoOn() {
  if (auto status = RedirectStderrToCrashFile(Config().Get()->log.logdir); !status.ok()) {
    log::Infof("[main] open fatal path err: {} \n", status.message());
    std::cout << "[main] open fatal path err: " << status.message() << " " << std::endl;
  }
}

// _Exit skips the exit-time leak check of an AddressSanitizer build; the soak
// test relies on it, so it runs here (a leak ends the process with its report).
void CheckLeaksInSanitizedBuilds() {
#if defined(__SANITIZE_ADDRESS__) || AGENT_HAS_ASAN
  __lsan_do_leak_check();
#endif
}

// Samples not yet delivered are kept in the resend store, so a restart loses none.
constexpr std::chrono::seconds kStoreOnStopLimit{2};

// By then the first rows, plugin fetch and runs and heartbeat reports (about 60 s after the
// start) have run too: what they ran only once goes with start-up's pages.
constexpr std::chrono::seconds kStartUpPagesKeptFor{90};

void ReleaseStartUpPages() {
  const ReleasedPages released = ReleaseOwnFilePages();
  log::Infof("[main] start-up pages released from {} read-only file mappings ({} KiB mapped)", released.mappings,
             released.bytes / 1024);
}

// Reloads the configuration (as "/api/reload" does) on SIGHUP, until a stop signal.
[[noreturn]] void WaitForStopAndExit(Agent& agent) {
  const std::string signal = SignalDescription(WaitForStopSignal(
      [&] { (void)ReloadConfigAndLogger(Config(), agent.clock); }, {kStartUpPagesKeptFor, ReleaseStartUpPages}));
  AGENT_STDERRF("[main] stop begin.Signal: {}\n", signal);
  log::Infof("[main] stop agent.Signal: {}\n", signal);
  agent.StoreUndelivered(kStoreOnStopLimit);
  agent.commands.KillForGood();  // no plugin or pipeline outlives the agent
  AGENT_STDERR("[main] stopping agent ok");
  log::Global().Flush();
  std::fflush(stdout);
  CheckLeaksInSanitizedBuilds();
  std::_Exit(0);
}

// Left alone, glibc gives threads that allocate arenas of their own (up to eight
// per core), each keeping memory that was freed; the agent's threads mostly
// sleep, and two arenas keep its resident memory down at no measurable CPU cost.
// glibc also raises its mmap and trim thresholds after the first large block is
// freed (up to 32 and 64 MiB), and never trims the top of a second arena when asked
// to: after one burst of large pushes tens of MiB would stay resident for good.
// Fixed thresholds keep large blocks in their own mappings and trim both arenas.
void TuneMalloc() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  using namespace agent;
  MarkProcessStart();
  TuneMalloc();
  rpc::TuneGrpcRuntime();
  rpc::ForwardGrpcLogs();
  InstallCrashReporter();
  IgnoreBrokenPipes();
  CatchReloadSignal();

  const CommandLine options = ParseCommandLineOrExit(argc, argv);
  if (options.show_version) {
    std::cout << kVersion << std::endl;
    return 0;
  }
  if (options.test_config) return TestConfigFile(options.config_path, std::cout);
  if (options.upload) {
    LoadConfigOrExit(options.config_path, /*announce=*/false);
    return RunUploadClient(options.data, Config().Get()->http.listen_port, std::cout);
  }

  LoadConfigOrExit(options.config_path, /*announce=*/true);
  StartLogger();
  ReportConfigProblems(options.config_path);
  // The kernel release is read once, here; the disk collectors take it from the agent.
  auto& agent = *new Agent(Config(), RealClock(), ProcessRandom(), HostPaths::FromEnvironment(),
                           host::UnameRelease().value_or(""));  // lives until the process ends
  cgroup::CGroupLimiter limiter(Config(), agent.paths, ::getpid(), cgroup::SetProcessPriority, agent.clock);
  for (const StartUpStep& step : StartUpSteps(agent, limiter)) {
    log::Infof("[main] start-up step: {}", step.name);
    step.run();
  }
  AnnounceStarted();
  RedirectStderrToCrashFileOrGoOn();
  WaitForStopAndExit(agent);
}
