// The payment rules of a paid session open: per-node threads and the batch
// function, agreement before quorum, the expected coin, skipped nodes.
#include "server/ticket_redeem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace {

// What each node answers: 0 confirms the coin below, 1 refuses, 2 fails the
// exchange; serial 0 means the default coin.
struct Nodes {
  int behaviour[REDEEM_NODE_COUNT] = {};
  uint32_t serial[REDEEM_NODE_COUNT] = {};
  int8_t denomination = 3;
  // Atomic because per_node runs on several threads at once, all sharing this one object.
  std::atomic<int> asked{0};
  std::atomic<uint32_t> asked_mask{0};
};

int per_node(uint8_t node, uint32_t, int8_t, uint32_t, void* user, uint32_t* confirmed, int8_t* den, uint32_t* sn) {
  Nodes* n = static_cast<Nodes*>(user);
  n->asked++;
  n->asked_mask |= 1u << node;
  // Leaves the outputs unwritten, as a failed exchange may; a refusal instead returns 0 with a
  // coin filled in but confirmed at 0.
  if (n->behaviour[node] == 2) return -1;
  *confirmed = n->behaviour[node] == 0;
  *den = n->denomination;
  *sn = n->serial[node] ? n->serial[node] : 9001;
  return 0;
}

void tickets_for(int count, uint32_t tickets[REDEEM_NODE_COUNT]) {
  // The 0x100 base keeps node 0's ticket non-zero, since 0 means no ticket.
  for (int i = 0; i < REDEEM_NODE_COUNT; i++) tickets[i] = i < count ? 0x100u + (uint32_t)i : 0;
}

// Nodes past confirming + refusing get no ticket, so the sum may not exceed REDEEM_NODE_COUNT.
struct FanoutCase {
  const char* name;
  int confirming;  // nodes 0..confirming-1 confirm
  int refusing;    // the next ones refuse (half of them fail the exchange)
  // Must be below confirming, because the serial of a node that does not confirm is never
  // compared.
  int odd_serial;  // a confirming node naming serial 9002, or -1
  uint32_t expected_serial;
  int8_t expected_denomination;
  int want;
};

TEST(TicketRedeem, RulesOverPerNodeThreads) {
  const FanoutCase cases[] = {
      {"13 confirm, 12 fail", 13, 12, -1, 9001, 3, TICKET_REDEEM_ACCEPTED},
      {"12 confirm, 13 fail", 12, 13, -1, 9001, 3, TICKET_REDEEM_NO_QUORUM},
      {"20 confirm, one names another serial", 20, 5, 11, 9001, 3, TICKET_REDEEM_DISAGREEMENT},
      {"disagreement wins over a missing quorum", 2, 23, 1, 9001, 3, TICKET_REDEEM_DISAGREEMENT},
      {"no expected coin accepts the agreed one", 13, 0, -1, 0, 0, TICKET_REDEEM_ACCEPTED},
      {"agreed on another denomination", 13, 0, -1, 9001, 4, TICKET_REDEEM_DISAGREEMENT},
  };
  for (const FanoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Nodes nodes;
    // Odd nodes refuse and even ones fail the exchange: with 13 confirming and 12 refusing, node
    // 13 refuses and node 14 fails. Both kinds must count as failures.
    for (int i = c.confirming; i < c.confirming + c.refusing; i++) nodes.behaviour[i] = (i % 2) ? 1 : 2;
    if (c.odd_serial >= 0) nodes.serial[c.odd_serial] = 9002;
    uint32_t tickets[REDEEM_NODE_COUNT];
    tickets_for(c.confirming + c.refusing, tickets);
    // A quorum of 0 selects the default, so 13 confirmations pass and 12 do not.
    TicketRedeemer r{per_node, nullptr, &nodes, 0};
    RedeemResult out;
    EXPECT_EQ(ticket_redeem_checked(&r, tickets, c.expected_denomination, c.expected_serial, &out), c.want);
    // The counts hold for rejected payments too, because every ticket is redeemed before any rule
    // is applied.
    EXPECT_EQ(out.successes, c.confirming);
    EXPECT_EQ(out.failures, c.refusing);
    EXPECT_EQ(out.ok, c.want == TICKET_REDEEM_ACCEPTED ? 1u : 0u);
    if (c.want == TICKET_REDEEM_ACCEPTED) {
      EXPECT_EQ(out.agreed_denomination, 3);
      EXPECT_EQ(out.agreed_serial, 9001u);
      // Nodes 0 to 12 confirming set the low 13 bits, 0x1FFF.
      EXPECT_EQ(out.success_bitmap, (1u << c.confirming) - 1);
    }
  }
}

TEST(TicketRedeem, NodesWithoutATicketAreSkippedAndNeverAsked) {
  Nodes nodes;
  uint32_t tickets[REDEEM_NODE_COUNT];
  tickets_for(14, tickets);
  TicketRedeemer r{per_node, nullptr, &nodes, 13};
  RedeemResult out;
  EXPECT_EQ(ticket_redeem_checked(&r, tickets, 3, 9001, &out), TICKET_REDEEM_ACCEPTED);
  // Of 25 nodes, 14 hold tickets, which leaves 11 skipped.
  EXPECT_EQ(out.skipped, 11);
  EXPECT_EQ(out.successes, 14);
  EXPECT_EQ(nodes.asked.load(), 14);
  EXPECT_EQ(nodes.asked_mask.load(), (1u << 14) - 1);
  // The fan-out zeroes the result and no thread ran for these nodes, so answered stays 0.
  for (int i = 14; i < REDEEM_NODE_COUNT; i++) EXPECT_EQ(out.nodes[i].answered, 0u) << i;
}

#ifdef OMBRIX_FAILPOINTS
TEST(TicketRedeem, AThreadThatCannotStartIsAFailedNode) {
  Nodes nodes;
  uint32_t tickets[REDEEM_NODE_COUNT];
  // Exactly as many tickets as the default quorum, so losing one node leaves 12 confirmations and
  // tips the result to no quorum.
  tickets_for(13, tickets);
  TicketRedeemer r{per_node, nullptr, &nodes, 0};
  RedeemResult out;
  ticket_redeem_test_fail_thread(4);
  EXPECT_EQ(ticket_redeem_checked(&r, tickets, 3, 9001, &out), TICKET_REDEEM_NO_QUORUM);
  // The failpoint is a global that outlives this test; left set, it would fail node 4 in later
  // tests of the same process.
  ticket_redeem_test_fail_thread(-1);
  EXPECT_EQ(out.successes, 12);
  EXPECT_EQ(out.failures, 1);
  // An unset answered tells a node whose thread never started from one that was asked and refused.
  EXPECT_EQ(out.nodes[4].answered, 0u);
  EXPECT_EQ(nodes.asked.load(), 12);
}
#endif

// Any non-zero return ends the fan-out before agreement or quorum is looked at.
int batch_fails(const uint32_t*, int8_t, uint32_t, void*, RedeemResult*) { return -1; }

// 13 confirmations; node 20 names serial 9002 when user is non-null.
int batch_ok(const uint32_t tickets[REDEEM_NODE_COUNT], int8_t den, uint32_t, void* user, RedeemResult* out) {
  // Adds to the counters without clearing them, relying on the fan-out having zeroed the result
  // before the call.
  for (int i = 0; i < REDEEM_NODE_COUNT; i++) {
    if (!tickets[i]) {
      out->skipped++;
      continue;
    }
    // The denomination echoes the expected one, so only the serial can cause a disagreement.
    out->nodes[i] = RedeemNode{1, 1, den, (user && i == 20) ? 9002u : 9001u};
    out->successes++;
    out->success_bitmap |= 1u << i;
  }
  return 0;
}

TEST(TicketRedeem, BatchFunctionAndMissingRedeemer) {
  uint32_t tickets[REDEEM_NODE_COUNT];
  tickets_for(25, tickets);
  RedeemResult out;
  TicketRedeemer ok{nullptr, batch_ok, nullptr, 0};
  EXPECT_EQ(ticket_redeem_checked(&ok, tickets, 3, 9001, &out), TICKET_REDEEM_ACCEPTED);
  EXPECT_EQ(out.agreed_serial, 9001u);
  // Only the pointer being non-null matters to batch_ok; the value is never read.
  int odd = 1;
  TicketRedeemer disagree{nullptr, batch_ok, &odd, 0};
  // Expecting serial 0 turns the expected-coin check off, so the disagreement can only come from
  // node 20 differing from the first confirming node.
  EXPECT_EQ(ticket_redeem_checked(&disagree, tickets, 3, 0, &out), TICKET_REDEEM_DISAGREEMENT);
  TicketRedeemer failing{nullptr, batch_fails, nullptr, 0};
  EXPECT_EQ(ticket_redeem_checked(&failing, tickets, 3, 9001, &out), TICKET_REDEEM_BATCH_FAILED);
  TicketRedeemer none{nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(ticket_redeem_checked(&none, tickets, 3, 9001, &out), TICKET_REDEEM_UNUSABLE);
  // Uses the working redeemer, so the null tickets alone account for the answer.
  EXPECT_EQ(ticket_redeem_checked(&ok, nullptr, 3, 9001, &out), TICKET_REDEEM_UNUSABLE);
}

}  // namespace
