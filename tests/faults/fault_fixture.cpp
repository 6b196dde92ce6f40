/*
 * Lets a fault test start, steer and stop the agent and named sinks, then judge them from outside
 * through /proc, the files they write and the agent's HTTP API. A start helper writes the
 * configuration first, launches the child with its output redirected to files, and for a sink
 * waits on those files until it is ready. Checks read the same files again on each call, so a
 * sink's request log can be examined after the sink has stopped. Paths are built from a child's
 * name, so reusing a name reuses its files.
 */
#include "faults/fault_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace agent::testing_support {
namespace {

// Stat() appends this to the short name and looks up the whole key, so it must equal the agent's
// key text exactly.
constexpr const char* kStatSuffix = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

}  // namespace

bool Alive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which is in parentheses and may contain some
  // itself: in "12 (a) b) S 1" the last ')' is the one before " S". A vanished process leaves no
  // text to search and counts as dead.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::vector<pid_t> ProcessesWith(const std::string& marker) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string args = ReadFile(entry.path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes; as spaces they let a marker span several
    // arguments, such as "-c /tmp/x".
    std::replace(args.begin(), args.end(), '\0', ' ');
    const pid_t pid = std::atoi(name.c_str());
    // The test's own process is left out because its arguments may hold the marker too, and
    // KillProcessesWith would then end the test.
    if (pid != ::getpid() && args.find(marker) != std::string::npos && Alive(pid)) pids.push_back(pid);
  }
  return pids;
}

void KillProcessesWith(const std::string& marker) {
  for (pid_t pid : ProcessesWith(marker)) ::kill(pid, SIGKILL);
}

int64_t StatusKib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // Matching the field with its colon at the line start keeps "VmRSS" from matching longer names.
  // For "VmRSS:   25600 kB", atoll skips the blanks and stops at the unit, giving 25600.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  return -1;
}

std::vector<nlohmann::json> LoggedRequests(const std::string& path, const std::string& method) {
  std::vector<nlohmann::json> requests;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions lets a line the sink is still writing be skipped; a later call
    // reads it whole.
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_discarded() && doc.value("method", "") == method) requests.push_back(std::move(doc));
  }
  return requests;
}

void FaultFixture::TearDown() {
  // The agent goes before the sinks it talks to, and the marker sweep follows for processes that
  // outlive both.
  agent_.reset();
  sinks_.clear();
  for (const auto& marker : markers_) KillProcessesWith(marker);
  AgentFixture::TearDown();
}

std::string FaultFixture::StartNamedSink(const std::string& name, const std::string& listen,
                                         const std::vector<std::string>& services, const nlohmann::json& settings) {
  sinks_.erase(name);
  const std::string out = Path(name + ".out");
  // Output left by an earlier sink of this name would satisfy the wait for a newline below and
  // yield its old address.
  std::filesystem::remove(out);
  std::vector<std::string> args{SINK_BINARY,           "--listen", listen, "--zk", zk_->ConnectString(), "--out",
                                Path(name + ".jsonl"), "--rate",   "0"};
  for (const auto& service : services) args.insert(args.end(), {"--register", service});
  if (!settings.is_null()) {
    WriteSinkSettings(name, settings);
    args.insert(args.end(), {"--config", Path(name + ".json")});
  }
  sinks_[name] = std::make_unique<ChildProcess>(args, out, Path(name + ".err"));
  if (!WaitForFileText(out, "\n")) return "";
  for (const auto& service : services)  // the agent looks the services up in ZooKeeper
    if (!WaitForFileText(Path(name + ".err"), "registered " + service + "/")) return "";
  const std::string line = ReadFile(out);
  const std::string prefix = "listening ";
  return line.substr(prefix.size(), line.find('\n') - prefix.size());
}

void FaultFixture::StopNamedSink(const std::string& name) {
  auto it = sinks_.find(name);
  if (it == sinks_.end()) return;
  it->second->Signal(SIGTERM);
  // Waiting for the exit means the request log no longer grows once this returns.
  it->second->Wait();
  sinks_.erase(it);
}

void FaultFixture::WriteSinkSettings(const std::string& name, const nlohmann::json& settings) {
  const std::string path = Path(name + ".json");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // rename puts it in place.
  std::ofstream(path + ".new") << settings.dump();
  std::filesystem::rename(path + ".new", path);  // a new inode: the sink notices at once
}

void FaultFixture::StartAgentBehind(const std::vector<std::string>& prefix, const nlohmann::json& overrides,
                                    const std::vector<std::string>& env) {
  std::ofstream(Path("cfg.json")) << AgentConfig(overrides).dump(2);
  std::vector<std::string> args(prefix);
  args.insert(args.end(), {AGENT_BINARY, "-c", Path("cfg.json")});
  agent_ = std::make_unique<ChildProcess>(args, Path("agent.out"), Path("agent.err"), env);
}

std::string FaultFixture::MakeHostRoot() {
  const std::filesystem::path root = dir_ / "root";
  std::filesystem::create_directories(root / "var/log");
  // Only these are links; var stays a real directory so the log can be the test's own. A second
  // call in the same test directory throws because the links exist.
  for (const char* dir : {"proc", "sys", "etc", "dev", "run"})
    std::filesystem::create_directory_symlink("/" + std::string(dir), root / dir);
  std::ofstream(root / "var/log/messages") << KernelLine("faults-host", "faults: boot");
  return root.string();
}

void FaultFixture::AppendKernelLine(const std::string& root, const std::string& message) {
  std::ofstream(root + "/var/log/messages", std::ios::app) << KernelLine("faults-host", message);
}

int FaultFixture::StopAgent() {
  // The result is not checked: after 60 s without the message the signal is sent anyway, and the
  // exit status tells the outcome.
  WaitForFileText(Path("agent.out"), "start agent success", std::chrono::seconds(60));
  agent_->Signal(SIGTERM);
  return agent_->Wait();
}

std::string FaultFixture::AgentLogText() const {
  std::string text = ReadFile(Path("agent.out")) + ReadFile(Path("agent.err"));
  std::error_code ec;
  // Files come in no particular order and a missing log directory adds nothing, so use the text
  // for searching, not for the order of events.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "log", ec))
    if (entry.is_regular_file()) text += ReadFile(entry.path());
  return text;
}

nlohmann::json FaultFixture::Stat(int port, const std::string& group, const std::string& name) const {
  const HttpReply reply = HttpCall(port, "GET", "/api/stats");
  const auto doc = nlohmann::json::parse(reply.body, nullptr, false);
  // A failed call, a body that is not JSON and an absent group all give null, so callers can poll
  // while the agent starts.
  if (reply.status != 200 || doc.is_discarded() || !doc.contains(group)) return nullptr;
  return doc[group].value(name + kStatSuffix, nlohmann::json());
}

std::vector<nlohmann::json> FaultFixture::SamplesOf(const std::string& metric, const std::string& tag) const {
  std::vector<nlohmann::json> found;
  for (auto& sample : Samples())
    if (sample.value("Metric", "") == metric && sample.value("Tags", "").find(tag) != std::string::npos)
      found.push_back(std::move(sample));
  return found;
}

}  // namespace agent::testing_support
