// Node encryption repair against 25 simulated nodes: a key coin that some
// nodes cannot decrypt is repaired through the encryption tickets and Detect
// then passes; helper choice, classification of statuses, node refusals.
#include "coins/node_repair.h"

#include <gtest/gtest.h>

#include <cstring>

#include "coins/coin_detect.h"
#include "coins/repair_net_test_support.h"
#include "core/coin_status.h"

namespace {

using namespace coin_test;

// Tests share the simulated network of RepairNet; scrambling there changes only what a node holds,
// so the local coin keeps its numbers and shows afterwards whether a repair brought the node back
// to them.
class NodeRepair : public RepairNet {
 protected:
  // The key coin as a coin record (what Detect checks).
  static CoinRecord as_coin(const EncryptionKeyCoin& key) {
    CoinRecord c;
    // Fields not copied below, node_status among them, stay zero.
    memset(&c, 0, sizeof c);
    c.denomination = key.denomination;
    c.serial_number = key.serial_number;
    memcpy(c.an, key.an, sizeof c.an);
    return c;
  }
};

TEST_F(NodeRepair, BrokenNodesLearnTheKeyAgainAndDetectPasses) {
  EncryptionKeyCoin key = key_coin();
  for (int node : {2, 9, 17}) scramble_key(key, node);
  CoinRecord coin = as_coin(key);
  EncKey ek = {&key, ENC_TYPE_KEY_COIN, nullptr, 0};
  DetectSummary summary;
  DetectCoinResult result;
  uint8_t statuses[25];
  // The statuses filled in here are the input of the repair below, which takes the nodes answering
  // 34 as broken. Three scrambled nodes out of 25 are enough for the coin not to count as
  // authentic.
  ASSERT_EQ(detect_execute_ex(&ek, &coin, 1, &summary, &result, statuses), RESULT_SUCCESS);
  EXPECT_EQ(statuses[2], 34);
  EXPECT_EQ(statuses[9], 34);
  EXPECT_EQ(summary.authentic, 0);

  FixEncryptionContext ctx = {&ops, 0, &key};
  int fixed = 0;
  ASSERT_EQ(fix_encryption_escalate_locked(&ctx, statuses, &fixed), RESULT_SUCCESS);
  EXPECT_EQ(fixed, 3);
  // Each repaired node must hold the coin's own 16 bytes again, and its counter must stand at
  // exactly one, so a node repaired twice would fail here.
  for (int node : {2, 9, 17}) {
    EXPECT_TRUE(node_holds(node, coin)) << node;
    EXPECT_EQ(fix_stats(node).fix_encrypted, 1u);
  }
  ASSERT_EQ(detect_execute_ex(&ek, &coin, 1, &summary, &result, statuses), RESULT_SUCCESS);
  EXPECT_EQ(summary.authentic, 1);
  EXPECT_EQ(result.passes, 25);
  for (int i = 0; i < 25; ++i) EXPECT_NE(statuses[i], 34);
  encryption_key_result_clear(&key);
}

TEST_F(NodeRepair, FixAllMarksRepairedNodesAndSkipsWithoutHelpers) {
  EncryptionKeyCoin key = key_coin();
  CoinRecord target = issue(0, 50, 1, WALLET_FOLDER_FRACKED)[0];
  scramble(target, 4);
  // The status is set by hand because scramble changes the node only; without it the switch to
  // authentic below would prove nothing.
  target.node_status[4] = COIN_NODE_STATUS_FAILED_SUCCESS;
  FixEncryptionContext ctx = {&ops, 0, &key};
  // Three helpers are offered, but the ticket total checked at the end of this test is two: one
  // repair uses two helpers.
  const uint8_t helpers[] = {3, 7, 11};
  const uint8_t broken[] = {4};
  int fixed = -1;
  ASSERT_EQ(fix_all_encryption(&ctx, &target, helpers, 3, broken, 1, &fixed), RESULT_SUCCESS);
  EXPECT_EQ(fixed, 1);
  EXPECT_EQ(target.node_status[4], COIN_NODE_STATUS_AUTHENTIC_SUCCESS);
  EXPECT_TRUE(node_holds(4, target));

  // Helpers {3, 7} for broken {3}: one eligible helper, skipped.
  LogCapture log;
  const uint8_t two[] = {3, 7};
  const uint8_t three[] = {3};
  // A skipped node is no failure of the call: it answers success and reports the skip through
  // fixed and the log.
  ASSERT_EQ(fix_all_encryption(&ctx, &target, two, 2, three, 1, &fixed), RESULT_SUCCESS);
  EXPECT_EQ(fixed, 0);
  EXPECT_TRUE(log.contains("not enough helpers for KALDU  3 (eligible=1)"));
  // Here the helper count itself is below two, which is refused as a bad parameter, unlike the
  // case above where two were passed and one dropped out.
  EXPECT_EQ(fix_all_encryption(&ctx, &target, two, 1, three, 1, &fixed), RESULT_INVALID_PARAM);

  // The same helper twice: refused before any request.
  FixEncryptionResult r;
  EXPECT_EQ(fix_encryption(&ctx, 4, &target, 7, 7, &r), RESULT_INVALID_PARAM);
  EXPECT_EQ(total(&TestnetFixServiceStats::get_encrypt_ticket), 2u);  // only the first repair's two
  encryption_key_result_clear(&key);
}

TEST_F(NodeRepair, NodeRejectsTicketsMeantForAnotherNode) {
  EncryptionKeyCoin key = key_coin();
  CoinRecord target = issue(0, 60, 1, WALLET_FOLDER_FRACKED)[0];
  FixEncryptionContext ctx = {&ops, 0, &key};
  EncryptTicket t0, t1;
  // The 16-byte number for node 5 goes out in halves: helper 1 gets bytes 0 to 7 as part 0, helper
  // 2 gets bytes 8 to 15 as part 1.
  ASSERT_EQ(get_encrypt_ticket_checked(&ctx, 1, 5, &target, target.an[5], 0, &t0), RESULT_SUCCESS);
  ASSERT_EQ(get_encrypt_ticket_checked(&ctx, 2, 5, &target, target.an[5] + 8, 1, &t1), RESULT_SUCCESS);
  FixEncryptionResult r;
  // Both tickets name node 5 but are sent to node 6. The exchange itself succeeds, so the refusal
  // shows only in the result's flags.
  ASSERT_EQ(fix_encryption_send_locked(&ctx, 6, &target, &t0, &t1, &r), RESULT_SUCCESS);
  EXPECT_FALSE(r.part0_accepted);
  EXPECT_FALSE(r.fixed);
  t1.valid = 0;
  LogCapture log;
  EXPECT_EQ(fix_encryption_send(&ctx, 5, &target, &t0, &t1, &r), RESULT_INVALID_PARAM);
  EXPECT_TRUE(log.contains("FixEncryption: both tickets must be valid"));
  // Nodes run from 0 to 24, so 25 is the first number out of range.
  EXPECT_EQ(get_encrypt_ticket_checked(&ctx, 25, 5, &target, target.an[5], 0, &t0), RESULT_INVALID_PARAM);
  encryption_key_result_clear(&key);
}

TEST_F(NodeRepair, EscalationClassifiesStatuses) {
  EncryptionKeyCoin key = key_coin();
  FixEncryptionContext ctx = {&ops, 0, &key};
  uint8_t statuses[25];
  memset(statuses, 241, sizeof statuses);
  int fixed = -1;
  // Node 5 refused but is down: dropped, nothing left to repair.
  statuses[5] = 34;
  sim.set_unavailable(5, true);
  EXPECT_EQ(fix_encryption_escalate(&ctx, statuses, &fixed), RESULT_NOT_FOUND);
  EXPECT_EQ(fixed, 0);
  // 16, 25 and 37 make neither helpers nor broken nodes.
  sim.set_unavailable(5, false);
  memset(statuses, 16, sizeof statuses);
  statuses[0] = 25;
  statuses[1] = 37;
  statuses[2] = 241;
  statuses[5] = 34;
  EXPECT_EQ(fix_encryption_escalate(&ctx, statuses, &fixed), RESULT_NOT_FOUND);  // one helper only
  // The total covers both calls above: neither asked for a ticket before giving up.
  EXPECT_EQ(total(&TestnetFixServiceStats::get_encrypt_ticket), 0u);
  EncryptionKeyCoin none = key;
  none.found = 0;
  FixEncryptionContext bad = {&ops, 0, &none};
  // The same statuses gave RESULT_NOT_FOUND with a usable key, so this answer shows that the key
  // is checked before the statuses decide.
  EXPECT_EQ(fix_encryption_escalate(&bad, statuses, &fixed), RESULT_INVALID_PARAM);
  encryption_key_result_clear(&key);
  encryption_key_result_clear(&none);
}

}  // namespace
