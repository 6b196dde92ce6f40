/*
 * Tests the way of undelivered samples through the disk. The store appends batches as JSON lines
 * to files named by the Unix second of their creation; the reader lists the files past the split
 * time, sends them newest first in chunks of up to 1000, and removes a file once it has been
 * delivered. The fixture joins both sides through one store, one configuration and one stepping
 * clock, so age is set by moving the clock or by choosing a file's name. Tests for the reader
 * often write files directly, while tests for the store read the bytes back.
 */
#include "pipeline/resend_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fake_sender.h"
#include "support/fixed_random.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"
#include "support/stepping_clock.h"
#include "support/temp_tree.h"

namespace agent::pipeline {
namespace {

using testing_support::FixedRandom;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::ModeOf;
using testing_support::ScopedUmask;

constexpr int64_t kT = 1700000000;  // "now" of most tests, in Unix seconds

using testing_support::FakeSender;

// Sleeps return at once and move the time forward; "now" set in Unix seconds.
class StepClock : public testing_support::SteppingClock {
 public:
  // File names are Unix seconds too, so a test sets the clock to a file's name plus the age it
  // wants.
  void SetUnix(int64_t seconds) { Set(SysTime(std::chrono::seconds(seconds))); }
};

// Metrics are numbered from first, so Samples(2, 1) gives m1 and m2 and does not overlap
// Samples(1). The added 0.5 keeps each value different from zero, which the line form would leave
// out.
std::vector<MetricValue> Samples(int n, int first = 0) {
  std::vector<MetricValue> samples;
  for (int i = first; i < first + n; ++i) {
    samples.push_back({.metric = "m" + std::to_string(i),
                       .endpoint = "10.0.0.1",
                       .value = i + 0.5,
                       .timestamp = kT,
                       .metric_type = "gauge",
                       .frequency = 60});
  }
  return samples;
}

// Builds the expected text with the encoder itself, so comparisons with it check which samples are
// in a file and in what order. The exact bytes of a line are pinned by the tests that spell them
// out.
std::string Lines(const std::vector<MetricValue>& samples) {
  std::string text;
  for (const MetricValue& s : samples) text += json::Encode(s) + "\n";
  return text;
}

std::string ReadText(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a test that expects an empty file
  // does not prove that it exists.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the content unless a test passes std::ios::app to extend a file that the store has
// written.
void WriteText(const std::string& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(path, std::ios::binary | std::ios::out | mode) << text;
}

// The names are sorted as text, which equals the order in time for the ten-digit names used here.
// A missing directory makes the iterator throw.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The search goes on one character after each hit, so overlapping occurrences would be counted as
// well.
size_t Count(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

class ResendStoreTest : public testing::Test {
 protected:
  ResendStoreTest() {
    // Neither directory is created here: a test that needs one makes it or leaves that to the
    // store, whose handling of missing directories is under test too.
    dir_ = root_ + "/data";
    gray_dir_ = root_ + "/datagray";
    GlobalConfig config;
    config.resend = {
        .enabled = true, .splittime = 60, .retentiontime = 86400, .datadir = dir_, .datadirgray = gray_dir_};
    config_.Publish(config);
    clock_.SetUnix(kT);
  }

  ResendReader Reader(const std::string& dir) {
    // A new reader starts without the memory of earlier passes. Tests about that memory, such as
    // the remembered empty listing, keep one reader across passes.
    return ResendReader(store_, config_, destinations_, clock_, random_, dir);
  }
  // A resend file of `dir` named by `stamp`; the directory is created when missing.
  std::string WriteFile(const std::string& dir, int64_t stamp, const std::string& text) {
    // This goes around the store, so the file carries no in-use mark and the store does not know
    // its name.
    fs::create_directories(dir);
    const std::string path = dir + "/" + std::to_string(stamp);
    WriteText(path, text);
    return path;
  }

  LogCapture logs_;
  // The tree comes before root_, which is initialised from it, and the store and destinations come
  // after the objects they are built with.
  testing_support::TempTree tree_;
  std::string root_ = tree_.root();
  std::string dir_;
  std::string gray_dir_;
  ConfigStore config_;
  StepClock clock_;
  FixedRandom random_;
  FakeSender sender_;
  rpc::TransferCounters counters_;
  Destinations destinations_{config_, sender_, counters_};
  ResendStore store_{config_, clock_};
};

// ---- Writing ----

TEST_F(ResendStoreTest, BatchesWithinTheSplitTimeShareAFileAndALaterOneStartsANewFile) {
  const auto first = Samples(1), second = Samples(2, 1), third = Samples(1, 3);
  store_.Store(dir_, first);
  clock_.SetUnix(kT + 45);
  store_.Store(dir_, second);
  // The age counts from the file's name, not from its last append: 65 s after kT is past the split
  // time of 60, although the last write was 20 s ago.
  clock_.SetUnix(kT + 65);
  store_.Store(dir_, third);

  EXPECT_EQ(Names(dir_), (std::vector<std::string>{std::to_string(kT), std::to_string(kT + 65)}));
  EXPECT_EQ(ReadText(dir_ + "/" + std::to_string(kT)), Lines(first) + Lines(second));
  EXPECT_EQ(ReadText(dir_ + "/" + std::to_string(kT + 65)), Lines(third));
}

// With both services down the queue stores every batch in the transfer directory
// and then in the gray one: the name of the file just created there must not be
// reused in a directory that does not exist yet (the batch could not be opened
// there and was dropped); the same holds for the text directory.
TEST_F(ResendStoreTest, TheLastNameIsReusedOnlyInADirectoryThatExists) {
  const std::string text_dir = dir_ + "_text";
  const std::vector<StringMetricValue> texts = {
      {.metric = "t", .endpoint = "10.0.0.1", .value = "up", .timestamp = kT}};
  // The first round creates the three directories, the second has to append in each. With a split
  // time of 60 the name kT still holds at kT + 1, hence one file per directory and two copies of
  // its batch.
  for (int64_t second : {kT, kT + 1}) {
    clock_.SetUnix(second);
    store_.Store(dir_, Samples(1));
    store_.Store(gray_dir_, Samples(1, 1));
    store_.Store(text_dir, texts);
  }
  const std::vector<std::string> one_file = {std::to_string(kT)};
  EXPECT_EQ(Names(dir_), one_file);
  EXPECT_EQ(Names(gray_dir_), one_file);
  EXPECT_EQ(Names(text_dir), one_file);
  EXPECT_EQ(ReadText(dir_ + "/" + std::to_string(kT)), Lines(Samples(1)) + Lines(Samples(1)));
  EXPECT_EQ(ReadText(gray_dir_ + "/" + std::to_string(kT)), Lines(Samples(1, 1)) + Lines(Samples(1, 1)));
  EXPECT_FALSE(logs_.Contains("samples dropped"));
}

// Text samples of plugins have files of their own, in the same line form with a
// text "Value", and their reader sends them back to the main service with
// StringUpdate, three tries counted as the main service's, whatever the path says.
TEST_F(ResendStoreTest, TextFilesAreStoredAsLinesAndSentBackWithStringUpdate) {
  const std::string text_dir = root_ + "/gray_text";  // "gray" in the path changes nothing for texts
  const std::vector<StringMetricValue> texts = {
      {.metric = "app.state", .endpoint = "10.0.0.1", .tags = "k=v", .value = "up <ok>", .timestamp = kT},
      {.metric = "app.state", .endpoint = "10.0.0.1", .value = "", .timestamp = kT}};
  store_.Store(text_dir, texts);
  const std::string path = text_dir + "/" + std::to_string(kT);
  // The bytes are spelled out since the reader has to decode what an earlier run left behind.
  // Angle brackets are escaped, and empty fields are left out: the second line has neither Tags
  // nor Value.
  EXPECT_EQ(ReadText(path),
            "{\"Metric\":\"app.state\",\"Endpoint\":\"10.0.0.1\",\"Tags\":\"k=v\",\"Value\":\"up \\u003cok\\u003e\","
            "\"Timestamp\":1700000000}\n"
            "{\"Metric\":\"app.state\",\"Endpoint\":\"10.0.0.1\",\"Timestamp\":1700000000}\n");

  sender_.fails = [](int call, bool) { return call == 1; };
  // At 60 s the file would still be open for appends; 61 s is the first second at which the reader
  // takes it.
  clock_.SetUnix(kT + 61);
  ResendReader(store_, config_, destinations_, clock_, random_, text_dir, ResendKind::kText).PassOnce();
  const auto calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].text && calls[1].text && !calls[1].gray);
  // The sample with the empty value comes back whole: a missing Value is read as empty text.
  EXPECT_EQ(sender_.DeliveredTexts(), texts);
  EXPECT_TRUE(sender_.Delivered().empty());
  EXPECT_EQ(counters_.retry_num.load(), 1);
  EXPECT_EQ(counters_.gray_retry_num.load(), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(logs_.Contains("[ERROR][cache][sendData] Filled point sender to transfer failed, retry 0 (text)\n"));
}

TEST_F(ResendStoreTest, EachSampleIsOneJsonLineAndAValueThatIsNotFiniteIsAnEmptyLine) {
  // The second sample shows that a zero value is left out of the line. NaN and infinity have no
  // JSON form, so each leaves a bare newline, which the reader later counts as undecodable.
  store_.Store(dir_, {
                         {.metric = "sys.host.load.1min",
                          .endpoint = "10.0.0.1",
                          .value = 0.75,
                          .timestamp = kT,
                          .metric_type = "gauge",
                          .frequency = 60},
                         {.metric = "sys.host.load.5min",
                          .endpoint = "10.0.0.1",
                          .value = 0,
                          .timestamp = kT,
                          .metric_type = "gauge",
                          .frequency = 60},
                         {.metric = "nan", .value = std::nan("")},
                         {.metric = "inf", .value = std::numeric_limits<double>::infinity()},
                         {.metric = "a<b>&c", .tags = "k=v,x=y", .value = 1e21},
                     });
  EXPECT_EQ(ReadText(dir_ + "/" + std::to_string(kT)),
            "{\"Metric\":\"sys.host.load.1min\",\"Endpoint\":\"10.0.0.1\",\"Value\":0.75,\"Timestamp\":1700000000,"
            "\"MetricType\":\"gauge\",\"Frequency\":60}\n"
            "{\"Metric\":\"sys.host.load.5min\",\"Endpoint\":\"10.0.0.1\",\"Timestamp\":1700000000,"
            "\"MetricType\":\"gauge\",\"Frequency\":60}\n"
            "\n"
            "\n"
            "{\"Metric\":\"a\\u003cb\\u003e\\u0026c\",\"Tags\":\"k=v,x=y\",\"Value\":1e+21}\n");
}

// A fresh store (as after a restart) finds its file by listing the directory.
TEST_F(ResendStoreTest, ChoosesTheNewestFileWithinTheSplitTimeOrCreatesOneNamedByTheSecond) {
  // Here existing lists the empty files created beforehand, now is the time of the store, and
  // expected_file is the name that must then hold the batch.
  struct Case {
    std::string name;
    std::string subdir;
    bool dir_exists;
    std::vector<std::string> existing;
    int64_t now;
    std::string expected_file;
  };
  // With the newest file named kT, a batch at kT + 30 or at exactly kT + 60 is appended to it, and
  // one at kT + 61 starts a new file. An older neighbour, kT - 100, does not matter, and a name
  // that is no number counts as no file.
  const std::vector<Case> cases = {
      {"empty directory", "a", true, {}, kT, std::to_string(kT)},
      {"missing directory and parents", "b/c/d", false, {}, kT, std::to_string(kT)},
      {"newest within the split time",
       "e",
       true,
       {std::to_string(kT - 100), std::to_string(kT)},
       kT + 30,
       std::to_string(kT)},
      {"split time boundary", "f", true, {std::to_string(kT)}, kT + 60, std::to_string(kT)},
      {"newest past the split time", "g", true, {std::to_string(kT)}, kT + 61, std::to_string(kT + 61)},
      {"only stray entries", "h", true, {"abc"}, kT, std::to_string(kT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_ + "/" + c.subdir;
    if (c.dir_exists) fs::create_directories(dir);
    for (const std::string& name : c.existing) WriteText(dir + "/" + name, "");
    clock_.SetUnix(c.now);
    // A new store for each case has no remembered name, so the choice rests on the directory
    // listing alone.
    ResendStore fresh(config_, clock_);
    fresh.Store(dir, Samples(1));
    EXPECT_EQ(ReadText(dir + "/" + c.expected_file), Lines(Samples(1)));
    // The name 0 would be what a failed search or a failed conversion of a name leaves behind, so
    // it must not turn up as a file.
    EXPECT_FALSE(fs::exists(dir + "/0"));
  }
  EXPECT_TRUE(logs_.Contains(
      "[ERROR][cache][getDataFileName] Invalid file Name: abc, err: strconv.Atoi: parsing \"abc\": invalid syntax\n"));
  // The stray entry is passed over for appending and left in place.
  EXPECT_TRUE(fs::exists(root_ + "/h/abc"));
}

TEST_F(ResendStoreTest, ADirectoryThatCannotBeCreatedDropsTheBatchAndWritesNoFileNamedZero) {
  // A regular file stands where a parent directory is needed, so mkdir fails with "not a
  // directory" whatever rights the test runs with.
  const std::string blocker = root_ + "/file";
  WriteText(blocker, "not a directory");
  const std::string dir = blocker + "/data";

  store_.Store(dir, Samples(3));
  // The second call goes through the same failure again: each batch is dropped and logged on its
  // own, which gives the counts of 2 below.
  store_.Store(dir, Samples(3));

  EXPECT_EQ(Names(root_), std::vector<std::string>{"file"});
  EXPECT_EQ(ReadText(blocker), "not a directory");
  const std::string text = logs_.Text();
  EXPECT_EQ(Count(text, "[ERROR][cache][getDataFileName] Create directory: " + dir + ", err: mkdir " + dir +
                            ": not a directory\n"),
            2u)
      << text;
  EXPECT_EQ(Count(text, "[ERROR][cache][startToStore] no file to store into in " + dir + ", 3 samples dropped\n"), 2u)
      << text;
}

TEST_F(ResendStoreTest, MadeDirectoriesAndFilesArePrivateWhateverTheUmask) {
  // With a umask of 0 no bits are masked out, so the modes seen below are the ones the store asked
  // for.
  ScopedUmask no_umask(0);
  const std::string shared = root_ + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);  // an operator's directory, left as it is
  const std::string dir = shared + "/made/data";
  const std::string file = dir + "/" + std::to_string(kT);
  // Two levels are missing here, made and data. Both have to get 0750, while the existing parent
  // keeps 0777.
  store_.Store(dir, Samples(1));
  EXPECT_EQ(ModeOf(shared), 0777);
  EXPECT_EQ(ModeOf(shared + "/made"), 0750);
  EXPECT_EQ(ModeOf(dir), 0750);
  EXPECT_EQ(ModeOf(file), 0600);

  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);  // as an earlier version left it
  store_.Store(dir, Samples(1));
  // Appending to an existing file sets its mode as well, so a file left with wide rights is
  // narrowed at the next write, with its content kept.
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(ReadText(file), Lines(Samples(1)) + Lines(Samples(1)));
}

// Another user who can write to the directory puts a link where the newest file
// was: neither the writer nor the reader follows it.
TEST_F(ResendStoreTest, ALinkInPlaceOfAResendFileIsRefusedAndItsTargetLeftAlone) {
  const std::string target = root_ + "/target";
  WriteText(target, Lines(Samples(1)));
  // The mode is set to a known 0644, so a chmod that went through the link to the target would
  // show at the end.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_directories(dir_);
  const std::string link = dir_ + "/" + std::to_string(kT);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  clock_.SetUnix(kT + 10);
  store_.Store(dir_, Samples(3));  // the link is the newest name within the split time
  clock_.SetUnix(kT + 100);
  // SendFile is called directly, since the refusal has to come from opening the file, not from the
  // listing.
  EXPECT_FALSE(Reader(dir_).SendFile(link));

  const std::string refused = "open " + link + ": is a symbolic link, refused";
  EXPECT_TRUE(logs_.Contains("[ERROR][cache][storeThroughBuff] failed to open write file: " + refused +
                             ", 3 samples dropped\n"));
  EXPECT_TRUE(logs_.Contains("[ERROR][cache][ReadThroughBuff]  br err: " + refused + "\n"));
  // The target holds a valid sample line, so following the link would have led to a call of the
  // sender.
  EXPECT_TRUE(sender_.Calls().empty());
  EXPECT_EQ(ReadText(target), Lines(Samples(1)));
  EXPECT_EQ(ModeOf(target), 0644);
}

TEST_F(ResendStoreTest, InUseMarksExpireAfterAnHourAndAreLiftedAfterAWrite) {
  store_.SetFileWriting("42", true);
  EXPECT_TRUE(store_.IsFileWriting("42"));
  clock_.Advance(59min);
  EXPECT_TRUE(store_.IsFileWriting("42"));
  // The limit itself is already past: after 59 minutes the mark holds, after exactly 60 it no
  // longer does.
  clock_.Advance(1min);
  EXPECT_FALSE(store_.IsFileWriting("42"));
  EXPECT_FALSE(store_.IsFileWriting("never marked"));

  store_.Store(dir_, Samples(1));
  // The mark set for the write must be gone when Store returns; otherwise the reader would skip
  // the file until the mark expired.
  EXPECT_FALSE(store_.IsFileWriting(Names(dir_).at(0)));
}

// The clock set back an hour after a file was created: that file's name now lies in
// the future. It takes no more appends (it would otherwise take them, unread, until
// the clock caught up with its name) and is sent at the next pass.
TEST_F(ResendStoreTest, AFileNamedInTheFutureTakesNoMoreAppendsAndIsSentAtOnce) {
  const std::string future = std::to_string(kT), now = std::to_string(kT - 3600);
  store_.Store(dir_, Samples(1));
  clock_.SetUnix(kT - 3600);
  // This store still remembers the name kT, which is now an hour ahead, so it has to give up the
  // remembered name. The restarted store meets the same name in its listing and has to pass over
  // it too.
  store_.Store(dir_, Samples(2, 1));
  ResendStore restarted(config_, clock_);  // finds its file by listing
  restarted.Store(dir_, Samples(1, 3));

  EXPECT_EQ(Names(dir_), (std::vector<std::string>{now, future}));
  EXPECT_EQ(ReadText(dir_ + "/" + future), Lines(Samples(1)));
  EXPECT_EQ(ReadText(dir_ + "/" + now), Lines(Samples(2, 1)) + Lines(Samples(1, 3)));  // kept, not truncated
  // The pass runs at kT - 3600: the file named by that second has age 0 and stays, the one from
  // the future is sent.
  Reader(dir_).PassOnce();
  EXPECT_EQ(sender_.Delivered(), Samples(1));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{now});
}

// resend.maxsize 1 (MiB): before a batch is appended, the oldest files (by the time
// in their names) are removed until it fits; the file being appended to goes last.
TEST_F(ResendStoreTest, TheDiskCapRemovesTheOldestFilesAndTheCurrentFileLast) {
  // Each line is 1023 characters plus a newline, so n is both the size in KiB and the number of
  // lines, which the log and the counter report.
  const auto kib = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += std::string(1023, 'x') + "\n";
    return text;
  };
  const auto batch = Samples(1500);  // about 150 KiB
  store_.Store(dir_, Samples(1));
  const std::string current = dir_ + "/" + std::to_string(kT);
  WriteText(current, kib(600), std::ios::app);
  WriteFile(dir_, kT - 200, kib(200));
  WriteFile(dir_, kT - 100, kib(100));
  WriteFile(dir_, kT + 1000, kib(100));  // named in the future: newer than the current file
  clock_.SetUnix(kT + 10);
  store_.Store(dir_, batch);  // 0: no cap, though the files pass 1 MiB
  EXPECT_EQ(Names(dir_).size(), 4u);

  config_.Update([](GlobalConfig& c) { c.resend.maxsize = 1; });
  // The files hold about 1166 KiB and the batch adds about 166, together 1333 against a cap of
  // 1024. Removing 200, 100 and 100 KiB leaves 1133, 1033 and then 933, so all three other files
  // have to go and the current one can stay.
  store_.Store(dir_, batch);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{std::to_string(kT)});
  // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of KiB.
  EXPECT_TRUE(ReadText(current) == Lines(Samples(1)) + kib(600) + Lines(batch) + Lines(batch));
  const std::string warn = "[WARN][cache][limitDirSize] resend.maxsize 1 MiB reached in " + dir_ + ", removed file: ";
  for (const auto& [stamp, lines] : {std::pair{kT - 200, 200}, {kT - 100, 100}, {kT + 1000, 100}}) {
    EXPECT_TRUE(logs_.Contains(warn + std::to_string(stamp) + ", lines: " + std::to_string(lines) + "\n")) << stamp;
  }
  EXPECT_EQ(store_.maxsize_removed_lines.load(), 400);

  // The current file alone has about 933 KiB, and 166 more would pass the cap. Its 3601 lines are
  // the first sample, 600 filler lines and two batches of 1500.
  store_.Store(dir_, batch);  // nothing else is left: the current file goes too
  EXPECT_TRUE(ReadText(current) == Lines(batch));
  EXPECT_TRUE(logs_.Contains(warn + std::to_string(kT) + ", lines: 3601\n"));
  EXPECT_EQ(store_.maxsize_removed_lines.load(), 400 + 3601);
  EXPECT_LE(fs::file_size(current), 1u << 20);
}

// ---- Listing ----

// A missing retention (0) removes nothing unread, whether resend is on or off: the
// file is sent first.
TEST_F(ResendStoreTest, AFileIsEligibleAfterTheSplitTimeAndRemovedUnreadAfterTheRetentionTime) {
  // Here eligible tells whether the listing returns the file, and kept whether it is still on disk
  // afterwards.
  struct Case {
    int64_t age;
    int64_t retention;
    bool enabled;
    bool eligible;
    bool kept;
  };
  // Both limits are exclusive: an age of 60 is too young and 61 is eligible, 86400 is still sent
  // and 86401 is removed. Removal by age also happens with resend off, while a retention of 0 or
  // below removes nothing.
  for (const Case c :
       {Case{30, 86400, true, false, true}, Case{60, 86400, true, false, true}, Case{61, 86400, true, true, true},
        Case{86400, 86400, true, true, true}, Case{86401, 86400, true, false, false},
        Case{86401, 86400, false, false, false}, Case{86401, 0, true, true, true}, Case{86401, 0, false, true, true},
        Case{30, 0, false, false, true}, Case{86401, -1, false, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.age << " " << c.retention << " " << c.enabled);
    config_.Update([&](GlobalConfig& config) {
      config.resend.retentiontime = c.retention;
      config.resend.enabled = c.enabled;
    });
    // The file is written anew for each case, so a removal in one case does not carry over to the
    // next.
    const std::string path = WriteFile(dir_, kT, Lines(Samples(1)));
    // Listing has a side effect: expired files are deleted by this call, not by a later step of
    // the reader.
    const std::vector<int64_t> eligible = store_.EligibleFileNames(kT + c.age, dir_);
    EXPECT_EQ(eligible, c.eligible ? std::vector<int64_t>{kT} : std::vector<int64_t>{});
    EXPECT_EQ(fs::exists(path), c.kept);
  }
  EXPECT_TRUE(sender_.Calls().empty());
}

TEST_F(ResendStoreTest, EligibleNamesComeInNumericOrderAndMarkedFilesAreSkipped) {
  // The names 900 and 1000 are more than fifty years old by this clock, so the retention has to be
  // huge for them to survive the listing.
  config_.Update([](GlobalConfig& c) { c.resend.retentiontime = std::numeric_limits<int64_t>::max(); });
  for (int64_t stamp : {int64_t{1000}, int64_t{900}, kT - 300, kT - 200}) WriteFile(dir_, stamp, "");
  store_.SetFileWriting(std::to_string(kT - 200), true);
  // As text "1000" would sort before "900", so this order shows that names are compared as
  // numbers. The marked file is missing although it is old enough.
  EXPECT_EQ(store_.EligibleFileNames(kT, dir_), (std::vector<int64_t>{900, 1000, kT - 300}));
  store_.SetFileWriting(std::to_string(kT - 200), false);
  EXPECT_EQ(store_.EligibleFileNames(kT, dir_), (std::vector<int64_t>{900, 1000, kT - 300, kT - 200}));
  EXPECT_TRUE(store_.EligibleFileNames(kT, root_ + "/missing").empty());
}

TEST_F(ResendStoreTest, AStrayEntryIsLoggedOnEveryPassAndNeverRemoved) {
  // The numbered file is 500 s old against a retention of 100 and is removed unread. The stray
  // name has no age, so no retention applies to it.
  config_.Update([](GlobalConfig& c) { c.resend.retentiontime = 100; });
  WriteFile(dir_, kT - 500, Lines(Samples(1)));
  WriteText(dir_ + "/abc", "{\"Metric\":\"stray\"}\n");
  ResendReader reader = Reader(dir_);
  reader.PassOnce();
  reader.PassOnce();

  EXPECT_EQ(Names(dir_), std::vector<std::string>{"abc"});
  EXPECT_TRUE(sender_.Calls().empty());
  const std::string invalid =
      "[ERROR][cache][getFileNameArr] Invalid file Name: abc, err: strconv.Atoi: parsing \"abc\": invalid syntax\n";
  // Two passes give two messages: the stray entry is reported again each time.
  EXPECT_EQ(Count(logs_.Text(), invalid), 2u);
}

// ---- Reading ----

TEST_F(ResendStoreTest, AFileIsDeliveredInChunksOfAThousandAndThenRemoved) {
  const auto samples = Samples(2500);
  const std::string path = WriteFile(dir_, kT - 100, Lines(samples));
  Reader(dir_).PassOnce();

  // The chunks follow from the count: 2500 samples make 1000, 1000 and a rest of 500.
  EXPECT_EQ(sender_.DeliveredSizes(), (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(sender_.Delivered(), samples);
  EXPECT_FALSE(fs::exists(path));
  // The store keeps the name of the file just sent as a number, here kT - 100.
  EXPECT_EQ(store_.latest_file_name.load(), kT - 100);
  EXPECT_EQ(counters_.retry_num.load(), 0);
}

TEST_F(ResendStoreTest, PausesAreDrawnAndSleptThroughTheClock) {
  random_.Set(3);
  // The first chunk of 1000 fails once and then succeeds; the rest of 500 goes through at its
  // first try, so one retry is counted.
  sender_.fails = [](int call, bool) { return call == 1; };
  WriteFile(dir_, kT - 100, Lines(Samples(1500)));
  Reader(dir_).PassOnce();

  // A retry pause (bound 5), one after the delivered chunk (bound 33), then after
  // the file one in seconds (bound 33) and one in milliseconds (bound 1000).
  EXPECT_EQ(random_.Bounds(), (std::vector<int64_t>{5, 33, 33, 1000}));
  // The fixed 3 is below all four bounds and so comes back unchanged; the last pause is the one
  // drawn in milliseconds.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{3s, 3s, 3s, 3ms}));
  EXPECT_EQ(sender_.DeliveredSizes(), (std::vector<size_t>{1000, 500}));
  EXPECT_EQ(counters_.retry_num.load(), 1);
}

// With resend.resume_jitter the first chunk after the start, or after a pass that
// found nothing to send, waits a random pause; a pass right after a sending one does not.
TEST_F(ResendStoreTest, TheFirstChunkAfterAnIdlePassWaitsAPauseBelowTheResumeJitter) {
  // The jitter is given in seconds and drawn in milliseconds: 10 gives the bound 10000, and the
  // drawn 2500 is a pause of 2.5 s.
  config_.Update([](GlobalConfig& c) { c.resend.resume_jitter = 10; });
  random_.Set(2500);
  // One reader serves all passes, since whether the previous pass sent something is remembered in
  // it.
  ResendReader reader = Reader(dir_);
  WriteFile(dir_, kT - 100, Lines(Samples(3)));
  reader.PassOnce();  // the first after the start
  WriteFile(dir_, kT - 90, Lines(Samples(3)));
  reader.PassOnce();  // right after one that sent
  reader.PassOnce();  // nothing to send
  WriteFile(dir_, kT - 80, Lines(Samples(3)));
  reader.PassOnce();

  // Each file ends with a pause in seconds (bound 33) and one in milliseconds (bound 1000).
  EXPECT_EQ(random_.Bounds(), (std::vector<int64_t>{10000, 33, 1000, 33, 1000, 10000, 33, 1000}));
  EXPECT_EQ(clock_.Sleeps().front(), 2500ms);
  EXPECT_EQ(sender_.Delivered().size(), 9u);
}

TEST_F(ResendStoreTest, FilesAreReadNewestFirst) {
  // The files are created out of order, so neither the order of creation nor the listing can
  // produce the expected order by chance.
  WriteFile(dir_, kT - 300, Lines(Samples(1, 0)));
  WriteFile(dir_, kT - 100, Lines(Samples(1, 2)));
  WriteFile(dir_, kT - 200, Lines(Samples(1, 1)));
  Reader(dir_).PassOnce();

  const auto delivered = sender_.Delivered();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].metric, "m2");
  EXPECT_EQ(delivered[1].metric, "m1");
  EXPECT_EQ(delivered[2].metric, "m0");
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(ResendStoreTest, UndecodableLinesAreCountedAndSkipped) {
  const auto samples = Samples(3);
  // Three lines cannot be decoded: the plain text, the empty line and the text Value. The line
  // with other letter case and a carriage return is valid, since keys match without regard to case
  // and the trailing \r is tolerated.
  WriteFile(dir_, kT - 100,
            Lines({samples[0]}) + "not json\n" + Lines({samples[1]}) + "\n" +
                "{\"Metric\":\"x\",\"Value\":\"text\"}\n" + "{\"metric\":\"lower\",\"VALUE\":2}\r\n" +
                Lines({samples[2]}));
  Reader(dir_).PassOnce();

  std::vector<MetricValue> expected = {samples[0], samples[1], {.metric = "lower", .value = 2}, samples[2]};
  EXPECT_EQ(sender_.Delivered(), expected);
  EXPECT_EQ(store_.unmarshal_failed_num.load(), 3);
  EXPECT_TRUE(logs_.Contains("[ERROR][receiver][ReadThroughBuff] unmarshal failed, content: not json, err="));
  EXPECT_TRUE(
      logs_.Contains("unmarshal failed, content: {\"Metric\":\"x\",\"Value\":\"text\"}, "
                     "err=json: cannot unmarshal string into field Value of type float64"));
  // Lines that cannot be decoded do not hold the file back; it is removed once the good ones are
  // delivered.
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(ResendStoreTest, ARecordCutShortByACrashIsCountedAndTheRestDelivered) {
  const auto samples = Samples(3);
  store_.Store(dir_, samples);
  const std::string path = dir_ + "/" + std::to_string(kT);
  const std::string torn = Lines(Samples(1, 3));
  // Half a line without its newline is what a write cut off in the middle leaves at the end of a
  // file.
  WriteText(path, torn.substr(0, torn.size() / 2), std::ios::app);
  clock_.SetUnix(kT + 61);
  Reader(dir_).PassOnce();

  EXPECT_EQ(sender_.Delivered(), samples);
  EXPECT_EQ(store_.unmarshal_failed_num.load(), 1);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ResendStoreTest, DeeplyNestedLineIsCountedAndTheRestDelivered) {
  const auto samples = Samples(2);
  WriteFile(dir_, kT - 100,
            Lines({samples[0]}) + std::string(100000, '[') + std::string(100000, ']') + "\n" + Lines({samples[1]}));
  Reader(dir_).PassOnce();

  EXPECT_EQ(sender_.Delivered(), samples);
  EXPECT_EQ(store_.unmarshal_failed_num.load(), 1);
}

TEST_F(ResendStoreTest, LinesLongerThanAnyBufferStillDecode) {
  auto samples = Samples(3);
  samples[1].tags = std::string(200000, 't');  // longer than the read block, so it spans several
  samples[2].tags = std::string(5000, 'u');
  store_.Store(dir_, samples);
  clock_.SetUnix(kT + 61);
  Reader(dir_).PassOnce();

  // Lines that cross read blocks must be joined before decoding; a line cut at a block's edge
  // would show up as a decoding failure.
  EXPECT_EQ(sender_.Delivered(), samples);
  EXPECT_EQ(store_.unmarshal_failed_num.load(), 0);
}

TEST_F(ResendStoreTest, AGrayDirectoryIsSentToTheGrayServiceWithItsOwnRetryCounter) {
  sender_.fails = [](int call, bool) { return call == 1; };
  store_.Store(gray_dir_, Samples(5));
  clock_.SetUnix(kT + 61);
  // The gray service comes from the directory's path alone: the configuration here does not set
  // transfer.gray.
  Reader(gray_dir_).PassOnce();

  const auto calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].gray && calls[1].gray);
  EXPECT_EQ(sender_.Delivered(), Samples(5));
  EXPECT_EQ(counters_.gray_retry_num.load(), 1);
  EXPECT_EQ(counters_.retry_num.load(), 0);
  EXPECT_TRUE(logs_.Contains("[ERROR][cache][sendData] Filled point sender to transfer failed, retry 0 (gray)\n"));
}

TEST_F(ResendStoreTest, AChunkIsRetriedWithoutEndWhileNoNewerFileAppears) {
  sender_.fails = [](int call, bool) { return call <= 7; };
  const std::string path = WriteFile(dir_, kT - 100, Lines(Samples(10)));
  Reader(dir_).PassOnce();

  std::vector<int> attempts;
  for (const auto& call : sender_.Calls()) attempts.push_back(call.attempt);
  // Tries run in rounds of three, and the attempt number starts again at 0 in each. Seven failures
  // fill two rounds and the start of a third, where the eighth call succeeds.
  EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1}));
  EXPECT_EQ(sender_.Delivered(), Samples(10));
  // A failure counts as a retry when another try follows in the same round: two in each full round
  // and one in the third make 5. The last failure of a round does not count.
  EXPECT_EQ(counters_.retry_num.load(), 5);
  EXPECT_FALSE(fs::exists(path));
  const std::string text = logs_.Text();
  EXPECT_EQ(Count(text, "[ERROR][cache][sendData] Filled point sender to transfer failed, retry 2 ()\n"), 2u) << text;
}

TEST_F(ResendStoreTest, ADeliveryFailureKeepsTheFileWholeUntilANewerFileIsReadFirst) {
  const auto old_samples = Samples(2500);
  const auto new_samples = Samples(10, 5000);
  const std::string old_path = WriteFile(dir_, kT - 200, Lines(old_samples));
  // The first chunk goes through; the second fails until a newer file appears.
  sender_.fails = [](int call, bool) { return call >= 2; };
  std::stop_source give_up;  // ends the pass should the retry not stop by itself
  sender_.on_failure = [&](int call) {
    // Call 1 delivers the first chunk and calls 2 to 4 are the first failed round. The newer file
    // appears at call 5, in the second round, which still runs to its end at call 7 before the
    // directory is looked at.
    if (call == 5) WriteFile(dir_, kT - 100, Lines(new_samples));
    if (call == 50) give_up.request_stop();
  };
  Reader(dir_).PassOnce(give_up.get_token());

  EXPECT_EQ(sender_.Calls().size(), 7u) << "the retry ends at the first look after the newer file appeared";
  // The file is not shortened by the chunk already delivered, so giving up costs repeated samples
  // and not lost ones.
  EXPECT_EQ(ReadText(old_path), Lines(old_samples));

  sender_.fails = [](int, bool) { return false; };
  // The 1000 samples of the first pass are left out of the comparison below, where the old file
  // has to arrive again from its beginning.
  const size_t delivered_before = sender_.Delivered().size();
  Reader(dir_).PassOnce();

  const auto delivered = sender_.Delivered();
  std::vector<MetricValue> second_pass(delivered.begin() + static_cast<ptrdiff_t>(delivered_before), delivered.end());
  std::vector<MetricValue> expected = new_samples;
  // The newer file is sent first and then the old one in full, which is the order the interrupted
  // retry made room for.
  expected.insert(expected.end(), old_samples.begin(), old_samples.end());
  EXPECT_EQ(second_pass, expected);
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(ResendStoreTest, TheRetryOfAGrayFileWatchesTheTransferDirectory) {
  sender_.fails = [](int, bool) { return true; };
  std::stop_source give_up;  // ends the pass should the retry not stop by itself
  sender_.on_failure = [&](int call) {
    // The newer file goes into the transfer directory, not the gray one, and is empty: its name is
    // enough to end the retry.
    if (call == 4) WriteFile(dir_, kT - 100, "");
    if (call == 50) give_up.request_stop();
  };
  const std::string gray_path = WriteFile(gray_dir_, kT - 200, Lines(Samples(2)));
  Reader(gray_dir_).PassOnce(give_up.get_token());

  // Calls 1 to 3 are the first round, and the file appears at call 4 in the second, so the retry
  // ends after call 6.
  EXPECT_EQ(sender_.Calls().size(), 6u);
  EXPECT_TRUE(fs::exists(gray_path));
}

TEST_F(ResendStoreTest, AStopRequestEndsThePassAndLeavesTheFile) {
  std::stop_source stop;
  sender_.fails = [](int, bool) { return true; };
  sender_.on_failure = [&](int call) {
    // The request comes at the second try of the second round. Unlike a newer file, a stop does
    // not wait for the round to end.
    if (call == 5) stop.request_stop();
  };
  const std::string path = WriteFile(dir_, kT - 100, Lines(Samples(10)));
  WriteFile(dir_, kT - 200, Lines(Samples(10)));
  Reader(dir_).PassOnce(stop.get_token());

  EXPECT_EQ(sender_.Calls().size(), 5u);
  EXPECT_EQ(ReadText(path), Lines(Samples(10)));
  // Both files are still there: the pass did not go on to the older one after the stop.
  EXPECT_EQ(Names(dir_).size(), 2u);
}

TEST_F(ResendStoreTest, AFileThatCannotBeOpenedIsNotDelivered) {
  const std::string path = dir_ + "/" + std::to_string(kT);
  // The result is false and not a silent success, since a caller that took the file as delivered
  // would go on to remove it.
  EXPECT_FALSE(Reader(dir_).SendFile(path));
  EXPECT_TRUE(
      logs_.Contains("[ERROR][cache][ReadThroughBuff]  br err: open " + path + ": no such file or directory\n"));
  EXPECT_TRUE(sender_.Calls().empty());
}

TEST_F(ResendStoreTest, AFileThatAppearsAfterAnEmptyPassIsDelivered) {
  // An old modification time: the empty listing is remembered and later passes only stat.
  const timespec old_times[2] = {{.tv_sec = kT - 3600, .tv_nsec = 0}, {.tv_sec = kT - 3600, .tv_nsec = 0}};
  fs::create_directories(dir_);
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.c_str(), old_times, 0), 0);
  ResendReader reader = Reader(dir_);
  // The first pass lists the directory and the second relies on the unchanged modification time,
  // so both have to run before the file appears.
  reader.PassOnce();
  reader.PassOnce();

  // Creating the file changes the directory's modification time, which is how the next pass learns
  // that it has to list again.
  WriteFile(dir_, kT - 100, Lines(Samples(3)));
  reader.PassOnce();
  EXPECT_EQ(sender_.Delivered(), Samples(3));
}

TEST_F(ResendStoreTest, ATickAsksForAPassOnlyWhileTheDirectoryMayHoldFilesAndEveryStoreIsAnnounced) {
  int stored = 0;
  store_.OnStored([&] { ++stored; });
  ResendReader reader = Reader(dir_);
  // No pass has run yet, so the answer comes from the missing directory and not from a remembered
  // listing.
  EXPECT_FALSE(reader.Tick()) << "a directory that does not exist holds nothing to send";

  store_.Store(dir_, Samples(2));
  // The callback runs once per stored batch, not once per sample: two samples give one call.
  EXPECT_EQ(stored, 1);
  EXPECT_TRUE(reader.Tick());

  // Emptied long ago: once a pass has listed it, ticks only stat it and ask for nothing.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  const timespec old_times[2] = {{.tv_sec = kT - 3600, .tv_nsec = 0}, {.tv_sec = kT - 3600, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.c_str(), old_times, 0), 0);
  // An empty directory still asks for one pass, since the reader cannot know that it is empty
  // before listing it.
  EXPECT_TRUE(reader.Tick()) << "not listed yet";
  reader.PassOnce();
  EXPECT_FALSE(reader.Tick());
}

TEST_F(ResendStoreTest, TheReaderTaskMakesAPassOnEachTickUntilStopped) {
  WriteFile(dir_, kT - 100, Lines(Samples(4)));
  ResendReader reader = Reader(dir_);
  // The thread is declared after the reader it refers to, so it would also be stopped and joined
  // first if an ASSERT left the test early.
  std::jthread task([&](std::stop_token stop) { reader.Run(stop); });
  // This tick may come before the task has reached its wait, and the pass has to follow all the
  // same.
  reader.Tick();
  ASSERT_TRUE(testing_support::Eventually([&] { return sender_.Delivered().size() == 4; }));

  // An age of 70 s is past the split time, so the second tick finds a file that may be sent at
  // once.
  WriteFile(dir_, kT - 70, Lines(Samples(2, 10)));
  reader.Tick();
  ASSERT_TRUE(testing_support::Eventually([&] { return sender_.DeliveredSizes().size() == 2; }));
  // The sizes 4 and 2 show one delivery per file; the first file was removed and is not sent
  // again.
  EXPECT_EQ(sender_.DeliveredSizes(), (std::vector<size_t>{4, 2}));
  task.request_stop();
  task.join();  // a stop ends the wait for the next tick
}

}  // namespace
}  // namespace agent::pipeline
