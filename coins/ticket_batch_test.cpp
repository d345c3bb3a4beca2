// Ticket batches: reply parsing by status, the command time-outs, and
// batches against 25 simulated nodes (a fracked coin, a refused key coin).
#include "coins/ticket_batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coins/repair_net_test_support.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"

namespace {

using namespace coin_test;

// The response points into the vector and copies nothing, so the body must outlive it and must not
// be resized while it is in use.
NodeResponse reply(uint8_t status, std::vector<uint8_t>& body) {
  NodeResponse r;
  memset(&r, 0, sizeof r);
  r.status = status;
  r.body = body.empty() ? nullptr : body.data();
  r.body_len = body.size();
  return r;
}

TEST(TicketParse, ByStatus) {
  std::vector<TicketEntry> e(10);
  // 243 with bitmap 0x00 0x02: only coin 9 is covered.
  std::vector<uint8_t> mixed = {0x00, 0x02, 0xA1, 0xB2, 0xC3, 0xD4};
  NodeResponse r = reply(KALDU_STATUS_MIXED, mixed);
  ASSERT_EQ(get_ticket_parse_checked(&r, 10, 7, e.data()), RESULT_SUCCESS);
  // Coin 9 lies in the second bitmap byte, so this fails if the bit order or the byte step is
  // wrong.
  for (int c = 0; c < 10; ++c) {
    EXPECT_EQ(e[c].node_index, 7);
    EXPECT_EQ(e[c].valid, c == 9 ? 1 : 0) << c;
  }
  const uint8_t want[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(memcmp(e[9].ticket, want, 4), 0);

  // 241 with the ticket: every coin.
  std::vector<uint8_t> all = {1, 2, 3, 4};
  r = reply(KALDU_STATUS_ALL_PASS, all);
  // Only the first 3 entries are rewritten; the other 7 keep the values of the mixed reply.
  ASSERT_EQ(get_ticket_parse(&r, 3, 0, e.data()), RESULT_SUCCESS);
  EXPECT_TRUE(e[0].valid && e[1].valid && e[2].valid);

  // Failures: short bodies and strange statuses.
  struct Case {
    uint8_t status;
    std::vector<uint8_t> body;
    int count;
    CoreResult want;
  } cases[] = {
      {KALDU_STATUS_ALL_PASS, {1, 2, 3}, 2, RESULT_ERROR},
      {KALDU_STATUS_MIXED, {0x01, 1, 2, 3}, 9, RESULT_ERROR},  // needs 2 + 4
      {KALDU_STATUS_ALL_FAIL, {}, 4, RESULT_SUCCESS},
      {KALDU_STATUS_SUCCESS, {1, 2, 3, 4}, 1, RESULT_ERROR},
  };
  for (Case& c : cases) {
    r = reply(c.status, c.body);
    EXPECT_EQ(get_ticket_parse(&r, c.count, 1, e.data()), c.want) << (int)c.status;
    // Entries 0 to 2 were valid after the all-pass reply, so these checks also show that a failing
    // parse clears old marks.
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(e[i].valid, 0);
  }
  // Only the checked variant may be given a null response; the plain one reads it straight away.
  EXPECT_EQ(get_ticket_parse_checked(nullptr, 1, 0, e.data()), RESULT_INVALID_PARAM);
  EXPECT_EQ(get_ticket_parse_checked(&r, 0, 0, e.data()), RESULT_INVALID_PARAM);
}

TEST(TicketParse, CommandTimeouts) {
  EXPECT_EQ(command_timeout_ms(FIX2_COMMAND, 5, 0), policy_timeout_ms(POLICY_OP_FIX2));
  // The override replaces the policy value as it is, with no scaling by the 5 coins.
  EXPECT_EQ(command_timeout_ms(FIX2_COMMAND, 5, 7000), 7000u);
  EXPECT_EQ(command_timeout_ms(GET_TICKET_COMMAND, 1, 0), policy_timeout_ms(POLICY_OP_GET_TICKET));
  EXPECT_EQ(command_timeout_ms(FIND_COMMAND, 1, 0), policy_timeout_ms(POLICY_OP_FIND));
  EXPECT_EQ(command_timeout_ms(MAKE_CHANGE_COMMAND, 1, 0), policy_timeout_ms(POLICY_OP_MAKE_CHANGE));
  // Command code 3 has no case of its own and must fall to the default.
  EXPECT_EQ(command_timeout_ms(3, 1, 0), policy_timeout_ms(POLICY_OP_DEFAULT));
}

class TicketBatchNet : public RepairNet {};

// The damage splits the nodes into four groups: 0 to 2 fail both coins, 3 and 4 pass only coin 1,
// 5 to 23 pass both, and 24 is never sent.
TEST_F(TicketBatchNet, TicketsFromThePassingNodes) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 10, 2, WALLET_FOLDER_FRACKED);
  for (int node = 0; node < 5; ++node) scramble(coins[0], node);
  for (int node = 0; node < 3; ++node) scramble(coins[1], node);
  uint8_t list[25];
  for (int i = 0; i < 25; ++i) list[i] = (uint8_t)i;
  // Node 24 is unavailable before the send, so it must count as skipped and not as an error.
  sim.set_unavailable(24, true);
  EncKey ek = {&key, ENC_TYPE_KEY_COIN, nullptr, 0};
  TicketBatch batch;
  uint8_t statuses[25];
  ASSERT_EQ(get_ticket_batch_with_status(&ek, coins.data(), 2, list, 25, &batch, statuses), RESULT_SUCCESS);
  EXPECT_EQ(batch.node_count, 25);
  EXPECT_EQ(batch.tickets_received, 21);  // nodes 3 to 23
  EXPECT_EQ(batch.skipped, 1);
  // Refusing nodes gave a proper answer, so nodes 0 to 2 do not count here.
  EXPECT_EQ(batch.errors, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(batch.node_state[i], TICKET_NODE_REFUSED);
  EXPECT_EQ(batch.node_state[3], TICKET_NODE_RECEIVED);  // covers coin 1 only
  EXPECT_EQ(batch.node_state[24], TICKET_NODE_SKIPPED);
  ASSERT_NE(batch.coin_has_ticket, nullptr);
  // The index is coin times 25 plus node: at node 3, coin 0 is scrambled and coin 1 is not, while
  // node 5 covers coin 0.
  EXPECT_EQ(batch.coin_has_ticket[0 * 25 + 3], 0);
  EXPECT_EQ(batch.coin_has_ticket[1 * 25 + 3], 1);
  EXPECT_EQ(batch.coin_has_ticket[0 * 25 + 5], 1);
  // The list is 0 to 24 in order, so list position and node index coincide here; in general
  // tickets goes by position.
  EXPECT_TRUE(batch.tickets[3].valid);
  EXPECT_EQ(batch.tickets[3].node_index, 3);
  EXPECT_FALSE(batch.tickets[0].valid);
  ticket_batch_free(&batch);
  encryption_key_result_clear(&key);
}

// Walks both sides of the majority threshold with the same six listed nodes, then checks the
// refused arguments.
TEST_F(TicketBatchNet, KeyRefusedByMostListedNodes) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 20, 1, WALLET_FOLDER_FRACKED);
  const uint8_t list[6] = {0, 1, 2, 3, 4, 5};
  EncKey ek = {&key, ENC_TYPE_KEY_COIN, nullptr, 0};
  TicketBatch batch;
  uint8_t statuses[25];
  // 4 of 6 refuse: threshold 6 / 2 + 1 = 4.
  for (int node = 0; node < 4; ++node) set_knob(node, [](TestnetNodeKnobs* k) { k->refuse_key_coin = 1; });
  EXPECT_EQ(get_ticket_batch_with_status(&ek, coins.data(), 1, list, 6, &batch, statuses), RESULT_HELPER_REJECTED);
  // The rejected batch holds no arrays, which is why the second run may reuse it without a free in
  // between.
  EXPECT_EQ(batch.tickets, nullptr);
  // The per-node statuses survive the rejection, so a caller can still see which nodes refused the
  // key.
  EXPECT_EQ(statuses[0], 34);
  // 2 of them not sent and 3 refusing: below the threshold, the run goes on.
  set_knob(3, [](TestnetNodeKnobs* k) { k->refuse_key_coin = 0; });
  sim.set_unavailable(4, true);
  sim.set_unavailable(5, true);
  LogCapture log;
  ASSERT_EQ(get_ticket_batch_with_status(&ek, coins.data(), 1, list, 6, &batch, statuses), RESULT_SUCCESS);
  // Nodes 0 to 2 refuse the key and 4 and 5 are not sent, which leaves node 3 as the only one to
  // give a ticket.
  EXPECT_EQ(batch.tickets_received, 1);
  EXPECT_EQ(batch.skipped, 2);
  EXPECT_TRUE(log.contains("returned status 34 (below threshold 4, continuing)"));
  ticket_batch_free(&batch);

  // The EncKey itself is present and only its key coin is missing, so the wrapper lets it through
  // and get_ticket_batch refuses it.
  EncKey none = {nullptr, ENC_TYPE_KEY_COIN, nullptr, 0};
  EXPECT_EQ(get_ticket_batch_checked(&none, coins.data(), 1, list, 6, &batch), RESULT_INVALID_PARAM);
  EXPECT_EQ(get_ticket_batch_checked(&ek, coins.data(), 0, list, 6, &batch), RESULT_INVALID_PARAM);
  encryption_key_result_clear(&key);
}

}  // namespace
