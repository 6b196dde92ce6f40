/*
 * Checks the container that keeps, for each namespace, the list of service instances last resolved
 * and hands them out. Setters fill or replace a namespace's list; GetNameBatch returns the list in
 * order, GetName draws one entry at random, and GetInstance gives an optional and logs the reason
 * when it has nothing. The random generator is passed in, so a test can fix the draw or spread it.
 * The last test covers decoding the stored records into the same node type.
 */
#include "discovery/name_container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "discovery/name_service.h"
#include "discovery_test_util.h"
#include "log/log_test_util.h"
#include "support/fixed_random.h"
#include "support/seeded_random.h"

namespace agent::discovery {
namespace {

using testing_support::FixedRandom;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const NameNode kA{"10.0.0.1", 8433, ""};
const NameNode kB{"10.0.0.2", 8433, "r"};
const NameNode kC{"10.0.0.3", 9000, ""};

struct LookupCase {
  const char* what;
  std::function<void(NameContainer&)> setup;
  // The two getters are checked separately because they can disagree: an entry with an empty path
  // fails GetName, while GetNameBatch returns its node without complaint.
  const char* get_name_error;
  const char* batch_error;  // nullptr: GetNameBatch succeeds
};

// GoogleTest finds this by argument type and prints the case's label in failures; otherwise it
// would dump the raw bytes of the struct.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.what; }

class NameContainerLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(NameContainerLookup, ReportsWhyNothingCanBeReturned) {
  log::testing::UseTempGlobalLogger();
  NameContainer names(testing_support::SeededRandom());
  GetParam().setup(names);
  EXPECT_EQ(names.GetName(kTransferNs).status().message(), GetParam().get_name_error);
  const auto batch = names.GetNameBatch(kTransferNs);
  if (GetParam().batch_error) {
    EXPECT_EQ(batch.status().message(), GetParam().batch_error);
  } else {
    EXPECT_TRUE(batch.ok()) << batch.status();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameContainerLookup,
    ::testing::Values(LookupCase{"never resolved", [](NameContainer&) {}, "shortname to zk node empty",
                                 "shortname to zk node empty"},
                      LookupCase{"resolved to an empty directory",
                                 [](NameContainer& n) {
                                   // Filling the list first shows that the empty batch really
                                   // replaces it. The namespace stays known with a list of length
                                   // zero, hence a different message from a namespace that was
                                   // never set.
                                   n.SetNameBatch(kTransferNs, {"/t/a"}, {kA});
                                   n.SetNameBatch(kTransferNs, {}, {});
                                 },
                                 "shortname length to zk node empty", "shortname length to zk node empty"},
                      LookupCase{"cleared",
                                 [](NameContainer& n) {
                                   n.SetName(kTransferNs, "/t/a", kA);
                                   n.ClearNameValues(kTransferNs);
                                 },
                                 "shortname length to zk node empty", "shortname length to zk node empty"},
                      LookupCase{"listed under an empty path", [](NameContainer& n) { n.SetName(kTransferNs, "", kA); },
                                 "no full name", nullptr}),
    [](const auto& info) {
      // Parameterized test names may hold only letters, digits and underscores, so "never
      // resolved" becomes "never_resolved". Labels must still differ after this change, since
      // duplicate names are rejected.
      std::string name = info.param.what;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(NameContainer, BatchReplacesTheWholeListInOrder) {
  NameContainer names(testing_support::SeededRandom());
  names.SetNameBatch(kTransferNs, {"/t/a", "/t/b"}, {kA, kB});
  names.SetNameBatch(kTransferNs, {"/t/c", "/t/a"}, {kC, kA});
  EXPECT_THAT(*names.GetNameBatch(kTransferNs), ElementsAre(kC, kA));
  // Namespaces are kept apart: two batches for one leave the other in its never resolved state.
  EXPECT_EQ(names.GetNameBatch(kHeartbeatNs).status().message(), "shortname to zk node empty");
}

TEST(NameContainer, BatchWithAMissingRecordListsOnlyThePathsThatHaveOne) {
  NameContainer names(testing_support::SeededRandom());
  // Paths and nodes are paired by position: "/t/a" gets kA, "/t/b" gets kB, and "/t/c" has no node
  // left and is dropped instead of failing the batch.
  names.SetNameBatch(kTransferNs, {"/t/a", "/t/b", "/t/c"}, {kA, kB});
  EXPECT_THAT(*names.GetNameBatch(kTransferNs), ElementsAre(kA, kB));
}

TEST(NameContainer, RandomPickReachesEveryInstance) {
  auto random = NewSeededRandom(7);
  // The container is given a reference, so the generator is declared first and outlives it.
  NameContainer names(*random);
  names.SetNameBatch(kTransferNs, {"/t/a", "/t/b", "/t/c"}, {kA, kB, kC});
  std::set<std::string> seen;
  // With three entries and even draws, the chance that 200 picks miss one is negligible, and the
  // fixed seed makes the outcome repeatable. The set sorts the texts, which gives the order
  // expected below.
  for (int i = 0; i < 200; ++i) seen.insert(names.GetName(kTransferNs)->Text());
  EXPECT_THAT(seen, ElementsAre("10.0.0.1:8433", "10.0.0.2:8433", "10.0.0.3:9000"));

  names.SetNameBatch(kHeartbeatNs, {"/h/a"}, {kB});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(names.GetName(kHeartbeatNs)->Text(), "10.0.0.2:8433");
}

TEST(NameContainer, DrawsWithTheGeneratorItWasGiven) {
  FixedRandom random(2);
  NameContainer names(random);
  names.SetNameBatch(kTransferNs, {"/t/a", "/t/b", "/t/c"}, {kA, kB, kC});
  // The drawn number is used as an index into the list: 2 selects the third entry, kC.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(names.GetName(kTransferNs)->Text(), "10.0.0.3:9000");
  // Each GetName makes exactly one draw, bounded by the list length, so 20 calls record the bound
  // 3 twenty times.
  EXPECT_EQ(random.Bounds(), std::vector<int64_t>(20, 3));
}

TEST(NameContainer, GetInstanceLogsWhyItHasNothing) {
  log::testing::UseTempGlobalLogger();
  NameContainer names(testing_support::SeededRandom());
  EXPECT_EQ(names.GetInstance(kTransferGray), std::nullopt);
  EXPECT_THAT(log::testing::GlobalLogText(), HasSubstr("[ERROR]shortname to zk node empty\n"));
}

TEST(NameNodeRecord, DecodesOnlyWithIpAndPort) {
  EXPECT_EQ(*DecodeNameNode(testing::InstanceRecord("10.1.2.3", 8433)), (NameNode{"10.1.2.3", 8433, ""}));
  // The port is a required field, so the helper serializes partially to build such a record, and
  // decoding has to report an error rather than return a node with port 0.
  EXPECT_FALSE(DecodeNameNode(testing::RecordWithoutPort("10.1.2.3")).ok());
  EXPECT_FALSE(DecodeNameNode("\xff\xff garbage").ok());
  EXPECT_FALSE(DecodeNameNode("").ok());
}

}  // namespace
}  // namespace agent::discovery
