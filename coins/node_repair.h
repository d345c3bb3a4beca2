// Node encryption repair: teaching a node the wallet's number for a coin
// again. Requests keyed by a coin (type 1) use the number each node holds
// for it; a node that holds another number cannot decrypt them and answers
// status 34, so every keyed command to it fails. Two helper nodes that still
// share the key repair it:
//
//   GetEncryptTicket (group 4, command 44) sends a helper, keyed by the key
//                    coin, one half of the coin's number for the broken node
//                    (split 0: bytes 0-7, split 1: bytes 8-15) and receives a
//                    16-byte ticket for it;
//   FixEncrypted     (group 4, command 45) hands both tickets, unencrypted,
//                    to the broken node, which accepts or rejects each half.
//
// fix_encryption repairs one node with two helpers, fix_all_encryption a
// list of nodes, fix_encryption_escalate derives the lists from the per-node
// statuses of a refused command and repairs the key coin itself.
//
// Threads: every send goes to one node at a time on the caller's thread
// through the executor's single-node path. fix_encryption and
// fix_all_encryption hold the wallet write gate shared for the whole repair
// and re-enter it around each FixEncrypted. Nothing is persisted here: the
// statuses fix_all_encryption sets stay in the caller's record. Log lines
// are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/key_coin.h"
#include "core/coin_record.h"
#include "core/result.h"
#include "core/transport.h"

// On the wire.
enum : uint8_t {
  NODE_REPAIR_GROUP = 4,
  GET_ENCRYPT_TICKET_COMMAND = 44,
  FIX_ENCRYPTED_COMMAND = 45,
};
enum : int {
  ENCRYPT_TICKET_SIZE = 16,
  ENCRYPT_HALF_SIZE = 8,
  GET_ENCRYPT_TICKET_BODY_SIZE = 14,  // broken node, denomination, serial (BE), half number
  FIX_ENCRYPTED_BODY_SIZE = 44,       // denomination, serial (BE), 2, two tickets of 19 bytes
  FIX_ENCRYPTED_ENTRY_SIZE = 19,      // helper, split, 0, ticket
  FIX_ENCRYPTION_MIN_HELPERS = 2,
};

// Pointers are borrowed for the call.
struct FixEncryptionContext {
  const TransportOps* transport;
  uint32_t timeout_ms;               // attempt time-out; 0: the policy's fix_encryption value
  const EncryptionKeyCoin* enc_key;  // keys the requests to the helpers
};

struct EncryptTicket {
  uint8_t helper;
  uint8_t broken;
  uint8_t split;  // 0 or 1
  uint8_t ticket[ENCRYPT_TICKET_SIZE];
  uint8_t valid;
};

struct FixEncryptionResult {
  uint8_t part0_accepted;
  uint8_t part1_accepted;
  uint8_t fixed;   // both accepted
  int32_t errors;  // exchanges that failed before a parsed answer
};

// ---------------------------------------------------------------------------
// One exchange

// Asks `helper` for a ticket on one half of coin's number for `broken`. RESULT_SUCCESS with a valid
// ticket; RESULT_ERROR no answer, no parsed answer, a status other than 250 or a body under 16
// bytes; RESULT_INVALID_PARAM bad argument or refused encryption; RESULT_MEMORY_ERROR no memory;
// the single-node path's failure.
CoreResult get_encrypt_ticket(const FixEncryptionContext* context, int helper, int broken, const CoinRecord* coin,
                              const uint8_t an_half[ENCRYPT_HALF_SIZE], int split, EncryptTicket* ticket);
// Also 4 for a missing transport, key or coin, or a node above 24 (logged).
CoreResult get_encrypt_ticket_checked(const FixEncryptionContext* context, int helper, int broken,
                                      const CoinRecord* coin, const uint8_t an_half[ENCRYPT_HALF_SIZE], int split,
                                      EncryptTicket* ticket);
// Sends both tickets to `broken`. RESULT_SUCCESS with the verdicts in result; RESULT_ERROR no
// (parsed) answer, a status other than 250 or a short body; RESULT_INVALID_PARAM bad argument or a
// ticket not valid; the single-node path's failure.
CoreResult fix_encryption_send(const FixEncryptionContext* context, int broken, const CoinRecord* coin,
                               const EncryptTicket* ticket0, const EncryptTicket* ticket1, FixEncryptionResult* result);
CoreResult fix_encryption_send_locked(const FixEncryptionContext* context, int broken, const CoinRecord* coin,
                                      const EncryptTicket* ticket0, const EncryptTicket* ticket1,
                                      FixEncryptionResult* result);

// ---------------------------------------------------------------------------
// Repairs

// One broken node with two different helpers. RESULT_SUCCESS when the exchange completed (whether
// or not the node accepted: see result); RESULT_INVALID_PARAM bad argument; a helper's failure
// (RESULT_ERROR when it gave no code); the gate's refusal.
CoreResult fix_encryption(const FixEncryptionContext* context, int broken, const CoinRecord* coin, int helper0,
                          int helper1, FixEncryptionResult* result);
// Each broken node with two helpers picked at random among the others. A node repaired gets the
// status Authentic/Success in coin. RESULT_SUCCESS (fixed_count says how many);
// RESULT_INVALID_PARAM bad argument or fewer than 2 helpers; the gate's refusal.
CoreResult fix_all_encryption(const FixEncryptionContext* context, CoinRecord* coin, const uint8_t* helpers,
                              int helper_count, const uint8_t* broken, int broken_count, int* fixed_count);
// From the 25 status bytes of a refused command: status 34 on an available node makes it broken;
// another non-zero status that is not 16, 25 or 37 on an available node makes it a helper. Repairs
// the context's key coin. RESULT_SUCCESS (fixed_count says how many); RESULT_NOT_FOUND no reachable
// broken node or fewer than 2 helpers; RESULT_INVALID_PARAM bad argument.
CoreResult fix_encryption_escalate(const FixEncryptionContext* context, const uint8_t node_statuses[COIN_NODE_COUNT],
                                   int* fixed_count);
CoreResult fix_encryption_escalate_locked(const FixEncryptionContext* context,
                                          const uint8_t node_statuses[COIN_NODE_COUNT], int* fixed_count);

// ---------------------------------------------------------------------------
// Bodies

CoreResult get_encrypt_ticket_build_body(int broken, const CoinRecord* coin, const uint8_t an_half[ENCRYPT_HALF_SIZE],
                                         uint8_t out[GET_ENCRYPT_TICKET_BODY_SIZE]);
// RESULT_INVALID_PARAM when a ticket is not valid or an argument is missing.
CoreResult fix_encrypted_build_body(const CoinRecord* coin, const EncryptTicket* ticket0, const EncryptTicket* ticket1,
                                    uint8_t out[FIX_ENCRYPTED_BODY_SIZE]);
// Status 250 with a body of at least 16 bytes: RESULT_SUCCESS and the ticket bytes; else
// RESULT_ERROR.
CoreResult get_encrypt_ticket_parse(uint8_t status, const uint8_t* body, size_t length,
                                    uint8_t ticket_out[ENCRYPT_TICKET_SIZE]);
