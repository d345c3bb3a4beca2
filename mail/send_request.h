// Send request record: everything a later run of a durable send needs,
// frozen into checkpoint slot 0 of its parent job when the send is queued:
// who sends, from which wallet, to whom, the encoded message document, the
// subject and body for the Sent and Drafts views, the fee and storage
// settings, and for every attachment two file references (snapshot and
// upload source) with their sizes and SHA-256 hashes.
//
// Runs, the status and subject views and the conversion of a stopped send
// into a draft read the request back from the record; the runs decode with
// `verify` set, so a changed, missing or moved attachment stops every run
// with RESULT_FILE_ERROR until the files are restored or the send stopped.
//
// Stored form (kind 0, on disk, never change): the checkpoint framing
// (magic, kind), then in order: GUID (16 bytes), task id (string), wallet
// path kind, wallet path (string, stored form), sender serial, sender
// denomination, lifetime days, lifetime weeks, fee flag, inbox fee (units),
// subject, body, message document (strings), recipient count and per
// recipient serial, denomination, kind, primary and secondary beacon node
// (numbers) and address text (string), file count and per file two
// references (path kind, stored path, size, SHA-256). Numbers are 64-bit
// big-endian. Nothing follows the last file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

struct PayloadBuilder;
struct PayloadReader;
struct ParentJobRef;

enum {
  SEND_REQUEST_KIND = 0,
  SEND_REQUEST_TASK_ID_SIZE = 64,
  SEND_REQUEST_PATH_SIZE = 4096,      // stored paths: fewer characters than this
  SEND_REQUEST_FILE_PATH_SIZE = 512,  // resolved file paths: fewer characters than this
  SEND_REQUEST_ADDRESS_SIZE = 256,
  SEND_REQUEST_MAX_RECIPIENTS = 50,
  SEND_REQUEST_MAX_FILES = 244,
  SEND_REQUEST_MAX_SERIAL = 16777215,
  SEND_REQUEST_MAX_DENOMINATION = 4,
  SEND_REQUEST_MAX_RECIPIENT_KIND = 3,
  SEND_REQUEST_MAX_NODE = 24,
  SEND_REQUEST_MAX_LIFETIME = 2147483647,
  SEND_REQUEST_DEFAULT_DAYS = 30,
  SEND_REQUEST_DEFAULT_WEEKS = 4,
  SEND_REQUEST_MAX_DOCUMENT = 524288,
};

// Path kinds of a stored path (on disk).
enum : uint32_t { SEND_PATH_KIND_DATA_ROOT = 1, SEND_PATH_KIND_ABSOLUTE = 2 };

struct SendFileRef {
  char stored_path[SEND_REQUEST_PATH_SIZE];
  uint32_t path_kind;
  uint64_t size;
  uint8_t sha256[32];
};

struct SendRequestRecipient {
  uint32_t serial_number;
  uint8_t denomination;
  uint8_t kind;  // 0 to, 1 cc, 2 bcc, 3 other
  uint8_t primary_beacon;
  uint8_t secondary_beacon;
  char address[SEND_REQUEST_ADDRESS_SIZE];
};

struct SendRequestFile {
  char snapshot_path[SEND_REQUEST_FILE_PATH_SIZE];
  char source_path[SEND_REQUEST_FILE_PATH_SIZE];
  uint64_t snapshot_size;
};

// A decoded request. Subject, body and document are separate malloc'd
// buffers, each with a zero byte after its end; the whole record is freed
// with send_request_free.
struct SendRequest {
  uint8_t guid[16];
  char task_id[SEND_REQUEST_TASK_ID_SIZE];
  char wallet_path[SEND_REQUEST_PATH_SIZE];
  uint32_t sender_serial;
  uint8_t sender_denomination;
  uint32_t lifetime_days;
  uint32_t lifetime_weeks;
  uint8_t fee_flag;
  uint64_t inbox_fee_units;
  char* subject;
  size_t subject_length;
  char* body;
  size_t body_length;
  uint8_t* document;
  size_t document_length;
  int32_t recipient_count;
  SendRequestRecipient recipients[SEND_REQUEST_MAX_RECIPIENTS];
  int32_t file_count;
  SendRequestFile files[SEND_REQUEST_MAX_FILES];
};

// What a send request holds before it is encoded; every pointer is
// borrowed for the call.
struct SendRequestInput {
  const uint8_t* guid;  // 16 bytes
  const char* task_id;
  const char* wallet_path;  // a folder path; stored in its stored form
  uint32_t sender_serial;
  uint8_t sender_denomination;
  int64_t lifetime_days;   // < 1: 30
  int64_t lifetime_weeks;  // < 1: 4
  uint8_t fee_flag;
  uint64_t inbox_fee_units;
  const char* subject;
  const char* body;
  size_t body_length;
  const uint8_t* document;
  size_t document_length;
  const SendRequestRecipient* recipients;
  int32_t recipient_count;
  const char* const* snapshot_paths;  // per attachment
  const char* const* source_paths;    // per attachment; null: the snapshot path
  int32_t file_count;
};

// File references
// Brings the file into the send's snapshots folder of the sent archive
// (copies it there unless it already lies there), then stores its path
// (kind 1 inside the data root, else 2), size and SHA-256. The first failing
// step's code.
CoreResult send_file_ref_capture(const uint8_t guid[16], const char* path, SendFileRef* out);
// Path kind, stored path (string), size and hash.
void send_file_ref_append(PayloadBuilder* builder, const SendFileRef* ref);

// Encoding
// Builds the slot-0 payload (malloc'd, freed by the caller), capturing every
// attachment reference. RESULT_INVALID_PARAM for missing or out-of-range
// input; RESULT_MEMORY_ERROR when the builder fails; a capture's code.
CoreResult send_request_encode(const SendRequestInput* input, uint8_t** payload_out, size_t* length_out);

// Decoding
// Reads slot 0 of the parent job and decodes it (send_request_decode_payload).
// The read's code (RESULT_NOT_FOUND when slot 0 is missing, RESULT_ERROR for
// a damaged checkpoint), RESULT_MEMORY_ERROR, RESULT_FILE_ERROR for every
// other defect, RESULT_SUCCESS. `*out` is a new record only on success.
CoreResult send_request_decode(const ParentJobRef* job, SendRequest** out, bool verify);
// The same on a payload already read, for the job named by GUID and task id.
// With verify set both files of every attachment are hashed and compared
// with their references and must lie in the send's snapshots folder.
CoreResult send_request_decode_payload(const uint8_t guid[16], const char* task_id, const uint8_t* payload,
                                       size_t length, SendRequest** out, bool verify);
void send_request_free(SendRequest* request);
