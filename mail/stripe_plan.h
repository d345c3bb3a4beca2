// Stripe plan of a send: how many data stripes each file of a message is
// cut into, and so how many servers the send needs. Every file that takes
// part must fit its stripes under a fixed size when the plan is chosen; the
// largest stripe count any of them needs (at least 2) is the plan's d0, and
// the send needs d0 + 1 servers (d0 data stripes and one parity stripe).
// Attachments above four stripes' worth are paged files: they never raise
// d0, their stripes simply grow.
//
// Pure arithmetic except send_file_size_plan, which measures a file. Safe on
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

enum : uint32_t {
  STRIPE_PLAN_MAX_STRIPE_BYTES = 65447,   // largest stripe when the plan is chosen
  STRIPE_PLAN_PAGED_ABOVE = 261788,       // 4 x 65,447: larger attachments are paged files
  STRIPE_PLAN_MIN_DATA = 2,
  STRIPE_PLAN_MAX_DATA = 24,
  STRIPE_PLAN_MAX_SERVERS = 25,
  STRIPE_PLAN_MAX_ATTACHMENTS = 244,
  STRIPE_PLAN_MAX_FILES = 246,            // meta part, body part and the attachments
};

// File types of a send (on the wire and in stored records).
enum : uint8_t {
  SEND_FILE_TYPE_META = 0,
  SEND_FILE_TYPE_BODY = 1,
  SEND_FILE_TYPE_FIRST_ATTACHMENT = 10,  // attachment i has type 10 + i
};

// Bytes of one of d stripes of a file: ceil(8 x size / d) bits in whole
// bytes. -1 when d < 1 or size exceeds 2^61 - 1.
int64_t stripe_size_estimate(uint64_t size, int d);

// d0 for the files of a send (types and sizes, `count` entries, at most
// 246): the meta part, the body part and every attachment of at most
// 261,788 bytes each need the smallest k of 1..24 whose stripes stay within
// 65,447 bytes; d0 is the largest such k and at least 2. -1 when a file
// needs more than 24, or for missing arrays or a count above 246.
int upload_stripe_plan(const uint8_t* file_types, const uint64_t* sizes, int count);

// The stripe geometry of a send on `servers` plan servers: every server is
// used, d = servers - 1 data stripes per file plus one parity stripe, so a
// file needs d commits. Fewer than d0 + 1 servers answer RESULT_ERROR with
// "Largest upload file requires at least <d0> data stripes (<d0 + 1> Ombrix
// servers); only <servers> servers are configured/available" in
// `error_text` (when given).
CoreResult upload_stripe_geometry(int servers, int d0, int* data_stripes, char* error_text, size_t size);

// The attachment count of a send: RESULT_SUCCESS up to 244; above that
// RESULT_INVALID_PARAM with "Too many attachments: maximum is 244" in
// `error_text` (when given).
CoreResult upload_attachment_count_check(uint32_t count, char* error_text, size_t size);

// Paged-file plan of one attachment: paged flag and size in MiB (rounded up,
// at most 65,535), both 0 unless the size is above 261,788 bytes.
struct SendSizePlan {
  uint8_t paged;
  uint16_t size_mib;
};
// For a length. RESULT_INVALID_PARAM for a missing output.
CoreResult send_size_plan_for_length(uint64_t length, SendSizePlan* out);
// Measures the file: RESULT_INVALID_PARAM for an empty path (or missing
// output), RESULT_FILE_ERROR when it cannot be measured.
CoreResult send_file_size_plan(const char* path, SendSizePlan* out, uint64_t* size_out);
