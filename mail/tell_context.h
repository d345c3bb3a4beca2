// The notification context of one tell (new-mail or payment notification)
// for one recipient, and its stored blob form.
//
// TellContext is a byte image: its layout is the stored format (host byte
// order, little-endian on the supported platform) and must not change. The
// send pipeline builds it, sends it and stores it in the tell_context_blob
// column of ombrix_pending_tells; the outbox bookkeeping and the retry worker
// read it back.
//
// Stored blob (24,344 bytes): "TCX1" (u32 0x31584354), u32 version 1, then
// the 24,336-byte context with the sender authenticity number (bytes 64-79)
// and the key reference (bytes 24312-24319) zeroed. The loader also reads a
// bare 24,336-byte context and the older 24,328-byte form whose inbox fee is
// an i32 of whole TK at 24,320 with the decision flag at 24,324.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

enum {
  TELL_MAX_RECIPIENTS = 50,
  TELL_MAX_SERVERS = 25,
  TELL_SERVER_ITEM_SIZE = 42,  // 10-byte placement prefix + 32-byte server entry
  TELL_HEADER_SIZE = 64,
  TELL_MANIFEST_CAPACITY = 21649,
  TELL_MANIFEST_MAX = 17712,  // longest manifest a tell may carry
  TELL_TYPE_MAIL = 0,
  TELL_TYPE_PAYMENT = 3,
  // TellHeader byte 57 enters the outbox key when the manifest version is 1.
  TELL_HEADER_OUTBOX_BYTE = 57,
  // TellHeader bytes 24-27: the request time, rewritten for every request.
  TELL_HEADER_TIME_OFFSET = 24,
};

// Sizes of the stored forms (on disk).
enum : size_t {
  TELL_CONTEXT_SIZE = 24336,
  TELL_CONTEXT_BLOB_SIZE = 24344,
  TELL_CONTEXT_LEGACY_SIZE = 24328,
};
#define TELL_CONTEXT_BLOB_MAGIC 0x31584354u  // "TCX1" read little-endian (on disk)
#define TELL_CONTEXT_BLOB_VERSION 1u

struct TellRecipient {
  uint32_t serial_number;
  int8_t denomination;
  uint8_t kind;          // 0 to, 1 cc, 2 bcc
  uint16_t beacon_pair;  // low byte primary node, high byte secondary node
};

struct TellServerItem {
  uint8_t bytes[TELL_SERVER_ITEM_SIZE];
};

struct TellContext {
  uint8_t file_guid[16];                          // 0
  uint8_t locker_code[16];                        // 16
  uint8_t beacon_payment_locker[16];              // 32
  uint32_t file_size;                             // 48
  uint32_t timestamp;                             // 52
  uint8_t tell_type;                              // 56
  int8_t sender_denomination;                     // 57
  uint8_t reserved58[2];                          // 58
  uint32_t sender_serial_number;                  // 60
  uint8_t sender_an[16];                          // 64: never stored
  uint8_t request_flag;                           // 80
  uint8_t reserved81[3];                          // 81
  int32_t recipient_count;                        // 84
  TellRecipient recipients[TELL_MAX_RECIPIENTS];  // 88
  int32_t server_count;                           // 488
  TellServerItem servers[TELL_MAX_SERVERS];       // 492
  uint8_t header[TELL_HEADER_SIZE];               // 1542
  TellServerItem servers_copy[TELL_MAX_SERVERS];  // 1606
  uint8_t manifest_version;                       // 2656
  uint8_t manifest_file_count;                    // 2657
  uint8_t manifest_entry_size;                    // 2658
  uint8_t reserved2659;                           // 2659
  uint16_t manifest_length;                       // 2660
  uint8_t manifest_flags;                         // 2662
  uint8_t manifest[TELL_MANIFEST_CAPACITY];       // 2663
  const void* enc_key;                            // 24312: in memory only, never stored
  uint64_t inbox_fee_units;                       // 24320
  uint8_t inbox_fee_known;                        // 24328
  uint8_t reserved24329[7];                       // 24329
};

// Writes the stored blob into out (capacity at least 24,344 bytes).
// 0; 1 when the capacity is too small; 4 for missing arguments.
CoreResult tell_context_blob_store(const TellContext* context, uint8_t* out, size_t capacity, size_t* length_out);
// Clears the context, then reads any of the three stored forms. 0; 1 for a
// blob it refuses (logged); 4 for missing arguments. The authenticity
// number and the key reference always come back cleared.
CoreResult tell_context_blob_load(const uint8_t* blob, size_t length, TellContext* out);
