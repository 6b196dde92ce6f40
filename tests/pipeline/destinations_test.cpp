/*
 * Checks how samples are routed between the main and the gray service. A fake sender records the
 * direct sends, while uploads go through two lambdas that note their service and fail on demand.
 * The configuration decides at the time of a call whether gray takes part, so tests switch it on
 * and off on one Destinations object. The last test covers the list of resend directories derived
 * from the same settings.
 */
#include "pipeline/destinations.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_sender.h"

namespace agent::pipeline {
namespace {

using testing_support::FakeSender;

class DestinationsTest : public testing::Test {
 protected:
  DestinationsTest() {
    GlobalConfig config;
    config.resend.datadir = "/var/agent/data";
    config.resend.datadirgray = "/var/agent/datagray";
    config_.Publish(config);
  }
  void SetGray(const std::string& gray) {
    config_.Update([&](GlobalConfig& c) { c.transfer.gray = gray; });
  }
  std::vector<Service> InForce() {
    std::vector<Service> services;
    for (const Destination* destination : destinations_.InForce(*config_.Get()))
      services.push_back(destination->service());
    return services;
  }
  // An upload that records its service and fails when told to.
  Destination::Upload Upload(Service service, bool* fail) {
    // The pointer is captured, not the flag's value, so a test can switch the outcome after
    // destinations_ has been built.
    return [this, service, fail](MetricBatch&) {
      uploads_.push_back(service);
      rpc::UploadResult result{.status = *fail ? absl::UnavailableError("down") : absl::OkStatus(), .result = {}};
      // The result is filled in on failure too, which lets a test tell whose answer came back with
      // the error.
      result.result["by"] = service == Service::kGray ? "gray" : "main";
      return result;
    };
  }

  ConfigStore config_;
  FakeSender sender_;
  rpc::TransferCounters counters_;
  bool main_fails_ = false;
  bool gray_fails_ = false;
  std::vector<Service> uploads_;
  Destinations destinations_{
      config_,
      sender_,
      counters_,
      {.main = Upload(Service::kMain, &main_fails_), .gray = Upload(Service::kGray, &gray_fails_)}};
};

TEST_F(DestinationsTest, GrayIsInForceWhileTheConfigurationNamesIt) {
  EXPECT_EQ(InForce(), std::vector<Service>{Service::kMain});
  SetGray("transfergray");
  EXPECT_EQ(InForce(), (std::vector<Service>{Service::kMain, Service::kGray}));
  // Clearing the name takes gray out of force again on the same Destinations object.
  SetGray("");
  EXPECT_EQ(InForce(), std::vector<Service>{Service::kMain});
}

TEST_F(DestinationsTest, EachDestinationHasItsSenderDirectoryAndRetryCounter) {
  const GlobalConfig& config = *config_.Get();
  Destination& main = destinations_.main();
  Destination& gray = destinations_.gray();
  EXPECT_EQ(main.ResendDir(config), "/var/agent/data");
  EXPECT_EQ(gray.ResendDir(config), "/var/agent/datagray");
  EXPECT_EQ(&main.retries, &counters_.retry_num);
  EXPECT_EQ(&gray.retries, &counters_.gray_retry_num);

  ASSERT_TRUE(main.Send({{.metric = "m"}}, 2).ok());
  ASSERT_TRUE(gray.Send({{.metric = "m"}}, 2).ok());
  ASSERT_TRUE(main.SendTexts({{.metric = "t"}}).ok());
  // The refusal comes before the sender is reached: four sends leave three recorded calls.
  EXPECT_FALSE(gray.SendTexts({{.metric = "t"}}).ok()) << "text samples go to the main service only";
  const auto calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(!calls[0].gray && calls[0].attempt == 2);
  EXPECT_TRUE(calls[1].gray);
  EXPECT_TRUE(calls[2].text && !calls[2].gray);
}

TEST_F(DestinationsTest, AResendPathWithGrayAnywhereBelongsToTheGrayService) {
  const struct {
    std::string path;
    Service service;
  } cases[] = {{"/var/agent/data/1700000000", Service::kMain},
               {"/var/agent/datagray/1700000000", Service::kGray},
               {"/srv/grayhound/data/1", Service::kGray},
               {"/var/agent/GRAY/1", Service::kMain}};
  // The match is on lower-case gray anywhere in the path, not on a whole directory name: grayhound
  // counts, GRAY does not.
  for (const auto& c : cases) EXPECT_EQ(destinations_.OfResendPath(c.path).service(), c.service) << c.path;
}

TEST_F(DestinationsTest, APushTriesMainThenGrayOnceAndStopsAtTheFirstFailure) {
  const std::vector<MetricValue> samples = {{.metric = "m"}};
  EXPECT_TRUE(destinations_.SendOnce(samples).ok());
  EXPECT_EQ(sender_.Calls().size(), 1u) << "no gray service configured";

  SetGray("transfergray");
  EXPECT_TRUE(destinations_.SendOnce(samples).ok());
  // One call from the first push plus main and gray from the second make three, so the next main
  // call is number 4.
  ASSERT_EQ(sender_.Calls().size(), 3u);
  EXPECT_TRUE(sender_.Calls()[2].gray);

  sender_.fails = [](int call, bool) { return call == 4; };  // the next main call
  EXPECT_FALSE(destinations_.SendOnce(samples).ok());
  EXPECT_EQ(sender_.Calls().size(), 4u) << "after a failed main call the gray one is not tried";
  EXPECT_EQ(counters_.retry_num.load(), 0) << "pushes are tried once";
}

TEST_F(DestinationsTest, AnUploadNamesTheDestinationThatFailedWithItsResult) {
  // Here tried is the expected order of uploads, failed is empty when no tried upload failed, and
  // result_by tells whose result is handed on.
  struct Case {
    std::string gray;
    bool main_fails, gray_fails;
    std::vector<Service> tried;
    std::optional<Service> failed;
    std::string result_by;
  };
  // With an empty name gray's failure flag has no effect, since gray is not called. When both
  // succeed main's result is returned; when one fails, the result is that one's.
  const Case cases[] = {
      {"", false, true, {Service::kMain}, std::nullopt, "main"},
      {"g", false, false, {Service::kMain, Service::kGray}, std::nullopt, "main"},
      {"g", true, false, {Service::kMain}, Service::kMain, "main"},
      {"g", false, true, {Service::kMain, Service::kGray}, Service::kGray, "gray"},
  };
  for (const Case& c : cases) {
    SetGray(c.gray);
    main_fails_ = c.main_fails;
    gray_fails_ = c.gray_fails;
    // The cases share the fixture, so the uploads recorded by the previous case have to go.
    uploads_.clear();
    MetricBatch batch;
    const UploadOutcome outcome = PushCallsOf(destinations_).upload(batch);
    EXPECT_EQ(uploads_, c.tried);
    EXPECT_EQ(outcome.failed, c.failed);
    EXPECT_EQ(outcome.result.result.value("by", ""), c.result_by);
  }
}

TEST(ResendSourcesTest, TheTransferTheGrayWhileSetAndTheTextDirectory) {
  GlobalConfig config;
  config.resend.datadir = "/d/data";
  config.resend.datadirgray = "/d/datagray";
  // The gray directory is configured from the start, but it joins the list only once transfer.gray
  // is set; the text directory stays last.
  EXPECT_EQ(ResendSources(config),
            (std::vector<ResendSource>{{"/d/data", ResendKind::kNumeric}, {"/d/data_text", ResendKind::kText}}));
  config.transfer.gray = "transfergray";
  EXPECT_EQ(ResendSources(config), (std::vector<ResendSource>{{"/d/data", ResendKind::kNumeric},
                                                              {"/d/datagray", ResendKind::kNumeric},
                                                              {"/d/data_text", ResendKind::kText}}));
  // An empty datadir gives an empty text directory, not a bare _text that would be relative to the
  // working directory.
  config.resend.datadir = "";
  EXPECT_EQ(TextResendDir(config), "");
}

}  // namespace
}  // namespace agent::pipeline
