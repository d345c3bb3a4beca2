/*
 * Turns a TellContext into its stored blob and back. Storing puts an eight-byte head before the
 * raw struct image and blanks the two secret fields in the copy, leaving the caller's context
 * untouched. Loading picks the form by length alone, copies it over a cleared context and blanks
 * the same two fields again. Since the struct's memory is the disk format, the assertions below
 * stop the build if a layout change would make existing blobs unreadable.
 */
#include "mail/tell_context.h"

#include <cstddef>
#include <cstring>

#include "core/log.h"
#include "core/units.h"

// The offsets chain together: servers at 492 plus 25 items of 42 bytes gives 1542 for the header,
// and manifest at 2663 plus 21,649 bytes gives 24312 for the key pointer, which must be eight
// bytes wide for the fee to land on 24320.
static_assert(sizeof(TellContext) == TELL_CONTEXT_SIZE, "TellContext is a stored byte image");
static_assert(offsetof(TellContext, file_size) == 48);
static_assert(offsetof(TellContext, tell_type) == 56);
static_assert(offsetof(TellContext, sender_serial_number) == 60);
static_assert(offsetof(TellContext, sender_an) == 64);
static_assert(offsetof(TellContext, request_flag) == 80);
static_assert(offsetof(TellContext, recipient_count) == 84);
static_assert(offsetof(TellContext, recipients) == 88);
static_assert(sizeof(TellRecipient) == 8);
static_assert(offsetof(TellContext, server_count) == 488);
static_assert(offsetof(TellContext, servers) == 492);
static_assert(offsetof(TellContext, header) == 1542);
static_assert(offsetof(TellContext, servers_copy) == 1606);
static_assert(offsetof(TellContext, manifest_version) == 2656);
static_assert(offsetof(TellContext, manifest_length) == 2660);
static_assert(offsetof(TellContext, manifest_flags) == 2662);
static_assert(offsetof(TellContext, manifest) == 2663);
static_assert(offsetof(TellContext, enc_key) == 24312);
static_assert(offsetof(TellContext, inbox_fee_units) == 24320);
static_assert(offsetof(TellContext, inbox_fee_known) == 24328);

namespace {

constexpr size_t kLegacyFeeOffset = 24320;    // i32 whole TK in the legacy form
constexpr size_t kLegacyKnownOffset = 24324;  // decision flag in the legacy form

// Runs after every accepted form, because a bare or legacy image may still hold these bytes, and a
// pointer read from storage refers to nothing in this process.
void clear_secrets(TellContext* context) {
  memset(context->sender_an, 0, sizeof context->sender_an);
  context->enc_key = nullptr;
}

}  // namespace

CoreResult tell_context_blob_store(const TellContext* context, uint8_t* out, size_t capacity, size_t* length_out) {
  if (!context || !out || !length_out) return RESULT_INVALID_PARAM;
  // Checked before the first write, so a short buffer stays untouched and length_out is not set.
  if (capacity < TELL_CONTEXT_BLOB_SIZE) return RESULT_ERROR;
  uint32_t head[2] = {TELL_CONTEXT_BLOB_MAGIC, TELL_CONTEXT_BLOB_VERSION};
  memcpy(out, head, sizeof head);
  memcpy(out + sizeof head, context, TELL_CONTEXT_SIZE);
  memset(out + sizeof head + offsetof(TellContext, sender_an), 0, sizeof context->sender_an);
  memset(out + sizeof head + offsetof(TellContext, enc_key), 0, sizeof context->enc_key);
  *length_out = TELL_CONTEXT_BLOB_SIZE;
  return RESULT_SUCCESS;
}

CoreResult tell_context_blob_load(const uint8_t* blob, size_t length, TellContext* out) {
  if (!blob || !out) return RESULT_INVALID_PARAM;
  // Cleared before the length is examined, so a refused blob leaves an all-zero context, not the
  // previous one.
  memset(out, 0, sizeof *out);
  if (length == TELL_CONTEXT_BLOB_SIZE) {
    uint32_t head[2];
    memcpy(head, blob, sizeof head);
    if (head[0] != TELL_CONTEXT_BLOB_MAGIC) {
      log_error(LOG_GEN, "Tell context blob: bad magic at versioned size (0x%08X)", head[0]);
      return RESULT_ERROR;
    }
    if (head[1] != TELL_CONTEXT_BLOB_VERSION) {
      log_error(LOG_GEN, "Tell context blob: unsupported version %u", head[1]);
      return RESULT_ERROR;
    }
    memcpy(out, blob + sizeof head, TELL_CONTEXT_SIZE);
  } else if (length == TELL_CONTEXT_SIZE) {
    memcpy(out, blob, TELL_CONTEXT_SIZE);
  } else if (length == TELL_CONTEXT_LEGACY_SIZE) {
    // Both layouts agree up to the fee, so this prefix is copied as it is; the fee and its flag
    // need converting.
    memcpy(out, blob, kLegacyFeeOffset);
    int32_t whole = 0;
    memcpy(&whole, blob + kLegacyFeeOffset, sizeof whole);
    // Zero and negative amounts become 0. Widening before the multiplication keeps a large whole
    // amount from overflowing 32 bits.
    out->inbox_fee_units = whole > 0 ? static_cast<uint64_t>(whole) * UNITS_PER_TK : 0;
    out->inbox_fee_known = blob[kLegacyKnownOffset];
  } else {
    log_warn(LOG_GEN, "Tell context blob size unrecognized (%zu; accept only versioned=%zu current=%zu legacy=%zu)",
             length, static_cast<size_t>(TELL_CONTEXT_BLOB_SIZE), static_cast<size_t>(TELL_CONTEXT_SIZE),
             static_cast<size_t>(TELL_CONTEXT_LEGACY_SIZE));
    return RESULT_ERROR;
  }
  clear_secrets(out);
  return RESULT_SUCCESS;
}
