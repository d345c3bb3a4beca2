// FIX2: the body and its ticket slots, the 13-ticket rule on both sides, and
// node answers against 25 simulated nodes.
#include "coins/fix2.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "coins/repair_net_test_support.h"

namespace {

using namespace coin_test;

// Builds 25 slots in node order, the first `valid_count` of them valid. Each slot gets a ticket,
// valid or not: node 0 has bytes 1 to 4, node 24 has 97 to 100. As no byte is zero, a zeroed slot
// in a body shows that the valid flag decided, not the ticket's contents.
std::vector<TicketEntry> slots(int valid_count) {
  std::vector<TicketEntry> s(25);
  for (int i = 0; i < 25; ++i) {
    memset(&s[i], 0, sizeof s[i]);
    s[i].node_index = (uint8_t)i;
    s[i].valid = i < valid_count;
    for (int b = 0; b < 4; ++b) s[i].ticket[b] = (uint8_t)(i * 4 + b + 1);
  }
  return s;
}

TEST(Fix2Body, SlotsKeepTheirPositions) {
  CoinRecord coins[2] = {make_coin(77, 1), make_coin(78, -2)};
  std::vector<TicketEntry> s = slots(13);
  s[3].valid = 0;   // a hole in the middle
  s[20].valid = 1;  // still 13 valid
  uint8_t* body = nullptr;
  size_t length = 0;
  ASSERT_EQ(fix2_build_body(coins, 2, 6, s.data(), 25, &body, &length), RESULT_SUCCESS);
  // Two coin records of 21 bytes and 25 tickets of 4 bytes make 142. The second record starts at
  // byte 21 and the tickets at byte 42.
  ASSERT_EQ(length, 2u * 21 + 100);
  EXPECT_EQ(body[0], 1);
  EXPECT_EQ(body[4], 77);
  EXPECT_EQ(memcmp(body + 5, coins[0].an[6], 16), 0);
  EXPECT_EQ((int8_t)body[21], -2);
  const uint8_t* tail = body + 42;
  EXPECT_EQ(memcmp(tail + 0 * 4, s[0].ticket, 4), 0);
  const uint8_t zero[4] = {0, 0, 0, 0};
  EXPECT_EQ(memcmp(tail + 3 * 4, zero, 4), 0);
  EXPECT_EQ(memcmp(tail + 20 * 4, s[20].ticket, 4), 0);
  // Slot 24 is not valid, so its bytes 97 to 100 must not reach the body.
  EXPECT_EQ(memcmp(tail + 24 * 4, zero, 4), 0);
  free(body);

  LogCapture log;
  // The array still holds 13 valid tickets here, so the slot count alone causes the refusal.
  EXPECT_EQ(fix2_build_body(coins, 2, 6, s.data(), 24, &body, &length), RESULT_INVALID_PARAM);
  EXPECT_TRUE(log.contains("Fix: ticket_count must be 25, got 24"));
  std::vector<TicketEntry> twelve = slots(12);
  EXPECT_EQ(fix2_build_body(coins, 2, 6, twelve.data(), 25, &body, &length), RESULT_INVALID_PARAM);
  EXPECT_TRUE(log.contains("Fix: Need at least 13 valid tickets, got 12"));
  // Node indexes run from 0 to 24, so 25 is the first one out of range.
  EXPECT_EQ(fix2_build_body(coins, 2, 25, s.data(), 25, &body, &length), RESULT_INVALID_PARAM);
}

class Fix2Net : public RepairNet {};

TEST_F(Fix2Net, TwelveTicketsSendNothingAndSayWhy) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 30, 1, WALLET_FOLDER_FRACKED);
  EncKey ek = {&key, ENC_TYPE_KEY_COIN, nullptr, 0};
  std::vector<TicketEntry> s = slots(12);
  const uint8_t failing[2] = {20, 21};
  FixResult result;
  LogCapture log;
  EXPECT_EQ(fix_locked(&ek, coins.data(), 1, failing, 2, s.data(), 25, &result, nullptr), RESULT_INVALID_PARAM);
  EXPECT_TRUE(log.contains("Fix: Not enough valid tickets (12 < 13)"));
  EXPECT_EQ(total(&TestnetFixServiceStats::fix2), 0u);

  // No failing node: cleared, nothing sent.
  memset(&result, 0xEE, sizeof result);
  // The count of 0 applies, not the array's two entries. The twelve tickets are no obstacle when
  // there is no node to fix, and the 0xEE fill ensures that zeros below were written by this call.
  ASSERT_EQ(fix_execute(&ek, coins.data(), 1, failing, 0, s.data(), 25, &result, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(result.fixed + result.rejected + result.errors + result.skipped, 0);
  EXPECT_EQ(total(&TestnetFixServiceStats::fix2), 0u);
  encryption_key_result_clear(&key);
}

TEST_F(Fix2Net, NodesAdoptOnlyWithThirteenRealTicketsFromOthers) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 40, 3, WALLET_FOLDER_FRACKED);
  for (const CoinRecord& c : coins) scramble(c, 20);
  EncKey ek = {&key, ENC_TYPE_KEY_COIN, nullptr, 0};
  const uint8_t failing[1] = {20};
  FixResult result;

  // Made-up tickets: the node fixes nothing.
  std::vector<TicketEntry> forged = slots(13);
  // One row per coin and one column per node: the cell is coin * 25 + node.
  std::vector<uint8_t> matrix(3 * 25, 0);
  ASSERT_EQ(fix_execute(&ek, coins.data(), 3, failing, 1, forged.data(), 25, &result, matrix.data()), RESULT_SUCCESS);
  // Counts nodes, not coins: three coins refused by one node give 1. The call itself still
  // succeeds, so callers must look at the result to see a refusal.
  EXPECT_EQ(result.rejected, 1);
  EXPECT_EQ(result.node_status[20], 242);
  EXPECT_FALSE(node_holds(20, coins[0]));

  // Real tickets from 13 other nodes, for coins 0 and 2 only.
  CoinRecord vouched[2] = {coins[0], coins[2]};
  // Nodes 0 to 12 issue the tickets, so node 20, the one being fixed, does not vouch for itself.
  uint8_t list[13];
  for (int i = 0; i < 13; ++i) list[i] = (uint8_t)i;
  TicketBatch batch;
  ASSERT_EQ(get_ticket_batch_checked(&ek, vouched, 2, list, 13, &batch), RESULT_SUCCESS);
  ASSERT_EQ(batch.tickets_received, 13);
  std::vector<TicketEntry> real = slots(0);
  // Tickets go in by node index, not in batch order, because a slot's position names its node in
  // the body. The copies are made before the batch is freed, and the twelve slots without a ticket
  // stay invalid.
  for (int k = 0; k < batch.ticket_count; ++k) real[batch.tickets[k].node_index] = batch.tickets[k];
  ticket_batch_free(&batch);
  ASSERT_EQ(fix_execute(&ek, coins.data(), 3, failing, 1, real.data(), 25, &result, matrix.data()), RESULT_SUCCESS);
  // One node counts as fixed although it adopted only two of the three coins; the matrix cells 20,
  // 45 and 70 tell which.
  EXPECT_EQ(result.fixed, 1);
  EXPECT_EQ(result.node_status[20], 243);
  EXPECT_EQ(matrix[0 * 25 + 20], 1);
  EXPECT_EQ(matrix[1 * 25 + 20], 0);
  EXPECT_EQ(matrix[2 * 25 + 20], 1);
  EXPECT_TRUE(node_holds(20, coins[0]));
  EXPECT_FALSE(node_holds(20, coins[1]));

  encryption_key_result_clear(&key);
}

}  // namespace
