/*
 * Tests the relay that passes a caller's metric batch on to the main transfer service and to its
 * gray counterpart. ThirdPartUpload runs first and fills the session id into the batch, and
 * ThirdPartUploadToGray then sends the same batch. Both return a status together with a JSON
 * result for the caller, and each has its own counters. The tests compare those with what
 * FakeTransfer received.
 */
#include "rpc/thirdpart.h"

#include <gtest/gtest.h>

#include "rpc/fake_services.h"
#include "support/log_capture.h"
#include "support/seeded_random.h"

namespace agent::rpc {
namespace {

using testing_support::FakeServer;
using testing_support::FakeTransfer;
using testing_support::LogCapture;

class ThirdPartTest : public testing::Test {
 protected:
  ThirdPartTest() {
    GlobalConfig config;
    config.ip = "10.0.0.9";
    config.transfer.timeout = 5;
    config_.Publish(config);
    // Both names lead to the same fake, so its updates list holds main and gray requests in the
    // order they were made.
    for (const char* name : {"transferns", "transfergray"})
      names_.SetNameBatch(name, {std::string("/") + name}, {{"127.0.0.1", uint32_t(server_.port()), ""}});
  }

  // All samples share the metric name m and differ in value, from 0 to n-1. An empty token is
  // passed to provoke the refusal for a missing one.
  static MetricBatch Batch(int n, std::string token = "caller-tok") {
    MetricBatch batch;
    batch.token = std::move(token);
    for (int i = 0; i < n; ++i) batch.metric_values.push_back({.metric = "m", .value = double(i)});
    return batch;
  }

  ConfigStore config_;
  discovery::NameContainer names_{testing_support::SeededRandom()};
  ThirdPartCounters main_, gray_;
  ThirdPartUploader uploader_{config_, names_, main_, gray_};
  FakeTransfer transfer_;
  FakeServer server_{{&transfer_}};
};

TEST_F(ThirdPartTest, RelaysTheCallersBatchFillingIpAndSessionId) {
  // Not const, because the upload writes the session id into it and the gray call below depends on
  // that.
  MetricBatch batch = Batch(3);
  LogCapture logs;
  const auto main = uploader_.ThirdPartUpload(batch, 0);
  ASSERT_TRUE(main.status.ok()) << main.status;
  EXPECT_EQ(main.result, (nlohmann::json{{"Total", 3}, {"Valid", 3}, {"SessionId", ""}}));
  const auto gray = uploader_.ThirdPartUploadToGray(batch, 0);
  ASSERT_TRUE(gray.status.ok());
  // The gray result spells its key SessionID and carries the id, while the main result has
  // SessionId with an empty value. Callers see these keys, so the difference matters.
  EXPECT_EQ(gray.result["SessionID"], batch.session_id) << "the gray relay sees the filled-in id";
  ASSERT_EQ(transfer_.updates.size(), 2u);
  EXPECT_EQ(transfer_.updates[0].ip(), "10.0.0.9");
  EXPECT_EQ(transfer_.updates[0].token(), "caller-tok");
  EXPECT_EQ(transfer_.updates[0].sessionid(), transfer_.updates[1].sessionid());
  EXPECT_EQ(main_.success_num, 3);
  EXPECT_EQ(gray_.success_num, 3);
  // The caller's token must not show up in the log, although the requests and responses are
  // logged.
  EXPECT_FALSE(logs.Contains("caller-tok"));
  EXPECT_TRUE(logs.Contains("[INFO][grpc][ThirdPartUpdate] request to transfer: " + server_.Address()));
  EXPECT_TRUE(logs.Contains("[INFO][grpc][ThirdPartGaryUpload] response from transfer: " + server_.Address()));
}

TEST_F(ThirdPartTest, RefusalsCarryTheirCodesAndSendNothing) {
  struct Case {
    MetricBatch batch;
    bool drop_names;
    bool ok;
    // Compared as a whole, so an extra or missing key in the result fails the test too.
    nlohmann::json main_result;
    std::string error;
  };
  // An empty batch is answered with an OK status and still has a RetCode, whereas a missing token
  // or a missing endpoint is an error whose text appears both in the status and under Message.
  const Case cases[] = {
      {Batch(0),
       false,
       true,
       {{"Total", 0}, {"Valid", 0}, {"SessionId", ""}, {"Message", "empty point"}, {"RetCode", 110104}},
       ""},
      {Batch(2, ""),
       false,
       false,
       {{"Total", 2},
        {"Valid", 0},
        {"SessionId", ""},
        {"Message", "Third part request token is empty"},
        {"RetCode", 110107}},
       "Third part request token is empty"},
      {Batch(2),
       true,
       false,
       {{"Total", 2},
        {"Valid", 0},
        {"SessionId", ""},
        {"Message", "get transfer addr from zk failed"},
        {"RetCode", 110105}},
       "get transfer addr from zk failed"},
  };
  for (const auto& c : cases) {
    discovery::NameContainer none(testing_support::SeededRandom());
    ThirdPartUploader uploader(config_, c.drop_names ? none : names_, main_, gray_);
    // The upload needs a batch it can change, and the case is const.
    MetricBatch batch = c.batch;
    const auto main = uploader.ThirdPartUpload(batch, 0);
    EXPECT_EQ(main.status.ok(), c.ok);
    EXPECT_EQ(main.status.message(), c.error);
    EXPECT_EQ(main.result, c.main_result);
    const auto gray = uploader.ThirdPartUploadToGray(batch, 0);
    EXPECT_EQ(gray.status.ok(), c.ok);
    // Return codes belong to the main result; in these cases the gray result has none.
    EXPECT_FALSE(gray.result.contains("RetCode"));
  }
  // Checked after three cases with two uploads each: none of the six may have reached the server.
  EXPECT_EQ(transfer_.UpdateCount(), 0u);
  discovery::NameContainer none(testing_support::SeededRandom());
  MetricBatch batch = Batch(1);
  // The gray path has its own text for a failed look-up. The spelling UpdateGary is part of the
  // message and is matched literally.
  EXPECT_EQ(ThirdPartUploader(config_, none, main_, gray_).ThirdPartUploadToGray(batch, 0).status.message(),
            "get UpdateGary addr from zk failed");
}

TEST_F(ThirdPartTest, InvalidCountJudgesTheReply) {
  transfer_.invalid = 2;
  MetricBatch batch = Batch(5);
  auto main = uploader_.ThirdPartUpload(batch, 0);
  EXPECT_TRUE(main.status.ok());
  // Valid is what remains of the total: 5 sent and 2 invalid leave 3. A partly rejected batch
  // still counts as a success.
  EXPECT_EQ(main.result["Valid"], 3);
  EXPECT_EQ(main.result["Invalid"], 2);
  EXPECT_EQ(main.result["Message"], "points total:5,invalid num:2");
  EXPECT_EQ(main_.invalid_points, 2);

  transfer_.invalid = -1;  // all of them
  main = uploader_.ThirdPartUpload(batch, 0);
  // With 5 of 5 rejected the same text moves into the status as an error, and RetCode 110109 is
  // set.
  EXPECT_EQ(main.status.message(), "points total:5,invalid num:5");
  EXPECT_EQ(main.result["RetCode"], 110109);
  EXPECT_EQ(main.result["Invalid"], 5);
  const auto gray = uploader_.ThirdPartUploadToGray(batch, 0);
  EXPECT_EQ(gray.status.message(), "points total:5,invalid num:5");
  EXPECT_EQ(gray_.invalid_points, 5);
}

TEST_F(ThirdPartTest, FailedCallReportsTheErrorText) {
  transfer_.status = grpc::Status(grpc::StatusCode::INTERNAL, "boom");
  MetricBatch batch = Batch(1);
  const auto main = uploader_.ThirdPartUpload(batch, 0);
  EXPECT_EQ(main.status.message(), "rpc error: code = Internal desc = boom");
  EXPECT_EQ(main.result["Message"], "rpc error: code = Internal desc = boom");
  // A failed call has a code of its own, apart from 110109 for a reply that rejects all samples.
  EXPECT_EQ(main.result["RetCode"], 110108);
}

}  // namespace
}  // namespace agent::rpc
