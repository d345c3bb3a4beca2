// Read-only questions about a received tell: which objects its manifest
// names and which of them to fetch, whether it carries a locker code, and how
// many data stripes its server list describes. Pure functions over a
// TellRecord (tell_parse.h); any thread.
//
// Short manifest entry (16 bytes, on the wire): byte 0 file type, byte 1
// flags (bit 0 message body, bit 2 private meta object), bytes 4..11 object
// size and bytes 12..15 CRC-32, both big-endian. A long entry (72 bytes) is
// an Object Transfer manifest entry (transfer/object_cmd.h).
#pragma once

#include <cstdint>

#include "core/result.h"
#include "mail/tell_parse.h"
#include "transfer/object_cmd.h"

enum : uint8_t {
  TELL_ENTRY_FLAG_BODY = 1u << 0,
  TELL_ENTRY_FLAG_META = 1u << 2,
  TELL_FILE_TYPE_META = 0,
  TELL_FILE_TYPE_BODY = 1,
  TELL_FILE_TYPE_FIRST_ATTACHMENT = 10,
};

// Manifest shape
bool tell_has_short_manifest(const TellRecord* tell);
bool tell_has_long_manifest(const TellRecord* tell);

// Long entries
// Decodes entry `index`: RESULT_INVALID_PARAM without a long manifest or beyond its file count,
// else the decoder's result.
CoreResult tell_long_manifest_entry(const TellRecord* tell, int index, ObjectManifestEntry* out);
// The first decodable long entry whose flags share a bit with `flag_mask` or
// whose file type is `file_type`; false when none.
bool tell_find_long_entry(const TellRecord* tell, uint8_t flag_mask, uint8_t file_type, ObjectManifestEntry* out);

// Short entries (also the synthesized entry of a legacy tell). Copies the
// 16 bytes into `out`; false when none.
bool tell_find_meta_entry(const TellRecord* tell, uint8_t out[TELL_SHORT_ENTRY_SIZE]);
bool tell_find_body_entry(const TellRecord* tell, uint8_t out[TELL_SHORT_ENTRY_SIZE]);

// True for entries that are not attachments to fetch: body or meta flag set,
// or file type below 2.
bool short_entry_is_skipped(const uint8_t entry[TELL_SHORT_ENTRY_SIZE]);
bool manifest_entry_is_skipped(const ObjectManifestEntry* entry);

// Entries of either size with neither body nor meta flag and a file type
// above 9.
int tell_attachment_count(const TellRecord* tell);
bool tell_has_locker_code(const TellRecord* tell);

// The Object Transfer entry for a short entry of message `guid`: file type,
// the low three flag bits, protocol 1, hash algorithm 1, object id = guid,
// generation 1, the entry's size, no hash. 4 for missing arguments.
CoreResult manifest_entry_from_short(const uint8_t guid[16], const uint8_t entry[TELL_SHORT_ENTRY_SIZE],
                                     ObjectManifestEntry* out);

// Stripes
// The number of data stripes d: over the first min(server count, 25) entries
// with a stripe index of at most 24 (refused slots are skipped), the smallest
// stripe index of a parity entry when that is above 0; otherwise the larger of
// the number of data entries and their highest stripe index + 1; 0 for none.
int tell_data_stripe_count(const TellRecord* tell);
