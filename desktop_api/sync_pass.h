// The user's sync: one bounded pass, inside a time budget, that does in the
// foreground what the background receive workers do over time. It receives
// notifications that are stored but not yet fetched, asks the mailbox's two
// beacon nodes for new ones (Peek) and receives what they announce, retries
// attachment downloads that are due, and settles wallet exports that a crash
// or a failed restore left journalled (an empty locker settles one only once
// the coins at home hold fresh numbers, so no put still queued can land).
//
// Every beacon, message and attachment request of the pass goes through a
// deadline-bounded transport table, so the pass ends close to its budget
// whatever the network does. A beacon's time only moves over answers whose
// notifications were all handled, so nothing announced is skipped.
//
// Runs on the caller's thread (the GUI job thread) beside the background
// pollers and download workers: the durable receive claim keeps a pass and a
// worker from fetching one message twice. Coin files are touched only under
// the wallet activity count and the coin pipeline lock. Log lines are in
// category GEN.
#pragma once

#include <cstdint>

#include "core/transport.h"
#include "desktop_api/inproc_context.h"

struct TellRecord;

enum { SYNC_BEACON_COUNT = 2 };
// Without a notification for a while a flagged beacon's time moves to now
// minus this many seconds.
enum : int64_t { SYNC_EMPTY_PEEK_FALLBACK_S = 300 };

struct SyncRequest {
  uint32_t budget_ms;    // non-zero
  int32_t max_messages;  // at least 1
  uint8_t skip_beacons;  // the background pollers run, or another instance holds the mailbox
  uint8_t skip_pending;  // the background download workers and the retry worker run
};

struct SyncBeaconReport {
  uint8_t node_index;
  uint8_t attempted;
  uint8_t answered;
  uint8_t timed_out;
  int32_t result;  // the Peek's code
};

struct SyncReport {
  int32_t stored;               // new notifications stored
  int32_t received;             // messages received and marked downloaded
  int32_t attachments_retried;  // attachment downloads that succeeded
  int32_t exports_settled;      // wallet-export journals removed
  uint8_t deadline_reached;
  SyncBeaconReport beacons[SYNC_BEACON_COUNT];  // primary, then secondary
  int32_t beacon_count;                         // always 2
};

// The pass. INPROC_OK when it ran (also when the deadline cut it short);
// INPROC_BAD_ARGUMENT a bad request or no report; INPROC_NO_IDENTITY no
// mailbox identity, no transport or an unreadable identity coin;
// INPROC_STORAGE_FAILED a mail-database list or row read failed in the
// attachment or export steps (the report keeps what was done).
InprocResult inproc_sync_pass(const SyncRequest* request, SyncReport* report);

// Receives one notification through `transport` with the identity coin;
// true when it is handled (received now, or nothing left to do for it).
struct EncryptionKeyCoin;
bool sync_tell_receive(const TellRecord* tell, const TransportOps* transport, const EncryptionKeyCoin* identity,
                       SyncReport* report);
