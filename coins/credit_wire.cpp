/*
 * Builds the request bodies of commands 176 (authenticate), 178 (get_sns) and 177 (pickup) and
 * turns the nodes' replies into decisions. A body starts with the transaction id of the node it is
 * for, and its coin entries carry that node's authenticity number alone. The tallies sort each
 * node's outcome into counters, read usable replies through the length-checking readers, and then
 * settle each coin, slot or target by comparing its votes with COIN_NODE_QUORUM. Results go into
 * the caller's structs; nothing is kept between calls.
 */
#include "coins/credit_wire.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "core/coin_status.h"
#include "core/log.h"
#include "core/wire_codec.h"

namespace {

constexpr int kNodes = COIN_NODE_COUNT;

// Bits run from the lowest of each byte: i = 10 is bit 2 of byte 1. An index past the bitmap reads
// as 0, so a short bitmap counts as a no for the coins it does not cover.
bool bit_set(const uint8_t* bitmap, size_t bitmap_len, int i) {
  return (size_t)(i / 8) < bitmap_len && (bitmap[i / 8] >> (i % 8)) & 1;
}

size_t held_length(const NodeResult& r) { return r.response_held ? r.response.body_len : 0; }

// Status as the per-node line shows it: -1 not asked, -2 timed out.
int shown_status(const NodeResult& r) {
  if (!r.sent) return -1;
  if (r.timed_out) return -2;
  // Reached when the node was sent to and did not time out. Without an answer the status comes
  // from the executor, so the log line still carries a reason.
  return r.answered ? r.status : executor_result_enc_status(&r);
}

// The command goes in as a number: text arguments are masked in the log.
void log_node(int command, int node, const NodeResult& r) {
  const int status = shown_status(r);
  // The mask keeps the hex to one byte: -1 prints as 0xFF and -2 as 0xFE. The decimal value tells
  // these from real status bytes 255 and 254.
  log_info(LOG_CMD, "%d KALDU %d: status=%d (0x%02X) body=%zu", command, node, status, status & 0xFF, held_length(r));
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

CoreResult credit_authenticate_body(const CreditTxn* txn, int node, const LegacyCoin* coins, int count,
                                    uint8_t generation, std::vector<uint8_t>* out) {
  // Zero coins are accepted, and coins may then be null; the body is the head alone.
  if (txn == nullptr || out == nullptr || node < 0 || node >= kNodes || count < 0 || count > CREDIT_MAX_COINS ||
      (count > 0 && coins == nullptr))
    return RESULT_INVALID_PARAM;
  // Filling with zeros first matters: the head bytes not set below, such as 18 to 33, go out as
  // zero.
  out->assign(CREDIT_AUTH_HEAD_SIZE + (size_t)count * CREDIT_ENTRY_SIZE, 0);
  uint8_t* p = out->data();
  memcpy(p, txn->ids[node], CREDIT_TXN_ID_SIZE);
  be_put16(p + 16, (uint16_t)count);
  p[34] = generation;
  p += CREDIT_AUTH_HEAD_SIZE;
  for (int i = 0; i < count; ++i, p += CREDIT_ENTRY_SIZE) {
    p[0] = coins[i].kind;
    be_put32(p + 1, coins[i].serial_number);
    // Each node is sent its own number of the coin and none of the others, so a body must not be
    // reused for another node.
    memcpy(p + 5, coins[i].an[node], COIN_AN_SIZE);
  }
  return RESULT_SUCCESS;
}

CoreResult credit_get_sns_body(const CreditTxn* txn, int node, const uint8_t wanted[CREDIT_SLOTS],
                               const uint32_t start[CREDIT_SLOTS], std::vector<uint8_t>* out) {
  if (txn == nullptr || wanted == nullptr || start == nullptr || out == nullptr || node < 0 || node >= kNodes)
    return RESULT_INVALID_PARAM;
  out->assign(CREDIT_GET_SNS_BODY_SIZE, 0);
  uint8_t* p = out->data();
  memcpy(p, txn->ids[node], CREDIT_TXN_ID_SIZE);
  for (int s = 0; s < CREDIT_SLOTS; ++s) {
    // Any non-zero flag is sent as CREDIT_SLOT_WANTED. Flags are one byte each from offset 16,
    // starts four bytes each from offset 23, so slot 2 has its flag at 18 and its start at 31.
    p[16 + s] = wanted[s] ? CREDIT_SLOT_WANTED : 0;
    be_put32(p + 23 + 4 * s, start[s]);
  }
  return RESULT_SUCCESS;
}

CoreResult credit_pickup_body(const CreditTxn* txn, int node, const CoinRecord* targets, int count,
                              std::vector<uint8_t>* out) {
  // Unlike authenticate, a pickup needs at least one target. No count is written into the head; it
  // shows only in the body's length.
  if (txn == nullptr || targets == nullptr || out == nullptr || node < 0 || node >= kNodes || count < 1 ||
      count > CREDIT_MAX_COINS)
    return RESULT_INVALID_PARAM;
  out->assign(CREDIT_PICKUP_HEAD_SIZE + (size_t)count * CREDIT_ENTRY_SIZE, 0);
  uint8_t* p = out->data();
  memcpy(p, txn->ids[node], CREDIT_TXN_ID_SIZE);
  p += CREDIT_PICKUP_HEAD_SIZE;
  for (int i = 0; i < count; ++i, p += CREDIT_ENTRY_SIZE) {
    p[0] = (uint8_t)targets[i].denomination;
    be_put32(p + 1, targets[i].serial_number);
    memcpy(p + 5, targets[i].an[node], COIN_AN_SIZE);
  }
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Readers

bool credit_reply_usable(const NodeResult* r) {
  // Says that the status allows a body to be read, not that the body is long enough; the readers
  // below check the length themselves.
  if (r == nullptr || !r->answered || !r->response_held) return false;
  const uint8_t s = r->status;
  return s == KALDU_STATUS_ALL_PASS || s == KALDU_STATUS_ALL_FAIL || s == KALDU_STATUS_MIXED ||
         s == KALDU_STATUS_SUCCESS;
}

bool credit_read_value_bitmap(const uint8_t* body, size_t length, int count, uint64_t* value, uint8_t* bits) {
  // Cleared before any check, so a caller that reuses one buffer for several nodes never sees the
  // previous node's bits after a failure.
  if (count > 0 && bits != nullptr) memset(bits, 0, (size_t)count);
  if (body == nullptr || length < CREDIT_BITMAP_OFFSET) return false;
  if (value != nullptr) *value = be_get64(body + CREDIT_VALUE_OFFSET);
  // With a null bits pointer only the value is read. For 12 coins and a one-byte bitmap, coins 8
  // to 11 read as 0.
  if (bits != nullptr)
    for (int i = 0; i < count; ++i)
      bits[i] = bit_set(body + CREDIT_BITMAP_OFFSET, length - CREDIT_BITMAP_OFFSET, i) ? 1 : 0;
  return true;
}

// Walks the slots in order, since a slot's data begins where the previous one ends. False means
// only that the head is short; a body cut off later returns true with the slots read so far marked
// in read.
bool credit_read_sns_answer(const uint8_t* body, size_t length, const uint8_t request[CREDIT_SLOTS],
                            CreditSnsAnswer* out) {
  memset(out, 0, sizeof *out);
  if (body == nullptr || length < CREDIT_SNS_HEAD_SIZE) return false;
  size_t at = CREDIT_SNS_HEAD_SIZE;
  for (int s = 0; s < CREDIT_SLOTS; ++s) {
    // The kind is stored even when the slot's data turns out missing, so callers must test read
    // before trusting kind.
    out->kind[s] = body[s];
    size_t need;
    switch (body[s]) {
      case CREDIT_SLOT_KIND_RANGE:
        need = 0;
        break;
      case CREDIT_SLOT_KIND_LIST:
        // 16 bytes per unit of request, which matches the 4 numbers of 4 bytes the tally takes
        // from a list.
        need = 16 * (size_t)request[s];
        break;
      case CREDIT_SLOT_KIND_NONE:
        need = 8;
        break;
      default:
        // The data length of an unknown kind is not known, so the slots after it cannot be located
        // and stay unread.
        return true;
    }
    // at never passes length, because it moves only after this check, so the subtraction cannot
    // wrap.
    if (length - at < need) return true;
    out->read[s] = 1;
    // Points into the reply body instead of copying, so the body must outlive the answer.
    if (body[s] == CREDIT_SLOT_KIND_LIST) out->list[s] = body + at;
    if (body[s] == CREDIT_SLOT_KIND_NONE) {
      static const uint8_t zero[8] = {0};
      // Only eight zero bytes make a valid "none"; the tally ignores this kind with other content.
      out->none_zero[s] = memcmp(body + at, zero, 8) == 0;
    }
    at += need;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Tallies

namespace {

// A node not asked (skipped) or not knowing the transaction (an error) is
// counted here: true. Any other outcome is the caller's.
template <typename Counts>
bool count_unasked_or_unknown(const NodeResult& r, Counts* out) {
  if (!r.sent) {
    ++out->skipped;
    return true;
  }
  if (r.answered && r.status == CREDIT_STATUS_UNKNOWN_TXN) {
    // unknown_txn is a part of errors, not a separate total; adding the two would count the node
    // twice.
    ++out->errors;
    ++out->unknown_txn;
    return true;
  }
  return false;
}

}  // namespace

void credit_authenticate_tally(const ExecutorResults* results, int count, AuthenticateResult* out) {
  memset(out, 0, sizeof *out);
  count = std::clamp(count, 0, (int)CREDIT_MAX_COINS);
  out->count = count;
  // The extra element keeps data() a usable pointer when count is 0.
  std::vector<uint8_t> bits((size_t)count + 1);
  for (int n = 0; n < kNodes; ++n) {
    const NodeResult& r = results->nodes[n];
    log_node(176, n, r);
    if (count_unasked_or_unknown(r, out)) continue;
    if (r.answered && r.status == CREDIT_STATUS_LEGACY_DB) {
      ++out->errors;
      ++out->legacy_db;
    } else if (credit_reply_usable(&r)) {
      if (credit_read_value_bitmap(r.response.body, r.response.body_len, count, &out->node_value[n], bits.data())) {
        ++out->bodies;
        // Tells a node that reported a value of 0 from one that sent no readable body, as
        // node_value is 0 in both cases.
        out->node_body[n] = 1;
        for (int i = 0; i < count; ++i)
          if (bits[(size_t)i] && out->accepts[i] < 255) ++out->accepts[i];
      } else {
        ++out->errors;
      }
    } else if (r.timed_out) {
      ++out->timeouts;
    } else {
      ++out->errors;
    }
  }
  for (int i = 0; i < count; ++i) {
    out->credited[i] = out->accepts[i] >= COIN_NODE_QUORUM;
    out->credited_count += out->credited[i];
  }
  log_info(LOG_CMD,
           "176 authenticate: %d bodies, %d timeout, %d error (%d unknown-txn, %d legacy-db), %d skipped; %d/%d coins "
           "credited on >=%d KALDU (%ums)",
           out->bodies, out->timeouts, out->errors, out->unknown_txn, out->legacy_db, out->skipped, out->credited_count,
           count, (int)COIN_NODE_QUORUM, results->elapsed_ms);
}

void credit_get_sns_tally(const ExecutorResults* results, const uint8_t request[CREDIT_SLOTS],
                          const uint32_t start[CREDIT_SLOTS], SerialNumberOffer* out) {
  memset(out, 0, sizeof *out);
  uint8_t req[CREDIT_SLOTS];
  // Brings any non-zero request to the flag the body was built with, so reader and vote loops
  // expect the same list length.
  for (int s = 0; s < CREDIT_SLOTS; ++s) req[s] = request[s] ? CREDIT_SLOT_WANTED : 0;
  // Lists in these answers point into the bodies held by results, which must stay in place until
  // the voting ends.
  CreditSnsAnswer answers[kNodes];
  bool usable[kNodes] = {false};
  for (int n = 0; n < kNodes; ++n) {
    const NodeResult& r = results->nodes[n];
    log_node(178, n, r);
    if (count_unasked_or_unknown(r, out)) continue;
    if (r.timed_out) {
      ++out->timeouts;
    } else if (credit_reply_usable(&r) &&
               credit_read_sns_answer(r.response.body, r.response.body_len, req, &answers[n])) {
      usable[n] = true;
      ++out->success;
    } else {
      ++out->errors;
    }
  }
  for (int s = 0; s < CREDIT_SLOTS; ++s) {
    if (!req[s]) continue;
    const uint32_t span = 4u * req[s];
    int responders = 0, kind0 = 0, none = 0;
    // A node votes once per number: a list naming a number twice must not let one node make a quorum.
    struct Votes {
      int count;
      int last_node;
    };
    std::unordered_map<uint32_t, Votes> votes;
    std::vector<uint32_t> order;  // first sightings
    auto vote = [&](uint32_t sn, int node) {
      if (sn == 0) return;  // padding; never a coin
      auto it = votes.find(sn);
      if (it != votes.end()) {
        // Remembering the last node is enough, because the loop below finishes one node's numbers
        // before it starts the next.
        if (it->second.last_node == node) return;
        ++it->second.count;
        it->second.last_node = node;
      } else if ((int)order.size() < CREDIT_SLOT_VOTES_MAX) {
        // Once the limit of distinct numbers is reached new ones are dropped, while those already
        // listed go on gaining votes.
        votes.emplace(sn, Votes{1, node});
        order.push_back(sn);
      }
    };
    for (int n = 0; n < kNodes; ++n) {
      if (!usable[n]) continue;
      // Counted before the read check: a node whose slot could not be read still counts as a
      // responder, and so prevents the whole-range shortcut below.
      ++responders;
      const CreditSnsAnswer& a = answers[n];
      if (!a.read[s]) continue;
      if (a.kind[s] == CREDIT_SLOT_KIND_RANGE) {
        ++kind0;
        for (uint32_t k = 0; k < span; ++k) vote(start[s] + k, n);
      } else if (a.kind[s] == CREDIT_SLOT_KIND_LIST) {
        for (uint32_t k = 0; k < span; ++k) vote(be_get32(a.list[s] + 4 * k), n);
      } else if (a.none_zero[s]) {
        ++none;
      }
    }
    // Too few usable replies leave the slot as cleared at the start: no numbers and has_none 0.
    if (responders < COIN_NODE_QUORUM) continue;
    if (none >= COIN_NODE_QUORUM) out->has_none[s] = 1;
    // When all responders confirm the whole range it is offered as it stands. A single other reply
    // sends the slot to the vote count, where range replies still vote for each of their numbers.
    if (kind0 == responders) {
      int32_t k = 0;
      // Start 100 with a span of 4 offers 100 to 103; start 0 offers 1, 2 and 3, as 0 is left out.
      for (uint32_t i = 0; i < span && k < CREDIT_SLOT_LIST_MAX; ++i)
        if (start[s] + i != 0) out->sns[s][k++] = start[s] + i;
      out->sn_count[s] = k;
      continue;
    }
    std::vector<std::pair<int, uint32_t>> strong;
    for (uint32_t sn : order) {
      const int v = votes[sn].count;
      if (v >= COIN_NODE_QUORUM) strong.emplace_back(v, sn);
    }
    // Most votes first, then the lower number. With 25 votes for 700 and 20 each for 900 and 300,
    // the order is 700, 300, 900, whatever order the replies named them in.
    std::sort(strong.begin(), strong.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    const size_t take = std::min(strong.size(), (size_t)CREDIT_SLOT_LIST_MAX);
    for (size_t k = 0; k < take; ++k) out->sns[s][k] = strong[k].second;
    out->sn_count[s] = (int32_t)take;
  }
  log_info(LOG_CMD, "178 get_sns: %d success, %d timeout, %d error, %d skipped (%ums)", out->success, out->timeouts,
           out->errors, out->skipped, results->elapsed_ms);
}

void credit_pickup_tally(const ExecutorResults* results, const CoinRecord* targets, int count, PickupResult* out) {
  count = std::clamp(count, 0, (int)CREDIT_MAX_COINS);
  out->targets.assign(targets, targets + count);
  out->minted.assign((size_t)count, 0);
  out->count = count;
  out->minted_count = 0;
  // Fields are reset one by one because the struct holds vectors, which a memset of the whole
  // would destroy.
  memset(out->node_value, 0, sizeof out->node_value);
  out->success = out->insufficient_due = out->unknown_txn = out->timeouts = out->errors = out->skipped = 0;
  // Statuses copied in from the caller are dropped, so a node that was not asked keeps 0 in every
  // target.
  for (CoinRecord& t : out->targets) memset(t.node_status, 0, sizeof t.node_status);
  std::vector<uint8_t> bits((size_t)count + 1);
  std::vector<int> set((size_t)count, 0);
  auto mark_all = [&](int n, uint8_t status) {
    for (CoinRecord& t : out->targets) t.node_status[n] = status;
  };
  for (int n = 0; n < kNodes; ++n) {
    const NodeResult& r = results->nodes[n];
    log_node(177, n, r);
    const uint8_t* body = r.response_held ? r.response.body : nullptr;
    const size_t length = held_length(r);
    if (!r.sent) {
      ++out->skipped;
    } else if (r.answered && r.status == CREDIT_STATUS_INSUFFICIENT_DUE) {
      ++out->insufficient_due;
      // Count 0 and null bits read the value alone; if the body is too short, node_value stays 0.
      credit_read_value_bitmap(body, length, 0, &out->node_value[n], nullptr);
      mark_all(n, COIN_NODE_STATUS_FAILED_SUCCESS);
    } else if (r.answered && r.status == CREDIT_STATUS_UNKNOWN_TXN) {
      ++out->errors;
      ++out->unknown_txn;
      // Recorded as unknown rather than failed: this node gave no verdict on the targets, unlike
      // one that answers with a clear bit.
      mark_all(n, COIN_NODE_STATUS_UNKNOWN_SERVER_ERROR);
    } else if (credit_reply_usable(&r)) {
      if (credit_read_value_bitmap(body, length, count, &out->node_value[n], bits.data())) {
        ++out->success;
        for (int i = 0; i < count; ++i) {
          out->targets[(size_t)i].node_status[n] =
              bits[(size_t)i] ? COIN_NODE_STATUS_AUTHENTIC_SUCCESS : COIN_NODE_STATUS_FAILED_SUCCESS;
          // Counts set bits alone, so errors, timeouts and skipped nodes can never help a target
          // reach the quorum.
          set[(size_t)i] += bits[(size_t)i];
        }
      } else {
        ++out->errors;
        mark_all(n, COIN_NODE_STATUS_UNKNOWN_SERVER_ERROR);
      }
    } else if (r.timed_out) {
      ++out->timeouts;
      mark_all(n, COIN_NODE_STATUS_UNKNOWN_TIMEOUT);
    } else {
      ++out->errors;
      mark_all(n, COIN_NODE_STATUS_UNKNOWN_NET_ERROR);
    }
  }
  for (int i = 0; i < count; ++i) {
    out->minted[(size_t)i] = set[(size_t)i] >= COIN_NODE_QUORUM;
    out->minted_count += out->minted[(size_t)i];
  }
  log_info(LOG_CMD,
           "177 pickup: %d success, %d insufficient-due, %d timeout, %d error, %d skipped; %d/%d targets minted on "
           ">=%d KALDU (%ums)",
           out->success, out->insufficient_due, out->timeouts, out->errors, out->skipped, out->minted_count, count,
           (int)COIN_NODE_QUORUM, results->elapsed_ms);
}
