// Receiving one message: given a stored tell, fetch the announced message
// from the servers, rebuild it, read its KWIX container, keep the original
// document, and store the message in the Inbox with its attachments
// registered for download on demand. The original document is durable
// before the message row is written, and the tell is marked downloaded only
// after both, so a crash before that downloads the message again.
//
// The whole receive (receive_durable_download) runs under the durable
// download claim of the tell table (a lease that one renewer thread, shared
// by every download in flight, renews)
// and under the calling thread's receive deadline, which grows with the
// message size and which a beacon stop voids. Objects come through the
// object path (an installed fetcher, see receive_set_object_fetcher) or the
// striped page download from the KALDU nodes.
//
// Identity: the caller passes the mailbox's identity coin; its authenticity
// numbers key every node request of the message (encryption type 1). The
// coin record is borrowed for the call.
//
// Threads: any thread; up to one receive per thread at a time. The message
// row and its attachment rows are written under one process-wide store
// mutex, so two receives never interleave their store steps. Log lines are in
// category CMD.
#pragma once
#include <cstddef>
#include <cstdint>

#include "coins/key_coin.h"
#include "core/result.h"
#include "core/transport.h"
#include "mail/page_download.h"
#include "mail/tell_parse.h"
#include "transfer/object_cmd.h"

enum {
  RECEIVE_MESSAGE_SIZE = 256,
  RECEIVE_SUBJECT_SIZE = 256,
  RECEIVE_DOCUMENT_MAX = 524288,  // larger documents take the legacy body parse
  RECEIVE_META_LIST_MAX = 244,    // attachment names, page and storage entries held
  RECEIVE_RECIPIENTS_MAX = 50,
  RECEIVE_NAME_MAX = 255,
  RECEIVE_EXTENSION_SIZE = 32,
};

// Container meta keys as the receiver reads them (on the wire).
enum : uint8_t {
  RECEIVE_KEY_META_TYPE = 0,
  RECEIVE_KEY_SUBJECT = 2,
  RECEIVE_KEY_ATTACHMENT_NAME = 3,
  RECEIVE_KEY_PAGES = 4,
  RECEIVE_KEY_STORAGE = 6,
  RECEIVE_KEY_ATTACHMENT_COUNT = 12,
  RECEIVE_KEY_TO = 13,
  RECEIVE_KEY_CC = 14,
  RECEIVE_KEY_FROM = 19,
  RECEIVE_KEY_TIMESTAMP = 25,
};
enum : uint32_t { RECEIVE_RECIPIENT_LENGTH = 7 };  // 0x00, 0x06, denomination, serial u32 LE

// Object modes of one message.
enum : int { RECEIVE_MODE_STRIPED = 0, RECEIVE_MODE_OBJECT = 1, RECEIVE_MODE_TRY_OBJECT = -1 };

// Shown to the user in place of a body the receiver cannot read.
#define RECEIVE_TEXT_ENCRYPTED_BODY \
  "This message uses encryption this version of Ombrix cannot read. Update Ombrix to read it."
#define RECEIVE_TEXT_UNDISPLAYABLE "This KWIX message could not be displayed. Its original content has been preserved."

struct ReceiveResult {
  uint8_t stored;
  uint32_t code;
  uint8_t unavailable;  // an object was reported missing (11 from a fetch)
  uint8_t refused;      // the GUID is bound to another message; the tell is given up
  uint8_t file_guid[16];
  uint8_t email_id[16];  // the stored row: the GUID, or its self-copy id for mail to one's own mailbox
  char* body;  // heap, NUL-terminated, owned by the caller (receive_result_free)
  uint64_t body_length;
  char subject[RECEIVE_SUBJECT_SIZE];
  uint32_t sender_sn;
  uint8_t sender_denomination;
  int32_t objects_fetched;
  int32_t stripes_rebuilt;
  char message[RECEIVE_MESSAGE_SIZE];
};

// A download's lease, as the renewer (or receive_lease_heartbeat) renews it.
struct ReceiveLease {
  uint8_t file_guid[16];
  uint8_t claim_token[16];
  int64_t lease_seconds;
  volatile uint8_t stop;
};

// One recipient of the container (type 0 To, 1 Cc).
struct ReceiveRecipient {
  uint32_t serial_number;
  uint8_t denomination;
  uint8_t type;
};

// The container meta as the receiver keeps it. Heap-sized (names); use
// receive_meta_new / receive_meta_free.
struct ReceiveContainerMeta {
  uint16_t pair_count;
  size_t meta_end;  // offset where the bytes after the meta start
  bool overflowed;
  int meta_type;
  char subject[RECEIVE_SUBJECT_SIZE];
  int name_count;
  char names[RECEIVE_META_LIST_MAX][RECEIVE_NAME_MAX + 1];
  int page_entries;
  int storage_count;
  uint8_t storage_algorithm[RECEIVE_META_LIST_MAX];
  uint64_t storage_uncompressed[RECEIVE_META_LIST_MAX];
  int attachment_count;
  int recipient_count;
  ReceiveRecipient recipients[RECEIVE_RECIPIENTS_MAX];
  bool has_from;
  uint32_t from_sn;
  uint8_t from_denomination;
};

// The object path: rebuilds one object of the message into `out_path` (a
// file the fetcher creates). Installed by the transfer side; without one,
// short manifests use the striped path alone and revised manifests fail with
// 18. `scratch`: the caller reads the file back and removes it at once, so
// the fetcher need not sync it; otherwise the file is kept and must be
// durable. `fetched` and `rebuilt` are added to by the fetcher.
typedef CoreResult (*ReceiveObjectFetchFn)(const TellRecord* tell, const ObjectManifestEntry* entry,
                                           const char* mail_wallet_path, const char* out_path, bool scratch,
                                           int* fetched, int* rebuilt, char* message, size_t message_size);
void receive_set_object_fetcher(ReceiveObjectFetchFn fn);
ReceiveObjectFetchFn receive_object_fetcher();

// ---- The receive --------------------------------------------------------------------
// Stores the tell, claims it under a lease, fetches, decodes and stores the
// message, then finishes or releases the claim. The result is always
// filled; the caller frees its body (receive_result_free).
CoreResult receive_durable_download(const TellRecord* tell, const TransportOps* transport, const char* mail_wallet_path,
                                    const EncryptionKeyCoin* identity_key, ReceiveResult* result);
// Fetch, decode and store without the claim. RESULT_INVALID_PARAM for a missing result, tell or
// transport.
CoreResult receive_download_email(const TellRecord* tell, const TransportOps* transport, const char* mail_wallet_path,
                                  const EncryptionKeyCoin* identity_key, ReceiveResult* result);
void receive_result_free(ReceiveResult* result);
void receive_lease_heartbeat(ReceiveLease* lease);

// One object of a short manifest (entry = 16 bytes). *mode is read and
// updated. The data buffer is malloc'd (free()).
CoreResult receive_object_download(const TellRecord* tell, const TransportOps* transport, const EncryptionKeyCoin* key,
                                   const char* mail_wallet_path, const uint8_t entry[TELL_SHORT_ENTRY_SIZE],
                                   bool crc_flag, int* mode, uint8_t** data_out, size_t* size_out, int* fetched,
                                   int* rebuilt, char* message, size_t message_size);
// One object through the object path into memory (malloc'd).
CoreResult receive_revised_object(const TellRecord* tell, const ObjectManifestEntry* entry,
                                  const char* mail_wallet_path, uint8_t** data_out, size_t* size_out, int* fetched,
                                  int* rebuilt, char* message, size_t message_size);
CoreResult receive_revised_object_read(const TellRecord* tell, const ObjectManifestEntry* entry,
                                       const char* mail_wallet_path, uint8_t** data_out, size_t* size_out, int* fetched,
                                       int* rebuilt, char* message, size_t message_size);

#ifdef OMBRIX_FAILPOINTS
// Test builds: `hook` is called with the name of each crash point a receive
// passes (a hook that _exit()s there is a crash). Null removes it.
// RECEIVE_FAILPOINT_ROW_STORED: the document is durable and the message row
// written, but the tell is not marked downloaded.
#define RECEIVE_FAILPOINT_ROW_STORED "receive.row_stored"
void receive_test_set_failpoint(void (*hook)(const char* point));
#endif

// ---- Helpers --------------------------------------------------------------------------
bool object_error_allows_fallback(CoreResult code);  // 1, 2, 3 or 6
bool text_is_utf8(const uint8_t* bytes, size_t length);
void receive_result_set_code(ReceiveResult* result, CoreResult code, const char* message);
// The last path component without control and reserved characters, trailing
// blanks and dots cut; the extension after its last inner dot.
void attachment_name_sanitize(const char* name, char* name_out, size_t name_size, char* extension_out,
                              size_t extension_size);
// Request key of the node requests from the identity coin record.
void receive_key_from_coin(const EncryptionKeyCoin* coin, EncryptionKeyCoin* out);
// Applies the Mail identity coin for a download and copies the applied
// request key into `key_out` (nothing else of it is kept). False when there
// is no usable identity or it cannot be applied; the caller wipes key_out.
bool receive_identity_key_apply(const EncryptionKeyCoin* identity, EncryptionKeyCoin* key_out);

ReceiveContainerMeta* receive_meta_new();
void receive_meta_free(ReceiveContainerMeta* meta);
// Reads the container's meta pairs (the bytes need at least 5). A sender
// pair whose serial equals `tell_sender_sn` replaces *sender_denomination.
// 1 when fewer than 5 bytes, else 0.
CoreResult receive_parse_container_meta(const uint8_t* bytes, size_t length, uint32_t tell_sender_sn,
                                        ReceiveContainerMeta* meta, uint8_t* sender_denomination);
