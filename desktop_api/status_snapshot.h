// The status snapshot: one large record the GUI polls for its status bar, the
// security panel and the node and sending indicators. It reports the security
// state of every registered wallet's coin files, the lock state, a fresh echo
// of the nodes, the mail-capable nodes, the receiving and boot-step states,
// the health manager and a one-line summary of the sends in progress. Each
// call also gives the offline password re-check and the check of interrupted
// coin exports their turn. It works while locked: it reports the lock instead
// of refusing (and then leaves the export journals alone).
//
// Called from the GUI job thread; takes no lock of its own (the stores it
// reads lock themselves). The echo runs one thread per node and bounds the
// call's duration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop_api/desktop_api_context.h"

enum {
  STATUS_NODE_COUNT = 25,
  STATUS_MAIL_NODES_MAX = 32,
  STATUS_SEND_IDS_MAX = 4096,
  STATUS_TASK_ID_SIZE = 64,
  STATUS_ECHO_DEFAULT_MS = 1500,
};

// Wallet states (shown as they stand).
#define STATUS_WALLET_ENCRYPTED "encrypted"
#define STATUS_WALLET_MIXED "mixed"
#define STATUS_WALLET_PLAINTEXT "plaintext"
#define STATUS_WALLET_NO_COINS "no coins"
#define STATUS_WALLET_UNKNOWN "unknown"
#define STATUS_WALLET_UNCONFIRMED "not yet confirmed"

// A locker download journal of an older version that names no coins and whose
// download may have gone out (wallet name, journal file name): no answer can
// finish it, and while it is pending encryption and decryption are refused.
#define STATUS_LOCKER_UNDECIDABLE_NOTE                                                                     \
  "\n%s: locker download journal Recovery/%s (from an older version) names no coins and its download may " \
  "have gone out, so it can never be finished; while it is there, encrypting or decrypting the wallets is refused"

// A locker download journal whose renumbered coins found no room in it: no
// listing names them again, so it stays for good.
#define STATUS_LOCKER_LEFT_OUT_NOTE                                                                             \
  "\n%s: locker download journal Recovery/%s: coins its download took found no room in it, so it can never " \
  "be finished; while it is there, encrypting or decrypting the wallets is refused"

// A locker download journal whose coins stand split between its seeds and
// other numbers with every node answering (wallet name, journal file name,
// its coins): kept and checked at every start, since only a put still to
// land can decide them.
#define STATUS_LOCKER_SPLIT_NOTE                                                                           \
  "\n%s: locker download journal Recovery/%s holds coins the nodes left split (%s); no answer can decide " \
  "them while a put of them may still land, so it is kept and checked at every start"

// Export notes appended to the security details.
#define STATUS_EXPORT_REVIEW_NOTE "\nCoin export needs manual review. Held coins and output were preserved:\n%s"
#define STATUS_EXPORT_WAITING_NOTE "\nInterrupted coin export waiting for:\n%s"
#define STATUS_EXPORT_LOST_NOTE "\nInterrupted coin export needs review, but its journal could not be preserved:\n%s"

struct ApiStatusSnapshot {
  int32_t all_encrypted;
  char security_line[256];
  char security_details[4096];
  // What the start found of interrupted locker uploads whose coins went into
  // their lockers, with each code (also in security_details); "" for none.
  char locker_note[1024];
  int32_t locked;
  int32_t offline_unconfirmed;
  // Node echo
  int32_t nodes_answered;
  int32_t node_count;                  // always 25
  uint32_t answer_mask;                // bit n for node n
  int32_t echo_ms[STATUS_NODE_COUNT];  // 0 for nodes that did not answer
  // Mail-capable nodes
  int32_t mail_nodes_up;
  int32_t mail_node_count;
  uint32_t mail_up_mask;  // bit k for the k-th listed node
  uint8_t mail_nodes[STATUS_MAIL_NODES_MAX];
  // Coin files over all wallets
  int32_t encrypted_files;
  int32_t plaintext_files;
  int32_t export_files;  // Export and Exported
  int32_t wallet_key_held;
  int32_t echo_performed;
  char first_wallet_path[512];
  int32_t discovery_state;
  int32_t receiving;
  int32_t other_instance_receives;
  int32_t registry_repair_unsaved;
  int32_t boot_pown_state;
  char boot_pown_text[128];
  int32_t boot_recovery_state;
  char boot_recovery_text[128];
  // Sending
  int32_t resumable_sends;
  int32_t first_send_percent;
  char send_summary[128];
  char first_send_task_id[STATUS_TASK_ID_SIZE];
  int32_t send_task_id_count;
  char send_task_ids[STATUS_SEND_IDS_MAX][STATUS_TASK_ID_SIZE];
  // Health manager: initialised and busy flags, and a text
  uint32_t health_words[2];
  char health_text[192];
};

// One resumable send as the summary line sees it.
struct SendSummaryRecord {
  int32_t percent;
  int32_t stripes_stored;
  int32_t stripes_total;
  int32_t finished_or_unknown;
  char message[128];
};

// Fills `out` (echo_timeout_ms 0 means 1500). DESKTOP_API_BAD_ARGUMENTS
// "health args" for a missing context or output; DESKTOP_API_NOT_READY before
// start-up; else DESKTOP_API_OK with the result cleared.
DesktopApiCode desktop_api_security_status_text(DesktopApiContext* context, uint32_t echo_timeout_ms,
                                                ApiStatusSnapshot* out, DesktopApiResult* result);

// The sending line from per-send records (may be null with a count of 0).
void send_summary_text(const SendSummaryRecord* records, int record_count, int resumable, char* buffer, size_t size);
// Empties the buffer; writes the line only when there are resumable sends.
void send_summary_text_or_empty(const SendSummaryRecord* records, int record_count, int resumable, char* buffer,
                                size_t size);
