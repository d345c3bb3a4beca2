/*
 * Exchanges a batch of legacy coins of one generation for new coins on the nodes, keeping a
 * recovery journal around the step that cannot be taken back. Each attempt obtains new coin
 * records, draws random values, saves both with the legacy coins to the journal and only then asks
 * for the switch. A successful switch goes on to derive the new coins, rewrite the journal and
 * write the coins to the wallet. A resize answer drops the coins that failed and starts a fresh
 * attempt with the rest. The journal is deleted only when nothing moved or the new coins are
 * written; after an unclear outcome it stays.
 */
#include "coins/convert_batch.h"

#include <cstring>
#include <vector>

#include "coins/convert_journal.h"
#include "coins/grading.h"
#include "coins/wallet_gated.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/units.h"

namespace {

constexpr int kMaxCoins = (int)CONVERT_JOURNAL_MAX_LEGACY;  // 1411
constexpr int kSwitchAttempts = 3;                          // the first switch and its resizes
constexpr uint64_t kMaxValueTk = 1000000;
constexpr uint64_t kTkv2MilliTk = 85125;  // a TKv2 coin: 85.125 TK

uint64_t batch_value_tk(const std::vector<LegacyCoin>& coins, int generation) {
  // Multiplying before dividing keeps the thousandths until the end: 3 coins give 255,375 / 1000 =
  // 255 whole TK, where rounding each coin first would give 255 only by luck and 8 coins would
  // give 680 instead of 681.
  if (generation == 2) return (uint64_t)coins.size() * kTkv2MilliTk / 1000;
  uint64_t tk = 0;
  for (const LegacyCoin& c : coins) tk += legacy_coin_value_from_sn(c.serial_number);
  return tk;
}

uint64_t coins_units(const std::vector<LegacyCoin>& coins, int generation) {
  uint64_t units = 0;
  for (const LegacyCoin& c : coins) units += legacy_coin_value_units(&c, generation);
  return units;
}

// Takes the count and units of the batch as first handed in, so coins dropped by an earlier resize
// are included. The other result fields keep the zeros set by run_batch.
void all_refused(ConvertBatchResult* result, int count, uint64_t units) {
  result->refused = (uint32_t)count;
  result->refused_units = units;
}

// The id depends on the context alone, so every save and delete within a batch names the same
// journal, and a retry reuses it.
const char* journal_id(const ConvertContext* context) {
  if (context->batch_id != nullptr && context->batch_id[0] != '\0') return context->batch_id;
  if (context->task_id != nullptr && context->task_id[0] != '\0') return context->task_id;
  return "unknown";
}

// What one switch attempt needs and leaves behind.
struct Attempt {
  // Owned by the attempt and released by its destructor together with new_count.
  CoinRecord* fresh = nullptr;
  int new_count = 0;
  uint8_t values[CONVERT_NODE_COUNT][CONVERT_VALUE_SIZE];
  int32_t quorum = 0;
  // One flag per coin of the current legacy list, at the same index. It decides which coins
  // finish_switched counts as accepted.
  std::vector<uint8_t> authentic;
  std::vector<uint8_t> unanimous;  // a 91 answer: authentic on every node that voted
  int passes = 0;

  // An Attempt lives for one round of the loop, so its coins are freed and its values wiped on
  // success, on failure and before a retry alike.
  ~Attempt() {
    convert_new_coins_free(fresh, new_count);
    crypto_wipe(values, sizeof values);
  }
};

// The legacy coins handed over and the new coins written: the result, the
// journal removed.
CoreResult finish_switched(const std::vector<LegacyCoin>& legacy, int generation, uint64_t value_tk, Attempt* a,
                           const ConvertContext* context, int original_count, uint64_t original_units,
                           ConvertBatchResult* result) {
  const int count = (int)legacy.size();
  log_info(LOG_CMD, "SwitchShardNoSum succeeded: %d of %d new coins allocated", (int)a->quorum, a->new_count);
  // Has to come before the journal is saved again, so that the rewritten journal goes with the
  // derived coins.
  convert_derive_new_ans(a->fresh, a->new_count, a->values);
  const char* id = journal_id(context);
  CoreResult rc = convert_journal_save(a->fresh, a->new_count, a->values, context->wallet, id, legacy.data(), count,
                                       (uint8_t)generation);
  // The nodes have already switched, so the wallet is not touched until the journal is known to be
  // good. The journal stays, and the return code carries the failure.
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD,
             "Convert: post-switch journal rewrite incomplete (result=%d); publication uncertain or failed, recovery "
             "journal retained for re-check",
             (int)rc);
    return rc;
  }
  const GradeTarget target{context->wallet, context->task_id};
  rc = grade_write_new_coins_gated(a->fresh, a->new_count, &target);
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD,
             "Convert: coin write incomplete (count=%d). The KALDU already switched these legacy coins, so the recovery "
             "journal in <wallet>/Recovery/ is RETAINED \xE2\x80\x94 it is the only surviving record of the new coins' "
             "ANs.",
             a->new_count);
    all_refused(result, original_count, original_units);
    return rc;
  }
  // If 10 coins came in, a resize dropped 2 and 1 of the remaining 8 is not authentic, refused
  // becomes 1 + 2 = 3.
  uint32_t refused = 0;
  uint64_t accepted_units = 0;
  for (int i = 0; i < count; ++i) {
    if (a->authentic[(size_t)i])
      accepted_units += legacy_coin_value_units(&legacy[(size_t)i], generation);
    else
      ++refused;
  }
  refused += (uint32_t)(original_count - count);  // dropped by a resize
  // Summed from the new coins themselves, because the value asked for generation 2 was rounded
  // down to whole TK.
  uint64_t minted = 0;
  coins_total_units(a->fresh, (size_t)a->new_count, &minted);
  result->new_coins = a->new_count;
  result->value_tk = value_tk;
  result->refused = refused;
  result->accepted_units = accepted_units;
  // The comparison keeps the unsigned difference from wrapping to a huge number.
  result->refused_units = original_units >= accepted_units ? original_units - accepted_units : 0;
  result->minted_units = minted;
  if (refused > 0)
    log_warn(LOG_CMD, "Partial conversion: %d new TKv3 notes written, %d of %d legacy coins rejected", a->new_count,
             (int)refused, original_count);
  // Deleted last: until the coin files are written, the journal is what the new coins can be
  // recovered from.
  convert_journal_delete(context->wallet, id);
  return RESULT_SUCCESS;
}

CoreResult run_batch(const LegacyCoin* coins, int count, const ConvertContext* context, ConvertBatchResult* result) {
  if (coins == nullptr || context == nullptr || context->wallet == nullptr || result == nullptr || count <= 0)
    return RESULT_INVALID_PARAM;
  if (count > kMaxCoins) {
    log_error(LOG_CMD, "Too many coins in batch: %d (max %d)", count, kMaxCoins);
    return RESULT_INVALID_PARAM;
  }
  // Calls refused above this point leave the caller's result as it was; from here on it starts at
  // zero.
  memset(result, 0, sizeof *result);
  const int generation = coins[0].generation;
  for (int i = 1; i < count; ++i)
    if (coins[i].generation != generation) {
      log_error(LOG_CMD, "Mixed shard IDs in batch");
      return RESULT_INVALID_PARAM;
    }
  // A working copy, because a resize removes coins from the list and the caller's array must stay
  // whole.
  std::vector<LegacyCoin> legacy(coins, coins + count);
  // Taken before any resize, so the refused units are measured against everything handed in.
  const uint64_t original_units = coins_units(legacy, generation);
  uint64_t value_tk = batch_value_tk(legacy, generation);
  if (value_tk < 1 || value_tk > kMaxValueTk) {
    log_error(LOG_CMD, "Invalid total value for conversion: %d", (int)value_tk);
    return RESULT_INVALID_PARAM;
  }
  log_info(LOG_CMD, "Converting %d legacy coins (shard %d, value %d)", count, generation, (int)value_tk);

  const char* id = journal_id(context);
  CoreResult rc = RESULT_ERROR;
  for (int attempt = 1;; ++attempt) {
    Attempt a;
    uint32_t session_id = 0;
    // A new session id for each attempt; the same one goes to the request for serial numbers and
    // to the switch that uses them.
    rc = crypto_random_bytes(&session_id, sizeof session_id);
    if (rc != RESULT_SUCCESS) break;
    rc = get_sns_with_retry((uint8_t)generation, value_tk, session_id, context, &a.fresh, &a.new_count);
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "GetSNs failed");
      all_refused(result, count, original_units);
      break;
    }
    rc = crypto_random_bytes(a.values, sizeof a.values);
    // Must finish before the switch. The random values exist only in memory until then, and a stop
    // after the switch would lose them.
    if (rc == RESULT_SUCCESS)
      rc = convert_journal_save(a.fresh, a.new_count, a.values, context->wallet, id, legacy.data(), (int)legacy.size(),
                                (uint8_t)generation);
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD,
                "Convert: could not write recovery journal (error %d) \xE2\x80\x94 aborting before SwitchShard; legacy "
                "coins are untouched",
                (int)rc);
      break;
    }
    // Sized anew each round, since the legacy list may have shrunk.
    a.authentic.assign(legacy.size(), 0);
    a.unanimous.assign(legacy.size(), 0);
    rc = switch_shard_no_sum_guarded(legacy.data(), (int)legacy.size(), a.fresh, a.new_count, (uint8_t)generation,
                                     session_id, context, a.values, &a.quorum, a.authentic.data(), a.unanimous.data(),
                                     &a.passes);
    if (rc == RESULT_SUCCESS) {
      rc = finish_switched(legacy, generation, value_tk, &a, context, count, original_units, result);
      break;
    }
    if (rc == RESULT_ERROR) {
      log_error(LOG_CMD,
                "Convert: counterfeit quorum with zero passes \xE2\x80\x94 batch rejected, write-ahead journal removed "
                "(nothing landed)");
      convert_journal_delete(context->wallet, id);
      all_refused(result, count, original_units);
      break;
    }
    // The outcome on the nodes is unknown here, so the journal is kept and no coin is reported as
    // refused.
    if (rc != RESULT_CONVERT_RESIZE) {
      log_error(LOG_CMD,
                "SwitchShardNoSum %s (result=%d, pass=%d). Recovery journal '%s' in <wallet>/Recovery/ is RETAINED "
                "\xE2\x80\x94 the switch may still have landed on the KALDU; PANGs there can reconstruct the new "
                "coins if it did.",
                rc == RESULT_CONVERT_INCOMPLETE ? "HALF-LANDED" : "failed", (int)rc, a.passes, id);
      break;
    }
    // No exact target prefix: nothing moved on the nodes.
    convert_journal_delete(context->wallet, id);
    int passing = 0;
    for (uint8_t ok : a.unanimous) passing += ok != 0;
    // With no passing coin there is nothing left to convert, and with all passing there is nothing
    // to drop, so a retry would send the same batch. The code is replaced so that the internal
    // resize result does not reach the caller.
    if (passing == 0 || passing == (int)legacy.size()) {
      log_error(LOG_CMD, "Convert: status 91 with %d of %d coins passing \xE2\x80\x94 cannot resize (sources untouched)",
                passing, (int)legacy.size());
      all_refused(result, count, original_units);
      rc = RESULT_NETWORK_ERROR;
      break;
    }
    // The third switch is the last, which leaves room for two resizes.
    if (attempt >= kSwitchAttempts) {
      log_error(LOG_CMD,
                "Convert: still no exact target prefix after %d resize attempts \xE2\x80\x94 giving up (sources "
                "untouched)",
                attempt);
      all_refused(result, count, original_units);
      rc = RESULT_NETWORK_ERROR;
      break;
    }
    std::vector<LegacyCoin> kept;
    for (size_t i = 0; i < legacy.size(); ++i) {
      if (a.unanimous[i])
        kept.push_back(legacy[i]);
      else
        log_warn(LOG_CMD, "Convert: dropping legacy SN %u \xE2\x80\x94 failed authentication", legacy[i].serial_number);
    }
    // Wiped before the swap, because the old buffer then belongs to kept and is released without
    // being cleared.
    crypto_wipe(legacy.data(), legacy.size() * sizeof(LegacyCoin));
    legacy.swap(kept);
    // Serial numbers are requested for the smaller value next time: 100 generation 2 coins are
    // 8,512 TK, and 96 of them are 8,172. The upper limit needs no new test, as dropping coins
    // cannot raise the value.
    value_tk = batch_value_tk(legacy, generation);
    log_info(LOG_CMD, "Convert: retrying with %d of %d coins, resized value %d", (int)legacy.size(), count,
             (int)value_tk);
    if (value_tk == 0) {
      all_refused(result, count, original_units);
      rc = RESULT_ERROR;
      break;
    }
  }
  // Every break out of the loop arrives here, including the successful one.
  crypto_wipe(legacy.data(), legacy.size() * sizeof(LegacyCoin));
  return rc;
}

}  // namespace

// Enters no gate itself; convert_batch_gated runs the same batch inside wallet_gated.
CoreResult convert_batch(const LegacyCoin* coins, int count, const ConvertContext* context,
                         ConvertBatchResult* result) {
  return run_batch(coins, count, context, result);
}

CoreResult convert_batch_gated(const LegacyCoin* coins, int count, const ConvertContext* context,
                               ConvertBatchResult* result) {
  // Tested before the gate so that a plainly bad call does not enter it. A missing wallet is
  // caught by run_batch inside.
  if (coins == nullptr || context == nullptr || result == nullptr || count <= 0) return RESULT_INVALID_PARAM;
  return wallet_gated([&] { return run_batch(coins, count, context, result); });
}
