// The HYL directory protocol: the bodies of node command group 16 and of
// their replies, byte for byte, and the rules that decide whether a reply
// body is well formed. The directory lives on the KALDU nodes: one profile
// per mailbox, a private allow list and block list per mailbox, a change
// feed for local mirrors, and the descriptors of published servers.
//
// Pure codec: caller buffers (or malloc'd bodies handed to the executor,
// which frees them), no global state, no logging, no threads. Every
// multi-byte integer on the wire is big-endian. Framing, encryption and the
// status byte are the node protocol's (core/node_frame.h).
//
// Readers answer RESULT_SUCCESS or RESULT_CORRUPT_FILE (malformed) and move
// the caller's position only on success; a record that breaks a rule is
// dropped whole. Builders answer RESULT_INVALID_PARAM for values the wire
// cannot carry and RESULT_MEMORY_ERROR when memory runs out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// ---- Commands and statuses (on the wire) -----------------------------------
enum : uint8_t {
  HYL_GROUP = 16,
  HYL_CMD_POST_USER = 140,
  HYL_CMD_GET_USER = 141,
  HYL_CMD_SEARCH = 142,
  HYL_CMD_DELETE_USER = 143,
  HYL_CMD_LIST_SET = 144,
  HYL_CMD_LIST_REMOVE = 145,
  HYL_CMD_LIST_GET = 146,
  HYL_CMD_CHANGES = 147,
  // 148 is not used.
  HYL_CMD_SERVER_POST = 149,
  HYL_CMD_SERVER_GET = 150,
};

enum : uint8_t {
  HYL_STATUS_NO_ENTRY = 193,  // GET-USER: the mailbox has no profile
  // A node answering one of these does not serve the directory.
  HYL_STATUS_BAD_GROUP = 5,
  HYL_STATUS_BAD_COMMAND = 6,
  HYL_STATUS_BAD_LENGTH = 16,
  HYL_STATUS_NOT_IMPLEMENTED = 89,
};
// True for the statuses of a node that does not serve the directory.
bool hyl_status_is_non_hyl(uint8_t status);

// ---- Sizes and limits (on the wire) ------------------------------------------
enum : size_t {
  HYL_ADDRESS_SIZE = 5,  // denomination (signed) + serial number
  HYL_AN_SIZE = 16,
  HYL_OWNER_PROOF_SIZE = 21,     // owner address + owner's AN on the receiving node
  HYL_IDENTITY_BLOCK_SIZE = 32,  // SERVER-POST identity block
  HYL_LIST_ENTRY_SIZE = 6,
  HYL_USER_RECORD_MIN = 34,    // a record needs at least this many bytes to start reading
  HYL_USER_RECORD_FIXED = 36,  // record size without its three texts
  HYL_CHANGES_REQUEST_SIZE = 42,
  HYL_CHANGES_HEADER_SIZE = 3,  // flags + count
  HYL_TOMBSTONE_SIZE = 14,
  HYL_SERVER_FIXED_SIZE = 32,
  HYL_SERVER_PAGE_HEADER_SIZE = 8,
  HYL_TLV_HEADER_SIZE = 3,
  HYL_WITHDRAW_BODY_SIZE = 39,
};

enum : int {
  HYL_NAME_MAX = 63,          // first and last name, bytes
  HYL_DESCRIPTION_MAX = 512,  // bytes
  HYL_SEARCH_LIMIT_MAX = 50,  // a larger limit goes out as 0
  HYL_SERVER_PAGE_MAX = 100,
  HYL_SERVER_ROLE_MAX = 4,
  HYL_SERVER_ROLE_ANY = 255,  // SERVER-GET selector 0 only
  HYL_NODE_MAX = 24,
  HYL_SHARD_COUNT_MAX = 25,
  HYL_CHANGES_MODE_MAX = 2,
};

// Text field limits of a server descriptor, bytes.
enum : int {
  HYL_SERVER_NAME_MAX = 64,
  HYL_SERVER_TEXT33_MAX = 64,
  HYL_SERVER_TEXT49_MAX = 255,
  HYL_SERVER_URL_MAX = 255,
  HYL_SERVER_SESSION_TYPES_MAX = 63,
};

// SEARCH request flags; CHANGES reply flags.
enum : uint8_t {
  HYL_SEARCH_HAS_FIRST = 0x01,
  HYL_SEARCH_HAS_LAST = 0x02,
  HYL_CHANGES_HAS_MORE = 0x01,
  HYL_CHANGES_RESYNC = 0x02,
  HYL_CHANGES_KIND_TOMBSTONE = 0x01,  // bit 0 of an entry's kind byte
};

// List types of a list entry.
enum : uint8_t { HYL_LIST_WHITE = 0, HYL_LIST_BLACK = 1 };

// SERVER-GET selectors.
enum : uint8_t {
  HYL_SELECT_ROLE = 0,
  HYL_SELECT_IDENTITY = 1,
  HYL_SELECT_NODE = 2,
  HYL_SELECT_PAGE = 3,
};

// Server descriptor TLV types.
enum : uint8_t {
  HYL_TLV_KALDU_ID = 1,
  HYL_TLV_NAME = 2,
  HYL_TLV_VALUE3 = 3,
  HYL_TLV_IPV4 = 16,
  HYL_TLV_IPV6 = 17,
  HYL_TLV_VALUE18 = 18,
  HYL_TLV_VALUE32 = 32,
  HYL_TLV_TEXT33 = 33,
  HYL_TLV_STORAGE_BYTES = 34,
  HYL_TLV_VALUE35 = 35,
  HYL_TLV_FLAG36 = 36,
  HYL_TLV_VERSION = 37,
  HYL_TLV_PORT = 38,
  HYL_TLV_FLAG39 = 39,
  HYL_TLV_UPLOAD_BPS = 40,
  HYL_TLV_DOWNLOAD_BPS = 41,
  HYL_TLV_KEY_ID = 42,
  HYL_TLV_NODE_ID = 43,
  HYL_TLV_VALUE44 = 44,
  HYL_TLV_VALUE48 = 48,
  HYL_TLV_TEXT49 = 49,
  HYL_TLV_VALUE50 = 50,
  HYL_TLV_ENDPOINT_ENABLED = 51,
  HYL_TLV_ENDPOINT_URL = 52,
  HYL_TLV_FLAG53 = 53,
  HYL_TLV_SESSION_TYPES = 54,
  HYL_TLV_VALUE64 = 64,
  HYL_TLV_UPTIME = 65,
  HYL_TLV_WITHDRAW = 67,
  HYL_TLV_RESERVED = 127,  // 32 zero bytes, always last
};
enum : uint16_t { HYL_WITHDRAW_COUNT = 0x8001 };  // TLV count of a withdrawal body
enum : uint8_t { HYL_SERVER_COIN_ID = 6, HYL_VALUE44_REQUIRED = 2 };

// `HylServerRecord::present` bits.
enum : uint32_t {
  HYL_HAS_VALUE3 = 1u << 0,
  HYL_HAS_VALUE18 = 1u << 1,
  HYL_HAS_VALUE32 = 1u << 2,
  HYL_HAS_STORAGE_BYTES = 1u << 3,
  HYL_HAS_VALUE35 = 1u << 4,
  HYL_HAS_VERSION = 1u << 5,
  HYL_HAS_PORT = 1u << 6,
  HYL_HAS_FLAG39 = 1u << 7,
  HYL_HAS_UPLOAD_BPS = 1u << 8,
  HYL_HAS_DOWNLOAD_BPS = 1u << 9,
  HYL_HAS_KEY_ID = 1u << 10,
  HYL_HAS_NODE_ID = 1u << 11,
  HYL_HAS_VALUE44 = 1u << 12,
  HYL_HAS_UPTIME = 1u << 13,
  HYL_HAS_WITHDRAW = 1u << 14,
};

// ---- Records -------------------------------------------------------------------

// A mailbox address.
struct HylAddress {
  int8_t denomination;
  uint32_t serial_number;
};

// One directory profile. Texts are terminated.
struct HylUserRecord {
  int8_t denomination;
  uint32_t serial_number;
  int64_t inbox_fee;  // units, 100,000,000 to one TK
  uint8_t first_symbol;
  uint8_t second_symbol;
  int8_t class_rejection;
  int64_t created_at;  // seconds since the Unix epoch
  int64_t updated_at;
  char first_name[HYL_NAME_MAX + 1];
  char last_name[HYL_NAME_MAX + 1];
  char description[HYL_DESCRIPTION_MAX + 1];
};

// One published server. Texts are terminated. info1, revision, info3 and
// value64 are per node and take no part in comparing replies.
struct HylServerRecord {
  uint32_t role;     // 0 node, 1 content server, 2..4 further roles
  int32_t kaldu_id;  // -1 when absent
  char ipv4[16];
  char ipv6[46];
  char name[HYL_SERVER_NAME_MAX + 1];
  char text33[HYL_SERVER_TEXT33_MAX + 1];
  char text49[HYL_SERVER_TEXT49_MAX + 1];
  char endpoint_url[HYL_SERVER_URL_MAX + 1];
  char session_types[HYL_SERVER_SESSION_TYPES_MAX + 1];
  uint32_t present;  // HYL_HAS_*
  uint64_t value3;
  uint64_t value18;
  uint64_t value32;
  uint64_t storage_bytes;
  uint64_t value35;
  uint32_t version;
  uint64_t value48;
  int32_t value50;
  uint32_t endpoint_enabled;
  int32_t flag36;  // 1 when absent
  uint32_t flag53;
  int8_t denomination;
  uint32_t serial_number;
  uint32_t value64;
  uint64_t info1;
  uint64_t revision;  // the larger (signed) wins a merge
  uint64_t info3;
  uint32_t port;
  uint32_t flag39;
  uint32_t key_id;
  uint32_t node_id;
  uint32_t value44;
  uint32_t uptime_percent;
  uint32_t withdraw;
  int64_t upload_bps;
  int64_t download_bps;
};

// One entry of the allow list (white) or block list (black).
struct HylListEntry {
  int8_t denomination;
  uint32_t serial_number;
  uint8_t list_type;  // HYL_LIST_WHITE or HYL_LIST_BLACK
};

// One CHANGES entry. A tombstone fills only the record's address.
struct HylChangeEntry {
  uint8_t is_tombstone;
  int64_t deleted_at;  // tombstones only
  HylUserRecord user;
};

// A position in one shard of the change feed.
struct HylChangesCursor {
  int64_t updated_at;
  int8_t denomination;
  uint32_t serial_number;
};

// One CHANGES request.
struct HylChangesRequest {
  uint8_t shard_count;  // 1..25
  uint8_t shard_index;  // below shard_count
  HylChangesCursor cursor;
  int64_t before;  // the sync worker sends 0
  uint8_t mode;    // 0..2; the sync worker sends 0
  uint16_t page_size;
};

// One CHANGES page. `entries` is malloc'd and owned by the page until
// hyl_changes_page_free. `next_cursor` is taken from the last entry; a page
// without entries leaves it as it was.
struct HylChangesPage {
  uint8_t has_more;
  uint8_t resync_required;
  int32_t count;
  HylChangeEntry* entries;
  HylChangesCursor next_cursor;
  uint8_t responded;
  uint8_t status;
};

// One selector-3 page of servers.
struct HylServerPage {
  uint32_t count;
  uint32_t has_more;
  uint32_t responded;
  uint32_t status;
  int8_t next_denomination;
  uint32_t next_serial_number;
};

// ---- Common pieces ---------------------------------------------------------------
void hyl_address_put(uint8_t out[HYL_ADDRESS_SIZE], int8_t denomination, uint32_t serial_number);
// Owner's address, then the 16-byte AN the owner's coin has on the receiving node.
void hyl_owner_proof_put(uint8_t out[HYL_OWNER_PROOF_SIZE], int8_t denomination, uint32_t serial_number,
                         const uint8_t an[HYL_AN_SIZE]);
// Bytes 0-7 zero, 8-9 coin id 6, 10 denomination, 11-14 serial number, 15
// zero, 16-31 the identity coin's AN on the receiving node.
void hyl_identity_block_put(uint8_t out[HYL_IDENTITY_BLOCK_SIZE], int8_t denomination, uint32_t serial_number,
                            const uint8_t an[HYL_AN_SIZE]);

// ---- User records --------------------------------------------------------------------
// Clears the record.
void hyl_user_record_clear(HylUserRecord* record);
// RESULT_SUCCESS with the record read at *position and the position moved
// past it; RESULT_CORRUPT_FILE when it breaks a rule (nothing moved; the record is cleared).
CoreResult hyl_user_record_read(const uint8_t* body, size_t length, size_t* position, HylUserRecord* out);
// Wire size of the record; 0 when a text is over its limit.
size_t hyl_user_record_size(const HylUserRecord* record);
// Writes the record at out (capacity bytes); RESULT_INVALID_PARAM for a text
// over its limit or too little room.
CoreResult hyl_user_record_write(const HylUserRecord* record, uint8_t* out, size_t capacity, size_t* written);

// ---- Server descriptors ---------------------------------------------------------------
// Clears the record and sets the defaults of absent TLVs (kaldu_id -1,
// value50 0, flag36 1).
void hyl_server_record_init(HylServerRecord* record);
// RESULT_SUCCESS with the descriptor read at *position; RESULT_CORRUPT_FILE
// when it breaks a rule.
CoreResult hyl_server_record_read(const uint8_t* body, size_t length, size_t* position, HylServerRecord* out);
// Every field equal (texts as strings), per-node values included.
bool hyl_server_record_equal(const HylServerRecord* a, const HylServerRecord* b);
// Writes the TLVs the client sends for the record's role, in wire order,
// TLV 127 last. RESULT_INVALID_PARAM for an IPv4 or IPv6 text that is not an address, a text
// over its limit or too little room. *count_out includes TLV 127.
CoreResult hyl_server_tlvs_write(const HylServerRecord* record, uint8_t* out, size_t capacity, size_t* written,
                                 uint16_t* count_out);
// A whole descriptor as a node serves it: the fixed part, then the TLVs of
// hyl_server_tlvs_write with TLV 64 before TLV 127 when value64 is set.
CoreResult hyl_server_descriptor_write(const HylServerRecord* record, uint8_t* out, size_t capacity, size_t* written);

// ---- Request bodies ------------------------------------------------------------------
// Builders hand over a malloc'd body (the executor frees it).

// POST-USER: owner proof, then the profile fields of `profile` (fee, symbols,
// class rejection, names, description; the address and times are not sent).
// RESULT_INVALID_PARAM for a negative fee or a text over its limit;
// RESULT_MEMORY_ERROR for no memory.
CoreResult hyl_post_user_body(const uint8_t proof[HYL_OWNER_PROOF_SIZE], const HylUserRecord* profile,
                              uint8_t** body_out, size_t* length_out);
// SEARCH: names may be null or empty, not both; each at most 63 bytes. A
// limit above 50 (or below 0) goes out as 0.
CoreResult hyl_search_body(const char* first_name, const char* last_name, int limit, uint8_t** body_out,
                           size_t* length_out);
// LIST-SET: owner proof, then one or more 6-byte entries (list type 0 or 1).
CoreResult hyl_list_set_body(const uint8_t proof[HYL_OWNER_PROOF_SIZE], const HylListEntry* entries, int count,
                             uint8_t** body_out, size_t* length_out);
// LIST-REMOVE: owner proof, then one or more 5-byte addresses.
CoreResult hyl_list_remove_body(const uint8_t proof[HYL_OWNER_PROOF_SIZE], const HylAddress* addresses, int count,
                                uint8_t** body_out, size_t* length_out);
// CHANGES: 42 bytes. RESULT_INVALID_PARAM for a shard count outside 1..25, a shard index not
// below it or a mode above 2.
CoreResult hyl_changes_request_write(const HylChangesRequest* request, uint8_t out[HYL_CHANGES_REQUEST_SIZE]);
// SERVER-POST: identity block, role, TLV count and TLVs; a withdrawal (role
// 1 with withdraw set) is the 39-byte body with TLV 67 alone.
CoreResult hyl_server_post_body(int8_t denomination, uint32_t serial_number, const uint8_t an[HYL_AN_SIZE],
                                const HylServerRecord* record, uint8_t** body_out, size_t* length_out);
// SERVER-GET selectors 0 to 2 (2, 7 or 3 bytes into out, which holds 10).
CoreResult hyl_server_get_body(uint8_t role, uint8_t selector, int8_t denomination, uint32_t serial_number,
                               uint8_t node_index, uint8_t out[10], size_t* length_out);
// SERVER-GET selector 3 (10 bytes).
CoreResult hyl_server_page_body(uint8_t role, uint8_t cursor_flag, int8_t cursor_denomination,
                                uint32_t cursor_serial_number, uint16_t page_size, uint8_t out[10]);

// ---- Reply readers ---------------------------------------------------------------------
// Why a CHANGES reply did not read.
enum : uint8_t {
  HYL_CHANGES_FAULT_NONE = 0,
  HYL_CHANGES_FAULT_SHORT = 1,      // body under 3 bytes
  HYL_CHANGES_FAULT_TRUNCATED = 2,  // an entry's kind byte lies at or past the end
  HYL_CHANGES_FAULT_TOMBSTONE = 3,  // fewer than 14 bytes left for a tombstone
  HYL_CHANGES_FAULT_LIVE = 4,       // a live record does not read
  HYL_CHANGES_FAULT_MEMORY = 5,
};
struct HylChangesFault {
  uint8_t kind;
  uint32_t entry;  // 1-based entry that failed
  uint32_t count;  // entries announced
  size_t offset;   // where the failing entry starts
  size_t length;   // body length
};

// A CHANGES reply. The flags and count are kept even when a later entry
// fails; a malformed entry drops every entry (count 0) and answers
// RESULT_CORRUPT_FILE with the fault in `fault` (optional);
// RESULT_MEMORY_ERROR when the entries cannot be allocated.
// Frees what the page held before.
CoreResult hyl_changes_page_parse(const uint8_t* body, size_t length, HylChangesPage* page, HylChangesFault* fault);
void hyl_changes_page_free(HylChangesPage* page);

// A selector-3 reply from one node that answered `status`. `records` holds
// room for page_size records. RESULT_SUCCESS with the page;
// RESULT_CORRUPT_FILE when the reply breaks any page rule (page count 0). The page's responded/status fields are left
// to the caller.
CoreResult hyl_server_page_parse(uint8_t status, const uint8_t* body, size_t length, uint8_t role, uint8_t cursor_flag,
                                 int8_t cursor_denomination, uint32_t cursor_serial_number, uint16_t page_size,
                                 HylServerRecord* records, HylServerPage* page);
