// Direct conversion of one legacy batch: GetSNs (10/172) for the batch's
// value, the recovery journal (convert_journal.h) written before
// SwitchShardNoSum (10/175), the new coins' numbers derived from the
// conversion values and written into Grade. A batch the nodes answer with
// "no exact target prefix" is resized to its authentic coins (at most three
// times). Not started by the product (the credit session of convert_credit.h
// is the conversion path); kept complete and tested.
//
// The journal is the only record of the new coins once the switch may have
// landed: it is removed only after the coins are written, after a counterfeit
// verdict or after a resize answer (sources untouched); every other failure
// retains it for the conversion recovery.
//
// Locks: the caller holds the coin pipeline lock; the gated form holds the
// wallet write gate (shared) for the call. Log lines are in category CMD.
#pragma once

#include <cstdint>

#include "coins/coin_import.h"
#include "coins/convert_cmd.h"  // ConvertContext
#include "core/result.h"

struct ConvertBatchResult {
  int32_t new_coins;        // TKv3 coins written to Grade
  uint64_t value_tk;        // the batch value converted, whole TK
  uint32_t refused;         // legacy coins refused (all of them on failure)
  uint64_t accepted_units;  // legacy value converted
  uint64_t refused_units;   // legacy value refused
  uint64_t minted_units;    // value of the coins written
};

// RESULT_SUCCESS (some coins may be refused); RESULT_ERROR every coin
// counterfeit (journal removed); RESULT_NETWORK_ERROR no resize possible
// (sources untouched); RESULT_INVALID_PARAM bad argument, more than 1411
// coins, mixed generations or a value outside 1..1,000,000 TK; the journal
// write's, GetSNs' or the switch's failure (journal retained when written).
CoreResult convert_batch(const LegacyCoin* coins, int count, const ConvertContext* context,
                         ConvertBatchResult* result);
CoreResult convert_batch_gated(const LegacyCoin* coins, int count, const ConvertContext* context,
                               ConvertBatchResult* result);
