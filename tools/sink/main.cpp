// agent-sink: serves the agent's transfer and heartbeat services until SIGINT or SIGTERM.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <zookeeper/zookeeper.h>

#include "sink/script_http.h"
#include "sink/sink.h"

namespace {

using agent::sink::LineWriter;

// Signals are taken by sigwait on the main thread; every thread started later inherits the mask.
sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a reader that went away must not end the sink
  return stop_signals;
}

// Request lines wait for `listening` so that "listening host:port" stays the first line of standard output.
LineWriter AfterListening(LineWriter write, std::shared_future<void> listening) {
  return [write = std::move(write), listening](std::string_view line) {
    listening.wait();
    write(line);
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto scripts = agent::sink::TakeScriptArgs(args);
  auto options = scripts.ok() ? agent::sink::ParseSinkArgs(args) : scripts.status();
  if (!options.ok()) {
    std::fprintf(stderr, "agent-sink: %s\n%s%s", std::string(options.status().message()).c_str(),
                 agent::sink::kSinkUsage, agent::sink::kScriptHttpUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(agent::sink::kSinkUsage, stdout);
    std::fputs(agent::sink::kScriptHttpUsage, stdout);
    return 0;
  }
  const sigset_t stop_signals = BlockStopSignals();
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);

  std::FILE* out = options->out == "-" ? stdout : std::fopen(options->out.c_str(), "a");
  if (out == nullptr) {
    std::fprintf(stderr, "agent-sink: open %s: %s\n", options->out.c_str(), std::strerror(errno));
    return 1;
  }
  std::promise<void> listening;
  const LineWriter diagnostics = agent::sink::FileLineWriter(stderr);
  auto sink = agent::sink::Sink::Start(
      *options, AfterListening(agent::sink::FileLineWriter(out), listening.get_future().share()), diagnostics);
  if (!sink.ok()) {
    diagnostics(std::string(sink.status().message()));
    return 1;
  }
  std::printf("listening %s\n", (*sink)->address().c_str());
  std::fflush(stdout);
  listening.set_value();
  absl::StatusOr<std::unique_ptr<agent::sink::ScriptHttp>> script_http;
  if (!scripts->dir.empty()) {
    script_http = agent::sink::ScriptHttp::Start(*scripts);
    diagnostics(script_http.ok() ? "scripts " + (*script_http)->address()
                                 : std::string(script_http.status().message()));
    if (!script_http.ok()) return 1;
  }

  int signo = 0;
  sigwait(&stop_signals, &signo);
  diagnostics(std::string("stopping on ") + strsignal(signo));
  (*sink)->Stop();
  return 0;
}
