// How a download merges the nodes' answers into its journal's list
// (locker_download_merge_lists): coins more nodes list come first, so one
// node's list, however long and wherever that node answers, never crowds
// out coins the other nodes list, and nodes short of 13 listing the same
// coins past the journal's room hold nothing open. The journal's room is
// shrunk to one batch of looks, so lists run past it with few coins.
#include "coins/locker_download.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/executor.h"
#include "core/wire_codec.h"

namespace {

constexpr int kNodes = COIN_NODE_COUNT;

// 25 answers to a download; node n's token list lives in bodies_[n].
class Answers {
 public:
  Answers() : r_(new ExecutorResults) { memset(r_.get(), 0, sizeof *r_); }
  void list(int n, const std::vector<LockerToken>& coins) {
    std::vector<uint8_t>& body = bodies_[n];
    body.clear();
    for (const LockerToken& t : coins) {
      uint8_t entry[LOCKER_TOKEN_SIZE] = {};
      entry[0] = (uint8_t)t.denomination;
      be_put32(entry + 1, t.serial_number);
      body.insert(body.end(), entry, entry + LOCKER_TOKEN_SIZE);
    }
    NodeResult& r = r_->nodes[n];
    r.node_index = (uint8_t)n;
    r.sent = r.answered = r.parsed = r.authenticated = 1;
    r.status = r.response.status = KALDU_STATUS_ALL_PASS;
    r.response.body = body.data();
    r.response.body_len = body.size();
  }
  const ExecutorResults* get() const { return r_.get(); }

 private:
  std::unique_ptr<ExecutorResults> r_;
  std::vector<uint8_t> bodies_[kNodes];
};

bool has(const std::vector<LockerToken>& tokens, const LockerToken& t) {
  for (const LockerToken& e : tokens)
    if (e.denomination == t.denomination && e.serial_number == t.serial_number) return true;
  return false;
}

struct LiarCase {
  int node;        // the first node that lists coins no locker holds
  size_t fakes;    // how many, ahead of its true list
  int liars = 1;   // nodes node .. node + liars - 1 list the same ones
};

constexpr size_t kRoom = LOCKER_DOWNLOAD_BATCH;

class MergeWithALiar : public ::testing::TestWithParam<LiarCase> {
 protected:
  void SetUp() override { locker_test_set_rooms(kRoom, kRoom); }
  void TearDown() override { locker_test_set_rooms(0, 0); }
};

// Three real coins (the third held by 21 honest nodes only); the liar lists
// enough coins that do not exist to fill the journal on its own.
TEST_P(MergeWithALiar, TheCoinsTheOthersListAreNeverCrowdedOut) {
  const LiarCase c = GetParam();
  const std::vector<LockerToken> real = {{0, 3000}, {0, 3001}, {1, 3002}};
  Answers answers;
  int third_held = 0;
  auto lies = [&](int n) { return n >= c.node && n < c.node + c.liars; };
  for (int n = 0; n < kNodes; ++n) {
    if (lies(n)) continue;
    std::vector<LockerToken> mine = {real[0], real[1]};
    if (third_held < 21) {
      mine.push_back(real[2]);
      ++third_held;
    }
    answers.list(n, mine);
  }
  std::vector<LockerToken> lie;
  for (size_t i = 0; i < c.fakes; ++i) lie.push_back({0, 700000 + (uint32_t)i});
  lie.push_back(real[0]);
  lie.push_back(real[1]);
  for (int n = c.node; n < c.node + c.liars; ++n) answers.list(n, lie);

  std::vector<LockerToken> tokens;
  int ok = 0, refused = 0;
  const size_t left_out = locker_download_merge_lists(answers.get(), &tokens, &ok, &refused);
  EXPECT_EQ(ok, kNodes);
  EXPECT_EQ(refused, 0);
  for (const LockerToken& t : real)
    EXPECT_TRUE(has(tokens, t)) << c.liars << " node(s) from " << c.node << " listing " << c.fakes
                                << " coins that do not exist crowded out DN" << (int)t.denomination << "."
                                << t.serial_number;
  EXPECT_LE(tokens.size(), kRoom);
  // What found no room is listed by fewer than 13 nodes while the others
  // answered: no 13 nodes can hold it, so it does not hold the journal open.
  EXPECT_EQ(left_out, 0u);

  // More coins than a journal holds from 13 nodes could be a locker's (and
  // those nodes no longer list the real ones): their want of room is said.
  std::vector<LockerToken> more;
  for (size_t i = 0; i <= kRoom; ++i) more.push_back({0, 800000 + (uint32_t)i});
  for (int n = 0; n < 13; ++n) answers.list(n, more);
  tokens.clear();
  EXPECT_GT(locker_download_merge_lists(answers.get(), &tokens, &ok, &refused), 0u);
  EXPECT_LE(tokens.size(), kRoom);
}

INSTANTIATE_TEST_SUITE_P(Lists, MergeWithALiar,
                         ::testing::Values(LiarCase{0, kRoom}, LiarCase{12, kRoom}, LiarCase{24, kRoom},
                                           LiarCase{0, kRoom - 2}, LiarCase{0, kRoom + 230, 7},
                                           LiarCase{13, kRoom + 230, 12}));

}  // namespace
