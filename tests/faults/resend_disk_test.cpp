// The resend store's directory fails under the agent while the transfer service
// is away: the failure is logged, the agent runs on, and once the service is
// back samples flow from memory again.
//
// Tests run as root, which ignores file modes, so "unwritable" is a data
// directory below a regular file (every create fails with "not a directory"),
// and "full" is a 16 KiB tmpfs mounted in a private mount namespace that only
// the agent child lives in (the host's mount table is never touched and the
// mount goes away with the agent), filled up when the service goes away.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faults/fault_fixture.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing_support::FaultFixture;
using testing_support::ReadFile;

constexpr const char* kWatched = "sys.host.loadavg1min";

struct DiskFault {
  const char* name;
  const char* logged;  // the error text of the failed writes
  bool full;           // a tiny tmpfs; else a path below a regular file
};
void PrintTo(const DiskFault& fault, std::ostream* out) { *out << fault.name; }

class ResendDiskTest : public FaultFixture, public testing::WithParamInterface<DiskFault> {
 protected:
  std::set<int64_t> Delivered() const {
    std::set<int64_t> seconds;
    for (const auto& sample : SamplesOf(kWatched)) seconds.insert(sample.value("Timestamp", int64_t{0}));
    return seconds;
  }
  static int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // The agent behind a private mount namespace with `dir` a tmpfs of its own.
  static std::vector<std::string> TinyFileSystemAt(const std::string& dir) {
    return {"/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount -t tmpfs -o size=16k faults '" + dir + "' && exec \"$@\"",
            "sh"};
  }
  // Fills the agent's tmpfs at `dir` with a data file of samples waiting to be
  // resent, named by the current second, seen through the agent's own root.
  void FillUp(const std::string& dir) const {
    const std::string path = "/proc/" + std::to_string(agent_->pid()) + "/root" + dir + "/" + std::to_string(UnixNow());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    const std::string line = R"({"Metric":"faults.filler","Endpoint":"x","Value":1,"Timestamp":1})"
                             "\n";
    for (int i = 0; i < 100000 && ::write(fd, line.data(), line.size()) > 0; ++i) {
    }
    ::close(fd);
  }
};

TEST_P(ResendDiskTest, FailureIsLoggedAndDeliveryGoesOnOnceTransferReturns) {
  const DiskFault& fault = GetParam();
  std::string datadir = Path("resend");
  std::vector<std::string> prefix;
  if (fault.full) {
    std::filesystem::create_directories(datadir);
    prefix = TinyFileSystemAt(datadir);
  } else {
    std::ofstream(Path("blocker")) << "a file, not a directory\n";
    datadir = Path("blocker/resend");
  }
  const std::string address = StartSink("127.0.0.1:0");
  ASSERT_FALSE(address.empty()) << ReadFile(Path("sink.err"));
  StartAgentBehind(prefix, {{"resend", {{"datadir", datadir}, {"splittime", 2}}}});
  ASSERT_TRUE(WaitFor([&] { return Delivered().size() >= 3; }, 60s)) << ReadFile(Path("agent.err"));
  const int64_t first = *Delivered().begin();

  sink_->Signal(SIGTERM);
  ASSERT_EQ(sink_->Wait(), 0);
  if (fault.full) FillUp(datadir);
  EXPECT_TRUE(WaitFor([&] { return AgentLogHas(fault.logged); }, 90s)) << AgentLogText();
  // The agent goes on: its collectors keep logging after the failure.
  const size_t logged = AgentLogText().size();
  EXPECT_TRUE(WaitFor([&] { return AgentLogText().size() > logged; }, 30s));
  ASSERT_TRUE(testing_support::Alive(agent_->pid())) << ReadFile(Path("agent.err"));

  ASSERT_EQ(StartSink(address), address);
  const int64_t back = UnixNow();
  EXPECT_TRUE(WaitFor([&] { return *Delivered().rbegin() > back; }, 60s)) << "samples flow again from memory";
  EXPECT_TRUE(testing_support::Alive(agent_->pid()));

  const auto delivered = Delivered();
  int64_t lost = 0;
  for (int64_t s = first; s < back; ++s) lost += delivered.contains(s) ? 0 : 1;
  std::cout << "[faults] resend " << fault.name << ": " << lost << " of " << back - first << " seconds of " << kWatched
            << " missing right after the return\n";

  EXPECT_EQ(StopAgent(), 0);
}

INSTANTIATE_TEST_SUITE_P(Directory, ResendDiskTest,
                         testing::Values(DiskFault{"full", "no space left on device", true},
                                         DiskFault{"unwritable", "not a directory", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace agent
