// Sending a tell (group 6, command 71) to a recipient's beacon pair (nodes 11
// and 14): the local checks of the context, the request body, one request to
// one node, and the two-node send with its verdict. The context's enc_key is
// the sender identity coin (an EncryptionKeyCoin, borrowed) that encrypts the
// request as encryption type 1. No stored state changes here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "core/transport.h"
#include "mail/send_bookkeeping.h"  // TELL_BEACON_PRIMARY / _SECONDARY
#include "mail/tell_context.h"

// On the wire.
enum : uint8_t { TELL_GROUP = 6, TELL_COMMAND = 71 };
enum : int {
  TELL_VALID = 0,
  TELL_INVALID = 1,
  TELL_NEEDS_LOCKER = 2,
  TELL_BODY_FIXED = 144,            // + 32 per recipient + 32 per server + manifest
  TELL_BUILD_MANIFEST_MAX = 17712,  // 246 revised entries of 72 bytes
  // Manifest entry sizes a tell carries (on the wire): the short entry with a
  // CRC-32, and the revised entry with the file's SHA-256 that new sends use.
  TELL_MANIFEST_SHORT_ENTRY = 16,
  TELL_MANIFEST_REVISED_ENTRY = 72,
};

struct TellVerdict {
  uint8_t accepted;
  uint8_t permanent;
  uint8_t node;    // last addressed
  uint8_t status;  // of the reply; 0 when none was received
  int32_t result;
  int32_t validation;
  int32_t attempts;
  char detail[256];
};

bool tell_manifest_entry_size_ok(uint8_t entry_size);
bool tell_status_success(uint8_t status);
// Whether a reply status ends the notification for good.
bool tell_status_permanent(uint8_t status, const TellContext* context);

// 0, or 4 with the message (logged "label: message") and the validation code.
CoreResult tell_context_validate(const char* label, const TellContext* context, bool lockers_required, char* message,
                                 size_t size, int* validation_out);
// The executor's body builder (user = the context).
CoreResult tell_request_build(int node_index, uint8_t** body_out, size_t* length_out, void* user);
// One Tell to one node: 0 when the node was reached (read `verdict`), the
// executor's code, 1 not attempted, 4 refused locally.
CoreResult tell_request_send(TellContext* context, int node, const TransportOps* transport, TellVerdict* verdict);
// The beacon pair, starting at `first_node` (11 or 14; anything else is 11).
// `sender_ans` are the identity coin's 25 authenticity numbers. 0 accepted;
// else the last request's code (1 when none was made); RESULT_INVALID_PARAM missing arguments.
CoreResult tell_send_to_beacon(TellContext* context, int first_node, const uint8_t sender_ans[25][16],
                               const TransportOps* transport, const volatile bool* stop, TellVerdict* verdict);
