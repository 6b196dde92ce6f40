// The agent-sink program: the first line of output, the request log, the exit on
// SIGTERM, the script server of --scripts.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "e2e/process.h"
#include "proto/kestrel3.grpc.pb.h"
#include "support/http_client.h"

namespace agent::sink {
namespace {

using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::WaitForFileText;

// A test launches the program through StartSink, calls it over the network and reads what it
// wrote. The child's output goes to files in a directory of the test's own, and the tests poll
// those files because another process fills them at its own pace.
class SinkBinaryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The directory carries the test's name, so two tests of this fixture can run at the same time
    // without sharing files. Clearing it first keeps output left by an aborted run from satisfying
    // a wait for text.
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("sink_bin_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Starts the program and reads the address from its first line of output.
  std::string StartSink(std::vector<std::string> extra) {
    // Port 0 lets the system choose a free port, so the address is known only once the program has
    // printed it.
    std::vector<std::string> args = {SINK_BINARY, "--listen", "127.0.0.1:0", "--rate", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = std::make_unique<ChildProcess>(args, Path("stdout"), Path("stderr"));
    // The newline shows that the first line is complete; reading before it could give a port with
    // digits missing.
    if (!WaitForFileText(Path("stdout"), "\n")) return "";
    const std::string out = ReadFile(Path("stdout"));
    const std::string first_line = out.substr(0, out.find('\n'));
    if (first_line.rfind("listening 127.0.0.1:", 0) != 0) return "";
    return first_line.substr(std::string("listening ").size());
  }

  std::unique_ptr<ChildProcess> child_;
  std::filesystem::path dir_;
};

TEST_F(SinkBinaryTest, ServesLogsToTheOutFileAndExitsCleanlyOnSigterm) {
  const std::string address = StartSink({"--out", Path("requests.jsonl")});
  ASSERT_FALSE(address.empty()) << ReadFile(Path("stdout")) << ReadFile(Path("stderr"));

  auto stub = kestrel3::Transfer::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  kestrel3::TransferRequest request;
  request.set_token("tok1234567");
  request.add_metricvalues()->set_metric("sys.host.cpu.usage");
  grpc::ClientContext context;
  // A gRPC call has no deadline unless one is set, so a program that accepts the connection but
  // does not answer would hang the test here.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  kestrel3::TransferResponse reply;
  ASSERT_TRUE(stub->Update(&context, request, &reply).ok());
  EXPECT_EQ(reply.total(), 1);

  // Waiting for the logged line comes before the token search: that search would also succeed on a
  // log still empty.
  ASSERT_TRUE(WaitForFileText(Path("requests.jsonl"), "\"method\":\"/kestrel3.Transfer/Update\""));
  EXPECT_EQ(ReadFile(Path("requests.jsonl")).find("tok1234567"), std::string::npos);
  child_->Signal(SIGTERM);
  // Status 0 means the program caught the signal and ended by itself; the default action of
  // SIGTERM would have killed it without an exit status.
  EXPECT_EQ(child_->Wait(), 0);
}

TEST_F(SinkBinaryTest, WritesRequestsAfterTheListeningLineByDefault) {
  const std::string address = StartSink({});
  ASSERT_FALSE(address.empty()) << ReadFile(Path("stdout")) << ReadFile(Path("stderr"));

  auto stub = kestrel3::HeartBeater::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  kestrel3::ReportVersionRequest request;
  request.set_version("2.4.8");
  kestrel3::ReportVersionResponse reply;
  ASSERT_TRUE(stub->ReportVersion(&context, request, &reply).ok());

  ASSERT_TRUE(WaitForFileText(Path("stdout"), "\"Version\":\"2.4.8\""));
  const std::string out = ReadFile(Path("stdout"));
  // Without --out the log shares standard output with the listening line. The text after the first
  // newline has to begin with a request record, so nothing else may be printed between the two.
  const std::string second_line = out.substr(out.find('\n') + 1);
  EXPECT_EQ(second_line.rfind("{\"time\":", 0), 0u) << out;
  EXPECT_NE(second_line.find("\"method\":\"/kestrel3.HeartBeater/ReportVersion\""), std::string::npos) << out;
  // The other tests stop the program with SIGTERM; an interrupt has to end it in the same orderly
  // way.
  child_->Signal(SIGINT);
  EXPECT_EQ(child_->Wait(), 0);
}

TEST_F(SinkBinaryTest, ServesTheScriptsOfADirectoryAndSaysWhere) {
  std::filesystem::create_directories(Path("www"));
  // The stream is a temporary, closed at the end of this statement, so the content is on disk
  // before the program starts.
  std::ofstream(Path("www/x.sh.sig")) << "c2lnbmF0dXJl\n";
  ASSERT_FALSE(StartSink({"--scripts", Path("www")}).empty()) << ReadFile(Path("stderr"));
  ASSERT_TRUE(WaitForFileText(Path("stderr"), "scripts 127.0.0.1:"));
  const std::string err = ReadFile(Path("stderr"));
  const size_t line = err.find("scripts 127.0.0.1:");
  // stoi stops at the first character that is not a digit, so whatever follows the port in the
  // error output does no harm.
  const int port = std::stoi(err.substr(line + std::string("scripts 127.0.0.1:").size()));
  const testing_support::HttpReply reply = testing_support::Fetch("127.0.0.1", port, "GET", "/x.sh.sig");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "c2lnbmF0dXJl\n");
  child_->Signal(SIGTERM);
  EXPECT_EQ(child_->Wait(), 0);
}

TEST_F(SinkBinaryTest, RejectsBadArgumentsWithUsage) {
  // Bad arguments have to end the program by themselves, with status 2 and both the reason and the
  // usage text on standard error.
  const auto result = RunProcess({SINK_BINARY, "--rate", "soon"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.err.find("--rate wants a whole number of seconds"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("usage: agent-sink"), std::string::npos);
}

}  // namespace
}  // namespace agent::sink
