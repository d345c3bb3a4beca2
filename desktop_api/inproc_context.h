// The operation context of the in-process wallet and mail operations: the
// data folder, the three wallet folders they work on and the node transport
// table they send through, plus the result code those operations share, the
// deadline-bounded transport table of long passes and the parsing of message
// ids given as text.
//
// The context is one process-wide record. Service start fills it (with the
// transport) and service stop and shut-down fill it again without a
// transport, so the wallet paths keep resolving while the network is off.
// It is written only while no operation runs, and read without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/transport.h"

// ---------------------------------------------------------------------------
// Results

// The answer of every in-process wallet and mail operation; the request
// functions turn it into their DesktopApiCode. Never renumber: callers and
// tests compare the numbers.
typedef int32_t InprocResult;
enum : int32_t {
  INPROC_OK = 0,
  INPROC_BAD_ARGUMENT = 1,
  INPROC_MISSING_ID = 3,
  INPROC_MALFORMED_ID = 4,
  INPROC_NOT_FOUND = 5,
  INPROC_STORAGE_FAILED = 6,
  INPROC_NO_IDENTITY = 7,          // mail identity missing
  INPROC_INBOX_FEE_FUNDS = 8,      // insufficient funds for the inbox fee
  INPROC_BAD_RECIPIENT = 9,
  INPROC_SEND_JOB_EXISTS = 11,     // the message already has a durable send job
  INPROC_FOREIGN_ATTACHMENT = 12,  // attachment belongs to another message
  INPROC_DOWNLOAD_FAILED = 13,     // attachment or locker download failed
  INPROC_SEND_PREPARE_FAILED = 14,
  INPROC_NO_TRANSPORT = 15,
  INPROC_IDENTITY_EXISTS = 16,     // an identity coin already exists
  INPROC_LOCKER_NOT_FOUND = 17,    // fewer than 13 nodes answered, or the locker holds no coins
  INPROC_INSUFFICIENT_FUNDS = 18,
  INPROC_EXPORT_FAILED = 19,
  INPROC_SEND_CANCELLED = 20,      // cancelled before anything was uploaded
  INPROC_DESTINATION_EXISTS = 21,  // a save target already exists; it was left as it was
  INPROC_LOCKER_REFUSED = 22,      // 13 or more nodes refused to release the locker: nothing downloaded
};

// ---------------------------------------------------------------------------
// The context

enum { INPROC_PATH_SIZE = 512 };

#define INPROC_WALLETS_DIR "Wallets"
#define INPROC_MAIL_WALLET "Mail"
#define INPROC_DEFAULT_WALLET "Default"

struct InprocPaths {
  char client_data[INPROC_PATH_SIZE];     // empty: not set
  char wallets[INPROC_PATH_SIZE];         // <client_data>/Wallets
  char mail_wallet[INPROC_PATH_SIZE];     // <wallets>/Mail
  char default_wallet[INPROC_PATH_SIZE];  // <wallets>/Default
  const TransportOps* transport;          // borrowed; null when the services are stopped
};

// Clears the context, then fills the four paths in order and last the
// transport (borrowed: it must outlive the next call). INPROC_BAD_ARGUMENT for
// a missing or empty folder, or a path that does not fit in INPROC_PATH_SIZE;
// the paths made so far stay and no transport is set.
InprocResult inproc_set_paths(const char* client_data, const TransportOps* transport);
// The process-wide context. Never null; valid for the life of the process.
const InprocPaths* inproc_paths();

// ---------------------------------------------------------------------------
// Deadline-bounded transport

// The milliseconds left before `deadline_ms` (monotonic): 0 once it is
// reached, UINT32_MAX when they do not fit in 32 bits.
uint32_t deadline_remaining_ms(int64_t deadline_ms);

// Builds, in caller storage that must outlive every call made through it, the
// table of a pass that must end within `budget_ms` from now: slots 0, 2 and 4
// go through the deadline operations to the facade's transport; slot 7 stays
// empty, so such calls add nothing to the node statistics. False (the table
// zeroed) when the facade has no transport with a send operation; the pass
// then runs without a table or does not start.
bool inproc_deadline_transport(TransportOps* out, DeadlineOpsContext* context, uint32_t budget_ms);

// ---------------------------------------------------------------------------
// Message ids as text (32 hexadecimal digits, either case)

// The bytes of the first 32 characters, high nibble first. INPROC_MALFORMED_ID
// when one of them is not a hexadecimal digit (`text` must hold 32 characters
// or end early at a bad one).
InprocResult guid_hex_parse(const char* text, uint8_t out[16]);
// INPROC_MISSING_ID for a null or empty text, INPROC_MALFORMED_ID when it is
// not exactly 32 hexadecimal digits, else INPROC_OK.
InprocResult guid_text_parse_checked(const char* text, uint8_t out[16]);
// INPROC_BAD_ARGUMENT for anything but exactly 32 hexadecimal digits.
InprocResult guid_text_parse_lenient(const char* text, uint8_t out[16]);
