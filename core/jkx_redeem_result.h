// The tally of one key-exchange ticket redemption across the 25 nodes. The
// key-exchange client fills it from the per-node replies; the consensus check
// (jkx_redeem_has_consensus, consensus_fetch.h) reads the success count and
// the agree flag. A plain value record, copied freely.
#pragma once

#include <cstdint>

struct JkxRedeemResult {
  int32_t success_count;    // nodes that answered with success
  uint32_t coin_agreed;     // 1 when every successful node named the same coin, else 0
  int32_t skipped_count;    // nodes not asked
  int32_t failed_count;     // nodes that answered with a failure or not at all
  uint32_t success_bitmap;  // bit i set when node i succeeded
  int8_t agreed_denomination;
  uint32_t agreed_serial_number;
};
