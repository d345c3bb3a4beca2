// Legacy conversion commands: GetSNs (10/172) asks the nodes for new serial
// numbers, SwitchShardNoSum (10/175) moves legacy coins (shard 1 TKv1, 2
// TKv2, request byte 3) onto new coins whose numbers the client derives from
// per-node conversion values it sends along. Also here: the convert context
// that every conversion path (credit sessions, switches, recovery) is given.
#pragma once

#include <cstddef>
#include <cstdint>

// What a conversion is told. Texts are borrowed for the call.
struct ConvertContext {
  const char* wallet;    // wallet folder
  const char* task_id;   // tag of the coin files written
  uint8_t unencrypted;   // 1: requests in encryption type 0; 0: the wallet's key coin (type 1)
  const char* batch_id;  // names the journal; null or empty: task_id
};
