/*
 * Gathers each node's verdict on its ticket into a RedeemResult, then decides whether the payment
 * stands. The result is zeroed, filled either by the redeemer's batch function or by one thread
 * per non-zero ticket, and judged only once that filling is complete. Each worker writes to its
 * own node slot alone, so the calling thread can build the totals and the bitmap without a lock
 * after joining.
 */
#include "server/ticket_redeem.h"

#include <cstring>
#include <system_error>
#include <thread>

namespace {

#ifdef OMBRIX_FAILPOINTS
int g_fail_thread_node = -1;
#endif

// Copied into the thread; the pointers in it stay valid because redeem_per_node joins every
// started thread before it returns.
struct NodeJob {
  const TicketRedeemer* redeemer;
  uint8_t node;
  uint32_t ticket;
  int8_t expected_denomination;
  uint32_t expected_serial;
  RedeemNode* slot;  // this job's own slot: written by its thread only
};

void run_node(NodeJob job) {
  uint32_t confirmed = 0;
  int8_t denomination = 0;
  uint32_t serial = 0;
  // The answer lands in locals, so a coin named by a refusing or failed node never reaches the
  // slot.
  const int rc = job.redeemer->per_node(job.node, job.ticket, job.expected_denomination, job.expected_serial,
                                        job.redeemer->user_data, &confirmed, &denomination, &serial);
  job.slot->answered = 1;
  if (rc == 0 && confirmed) {
    job.slot->success = 1;
    job.slot->denomination = denomination;
    job.slot->serial = serial;
  }
}

bool start_thread(std::thread* thread, const NodeJob& job) {
#ifdef OMBRIX_FAILPOINTS
  if (g_fail_thread_node == job.node) return false;
#endif
  // An exception escaping here would destroy threads already running but not joined, which ends
  // the process through std::terminate.
  try {
    *thread = std::thread(run_node, job);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// One thread per ticket; counts made after every thread is joined.
void redeem_per_node(const TicketRedeemer* redeemer, const uint32_t tickets[REDEEM_NODE_COUNT],
                     int8_t expected_denomination, uint32_t expected_serial, RedeemResult* out) {
  std::thread threads[REDEEM_NODE_COUNT];
  bool started[REDEEM_NODE_COUNT] = {};
  for (int i = 0; i < REDEEM_NODE_COUNT; i++) {
    if (tickets[i] == 0) {
      out->skipped++;
      continue;
    }
    memset(&out->nodes[i], 0, sizeof out->nodes[i]);
    const NodeJob job{redeemer, (uint8_t)i, tickets[i], expected_denomination, expected_serial, &out->nodes[i]};
    started[i] = start_thread(&threads[i], job);
  }
  for (int i = 0; i < REDEEM_NODE_COUNT; i++) {
    if (tickets[i] == 0) continue;
    // The join makes the worker's writes visible before success is read; joining a thread that
    // never started would throw.
    if (started[i]) threads[i].join();
    if (started[i] && out->nodes[i].success) {
      out->successes++;
      out->success_bitmap |= 1u << i;
    } else {
      out->failures++;
    }
  }
}

// The first confirming node fixes the coin; false when a later one differs.
bool confirmations_agree(const RedeemResult* r, int8_t* denomination, uint32_t* serial) {
  // With no confirmation this returns true and leaves the outputs untouched, so the quorum check
  // has to refuse that case.
  bool have = false;
  for (int i = 0; i < REDEEM_NODE_COUNT; i++) {
    const RedeemNode& n = r->nodes[i];
    if (!n.success) continue;
    if (!have) {
      *denomination = n.denomination;
      *serial = n.serial;
      have = true;
    } else if (n.denomination != *denomination || n.serial != *serial) {
      return false;
    }
  }
  return true;
}

}  // namespace

int ticket_redeem_fanout(const TicketRedeemer* redeemer, const uint32_t tickets[REDEEM_NODE_COUNT],
                         int8_t expected_denomination, uint32_t expected_serial, RedeemResult* out) {
  memset(out, 0, sizeof *out);
  const int32_t quorum = redeemer->quorum > 0 ? redeemer->quorum : TICKET_REDEEM_DEFAULT_QUORUM;
  if (redeemer->batch) {
    // The batch function must fill successes as well as the node slots, since the quorum check
    // reads that count as reported.
    if (redeemer->batch(tickets, expected_denomination, expected_serial, redeemer->user_data, out) != 0) {
      return TICKET_REDEEM_BATCH_FAILED;
    }
  } else {
    redeem_per_node(redeemer, tickets, expected_denomination, expected_serial, out);
  }
  int8_t denomination = 0;
  uint32_t serial = 0;
  if (!confirmations_agree(out, &denomination, &serial)) return TICKET_REDEEM_DISAGREEMENT;
  if (out->successes < quorum) return TICKET_REDEEM_NO_QUORUM;
  // With an expected serial of 0 the expected denomination is ignored too.
  if (expected_serial != 0 && (denomination != expected_denomination || serial != expected_serial)) {
    return TICKET_REDEEM_DISAGREEMENT;
  }
  out->ok = 1;
  out->agreed_denomination = denomination;
  out->agreed_serial = serial;
  return TICKET_REDEEM_ACCEPTED;
}

int ticket_redeem_checked(const TicketRedeemer* redeemer, const uint32_t tickets[REDEEM_NODE_COUNT],
                          int8_t expected_denomination, uint32_t expected_serial, RedeemResult* out) {
  // On this return out is left unwritten, not even zeroed.
  if (!redeemer || !tickets || !out || (!redeemer->batch && !redeemer->per_node)) return TICKET_REDEEM_UNUSABLE;
  return ticket_redeem_fanout(redeemer, tickets, expected_denomination, expected_serial, out);
}

#ifdef OMBRIX_FAILPOINTS
void ticket_redeem_test_fail_thread(int node) { g_fail_thread_node = node; }
#endif
