// The in-memory coin: one record per coin, as the coin files, the node
// commands and grading pass it around. Plain data; whoever holds a record owns
// its key material and wipes it before release.
#pragma once

#include <cstdint>

// Fixed by the node network and the coin file layouts.
enum : int {
  COIN_NODE_COUNT = 25,  // nodes, and so per-node entries in every coin
  COIN_NODE_QUORUM = 13,  // more than half the nodes: definite answers that decide an outcome
  COIN_AN_SIZE = 16,     // bytes of one authenticity number
};

struct CoinRecord {
  uint32_t serial_number;                      // 0 is never a valid coin
  int8_t denomination;                         // -8 to 11: worth 10^denomination TK
  uint8_t an[COIN_NODE_COUNT][COIN_AN_SIZE];   // authenticity numbers, by node
  uint8_t pan[COIN_NODE_COUNT][COIN_AN_SIZE];  // proposed ones; never stored in files
  uint8_t node_status[COIN_NODE_COUNT];        // NodeCoinStatus per node (coin_status.h)
  uint32_t carried_value;                      // 24-bit value carried through encrypted files unchanged
  uint8_t flag;
};
