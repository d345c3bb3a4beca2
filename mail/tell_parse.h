// Tells as the receiver sees them: the in-memory tell record that every
// receive step passes around, the 32-byte server entry that says where one
// stripe of a message lies, and the parser of a beacon node's Peek/Ping reply
// body into tell records.
//
// Wire layout (all numbers big-endian). Reply: 8-byte head (byte 0 = declared
// tell count N), then per tell a 64-byte head, S server entries of 32 bytes,
// then either the manifest (version 1, L bytes) or, for a legacy tell
// (version 0), an optional 18-byte block starting 0x50 0x10.
//
// Pure code: no globals, no threads; logs in category CMD. The parser reads
// only inside the given body and never trusts a count or length from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "mail/tell_context.h"  // TELL_MAX_SERVERS, TELL_TYPE_PAYMENT, TELL_MANIFEST_MAX

// On the wire.
enum : size_t {
  TELL_REPLY_HEAD_SIZE = 8,
  TELL_HEAD_SIZE = 64,
  TELL_SERVER_ENTRY_SIZE = 32,
  TELL_SHORT_ENTRY_SIZE = 16,
  TELL_LONG_ENTRY_SIZE = 72,
  TELL_MANIFEST_MAX_FILES = 246,
  TELL_LEGACY_BLOCK_SIZE = 18,  // optional after a version-0 tell: 0x50 0x10 ...
};
enum : uint8_t {
  TELL_LEGACY_BLOCK_MARK0 = 0x50,
  TELL_LEGACY_BLOCK_MARK1 = 0x10,
  TELL_MANIFEST_V0 = 0,  // legacy: no manifest bytes
  TELL_MANIFEST_V1 = 1,
  TELL_MANIFEST_FLAG_CHECK_CRC = 2,  // entries' CRC-32 values are to be checked
  TELL_PURPOSE_NONE = 255,
  TELL_STRIPE_DATA = 0,
  TELL_STRIPE_PARITY = 1,
  TELL_ENTRY_KIND_NODE = 0,    // a KALDU node, server byte = node index
  TELL_ENTRY_KIND_SERVER = 1,  // an independent content server
  TELL_SERVER_CLASS_MAX = 5,   // identity class of a content server
  // A slot whose wire entry was refused: consumers skip any stripe above 24.
  TELL_STRIPE_REFUSED = 0xFF,
  TELL_STRIPE_MAX = 24,
};
// Tell head offsets (on the wire).
enum : size_t {
  TELL_OFF_GUID = 0,
  TELL_OFF_SENDER_DN = 18,
  TELL_OFF_SENDER_SN = 19,
  TELL_OFF_TIMESTAMP = 24,
  TELL_OFF_TYPE = 28,
  TELL_OFF_SERVER_COUNT = 29,
  TELL_OFF_LOCKER = 30,
  TELL_OFF_SIZE = 46,
  TELL_OFF_MANIFEST_VERSION = 51,
  TELL_OFF_MANIFEST_FILES = 52,
  TELL_OFF_MANIFEST_ENTRY = 53,
  TELL_OFF_MANIFEST_LEN = 54,
  TELL_OFF_MANIFEST_FLAGS = 56,
  TELL_OFF_PURPOSE = 59,
};

// One server entry as decoded: wire bytes 0..9 split out, and all 32 bytes.
struct TellServerEntryDecoded {
  uint8_t stripe_index;  // 0..24; TELL_STRIPE_REFUSED for a refused entry
  uint8_t stripe_type;   // TELL_STRIPE_DATA or TELL_STRIPE_PARITY
  uint8_t server;        // kind 0: node index; kind 1: high key-id byte
  uint8_t kind;          // TELL_ENTRY_KIND_*
  uint8_t identity[4];   // wire bytes 4..7 (kind 1: class, serial high bytes)
  uint8_t byte8;         // wire byte 8 (kind 1: serial low byte)
  uint8_t key_id_low;    // wire byte 9
  uint8_t raw[TELL_SERVER_ENTRY_SIZE];
};

// One received tell. A fixed-size, self-contained block: arrays of records
// are plain malloc'd blocks that their receiver frees.
struct TellRecord {
  uint8_t file_guid[16];
  uint8_t locker_code[16];  // all zero: none
  uint32_t sender_sn;
  int8_t sender_denomination;
  uint32_t timestamp;  // Unix seconds
  uint32_t total_file_size;
  uint8_t tell_type;
  uint8_t purpose;
  int32_t server_count;  // at most 25 once parsed
  TellServerEntryDecoded servers[TELL_MAX_SERVERS];
  uint8_t manifest_version;
  uint8_t manifest_file_count;
  uint8_t manifest_entry_size;  // 16 or 72
  uint16_t manifest_len;
  uint8_t manifest_flags;
  uint8_t short_manifest[TELL_MANIFEST_MAX_FILES][TELL_SHORT_ENTRY_SIZE];
  uint8_t long_manifest[TELL_MANIFEST_MAX_FILES][TELL_LONG_ENTRY_SIZE];
};

// The outcome of one Peek or Ping. `tells` is malloc'd with room for at
// most `declared_count` records; only the first `parsed_count` are valid. The
// caller frees it with peek_ping_result_free whether or not the call
// succeeded.
struct PeekPingResult {
  uint8_t declared_count;
  TellRecord* tells;
  int32_t parsed_count;
  uint8_t long_poll_ended;
  uint8_t status;
};

// Server entries
// Builds one wire entry from a placement (the first ten bytes of a decoded
// entry), an IPv4 address in dotted-order bytes (or null) and a port.
// 1 when placement or output is missing or the kind is above 1.
CoreResult tell_server_entry_encode(const TellServerEntryDecoded* placement, const uint8_t* ipv4, uint16_t port,
                                    uint8_t out[TELL_SERVER_ENTRY_SIZE]);
// Decodes one wire entry. 1 when input or output is missing, the kind is
// above 1, or a content-server entry names an identity class above 5. The
// address output gets bytes 22..25 when the address is IPv4-mapped, else 0.
CoreResult tell_server_entry_decode(const uint8_t in[TELL_SERVER_ENTRY_SIZE], TellServerEntryDecoded* out,
                                    uint8_t ipv4_out[4], uint16_t* port_out);

// Manifests
// True for a version-1 manifest of 1..246 entries of 16 or 72 bytes whose
// length is files x entry size and at most 17,712.
bool tell_manifest_fields_valid(uint8_t version, uint8_t file_count, uint8_t entry_size, uint32_t length);

// Reply body
// Parses a success reply's body into `result` (declared count, tells, parsed
// count); `label` ("Peek", "Ping") prefixes the log lines. A cut or malformed
// body still gives 0 with the tells read before the fault. 5 when the tell
// array cannot be allocated; RESULT_INVALID_PARAM for a missing result.
CoreResult tell_reply_parse(const char* label, const uint8_t* body, size_t length, PeekPingResult* result);

void peek_ping_result_init(PeekPingResult* result);
void peek_ping_result_free(PeekPingResult* result);  // frees tells, keeps the rest cleared
