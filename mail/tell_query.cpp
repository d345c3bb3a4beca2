/*
 * Answers questions about an already parsed tell without changing it: which manifest it has, which
 * entry is the body or the metadata, how many attachments there are and how many data stripes.
 * Queries on manifest entries first pass a shape check, so a file count from the record is not
 * used as an array bound until it is known to fit. An entry's role follows from its flags or its
 * file type. A null tell is accepted throughout and gives false, 0 or an invalid-parameter result.
 */
#include "mail/tell_query.h"

#include <cstring>

#include "core/wire_codec.h"

namespace {

enum : size_t { kShortOffSize = 4 };

// The length must agree with the count as well: 3 entries of 16 bytes need exactly 48.
bool manifest_shape(const TellRecord* tell, uint8_t entry_size) {
  return tell != nullptr && tell->manifest_version == TELL_MANIFEST_V1 && tell->manifest_entry_size == entry_size &&
         tell->manifest_file_count >= 1 && tell->manifest_file_count <= TELL_MANIFEST_MAX_FILES &&
         tell->manifest_len == static_cast<uint32_t>(tell->manifest_file_count) * entry_size;
}

// Short entries present: a version-1 short manifest, or a legacy tell's
// synthesized entry.
int short_entry_count(const TellRecord* tell) {
  if (tell == nullptr || tell->manifest_entry_size != TELL_SHORT_ENTRY_SIZE) return 0;
  if (tell->manifest_file_count < 1 || tell->manifest_file_count > TELL_MANIFEST_MAX_FILES) return 0;
  // Only version 1 has to pass the length check. A legacy tell has one synthesized entry but a
  // length of 0, so that check would wrongly hide it.
  if (tell->manifest_version == TELL_MANIFEST_V1) return tell_has_short_manifest(tell) ? tell->manifest_file_count : 0;
  return tell->manifest_version == TELL_MANIFEST_V0 ? tell->manifest_file_count : 0;
}

// Returns the first match in manifest order. The output may be null for a plain yes or no, and
// stays untouched when nothing matches. The matcher is a plain function pointer, so lambdas passed
// here cannot capture.
bool find_short(const TellRecord* tell, bool (*match)(const uint8_t*), uint8_t out[TELL_SHORT_ENTRY_SIZE]) {
  int count = short_entry_count(tell);
  for (int i = 0; i < count; i++) {
    if (match(tell->short_manifest[i])) {
      if (out != nullptr) memcpy(out, tell->short_manifest[i], TELL_SHORT_ENTRY_SIZE);
      return true;
    }
  }
  return false;
}

}  // namespace

// False for a legacy tell, even though the find functions below can still return its synthesized
// entry.
bool tell_has_short_manifest(const TellRecord* tell) { return manifest_shape(tell, TELL_SHORT_ENTRY_SIZE); }
bool tell_has_long_manifest(const TellRecord* tell) { return manifest_shape(tell, TELL_LONG_ENTRY_SIZE); }

CoreResult tell_long_manifest_entry(const TellRecord* tell, int index, ObjectManifestEntry* out) {
  if (out == nullptr || !tell_has_long_manifest(tell) || index < 0 || index >= tell->manifest_file_count)
    return RESULT_INVALID_PARAM;
  return object_manifest_entry_decode(tell->long_manifest[index], out);
}

// Either a shared flag bit or the file type is enough for a match; a mask of 0 leaves only the
// type. Entries that fail to decode are passed over, so one bad entry does not hide a later good
// one.
bool tell_find_long_entry(const TellRecord* tell, uint8_t flag_mask, uint8_t file_type, ObjectManifestEntry* out) {
  if (!tell_has_long_manifest(tell)) return false;
  for (int i = 0; i < tell->manifest_file_count; i++) {
    ObjectManifestEntry entry;
    if (object_manifest_entry_decode(tell->long_manifest[i], &entry) != RESULT_SUCCESS) continue;
    if ((entry.flags & flag_mask) != 0 || entry.file_type == file_type) {
      if (out != nullptr) *out = entry;
      return true;
    }
  }
  return false;
}

bool tell_find_meta_entry(const TellRecord* tell, uint8_t out[TELL_SHORT_ENTRY_SIZE]) {
  return find_short(
      tell, [](const uint8_t* e) { return (e[1] & TELL_ENTRY_FLAG_META) != 0 || e[0] == TELL_FILE_TYPE_META; }, out);
}

// Runs two passes so that an entry marked as body wins over an earlier unmarked one. Only if none
// is marked does the first entry that is not metadata stand in.
bool tell_find_body_entry(const TellRecord* tell, uint8_t out[TELL_SHORT_ENTRY_SIZE]) {
  if (find_short(
          tell, [](const uint8_t* e) { return (e[1] & TELL_ENTRY_FLAG_BODY) != 0 || e[0] == TELL_FILE_TYPE_BODY; },
          out))
    return true;
  return find_short(
      tell, [](const uint8_t* e) { return (e[1] & TELL_ENTRY_FLAG_META) == 0 && e[0] != TELL_FILE_TYPE_META; }, out);
}

bool short_entry_is_skipped(const uint8_t entry[TELL_SHORT_ENTRY_SIZE]) {
  // Null counts as skipped, so a caller's loop passes over it.
  if (entry == nullptr) return true;
  return (entry[1] & (TELL_ENTRY_FLAG_BODY | TELL_ENTRY_FLAG_META)) != 0 || entry[0] < 2;
}

bool manifest_entry_is_skipped(const ObjectManifestEntry* entry) {
  if (entry == nullptr) return true;
  return (entry->flags & (TELL_ENTRY_FLAG_BODY | TELL_ENTRY_FLAG_META)) != 0 || entry->file_type < 2;
}

// Works on raw bytes, since type and flags are bytes 0 and 1 in both entry sizes. A legacy tell
// has neither manifest and gives 0.
int tell_attachment_count(const TellRecord* tell) {
  if (tell == nullptr) return 0;
  const uint8_t roles = TELL_ENTRY_FLAG_BODY | TELL_ENTRY_FLAG_META;
  int count = 0;
  if (tell_has_long_manifest(tell)) {
    for (int i = 0; i < tell->manifest_file_count; i++) {
      const uint8_t* e = tell->long_manifest[i];
      if ((e[1] & roles) == 0 && e[0] >= TELL_FILE_TYPE_FIRST_ATTACHMENT) count++;
    }
  } else if (tell_has_short_manifest(tell)) {
    for (int i = 0; i < tell->manifest_file_count; i++) {
      const uint8_t* e = tell->short_manifest[i];
      if ((e[1] & roles) == 0 && e[0] >= TELL_FILE_TYPE_FIRST_ATTACHMENT) count++;
    }
  }
  return count;
}

bool tell_has_locker_code(const TellRecord* tell) {
  if (tell == nullptr) return false;
  for (uint8_t b : tell->locker_code)
    if (b != 0) return true;
  return false;
}

CoreResult manifest_entry_from_short(const uint8_t guid[16], const uint8_t entry[TELL_SHORT_ENTRY_SIZE],
                                     ObjectManifestEntry* out) {
  if (guid == nullptr || entry == nullptr || out == nullptr) return RESULT_INVALID_PARAM;
  // Fields that a short entry cannot supply stay zero.
  memset(out, 0, sizeof *out);
  out->file_type = entry[0];
  // Flag bits outside the object manifest's range are dropped.
  out->flags = entry[1] & OBJECT_MANIFEST_FLAGS_MAX;
  out->storage_protocol = OBJECT_STORAGE_PROTOCOL;
  out->hash_algorithm = OBJECT_HASH_SHA256;
  memcpy(out->object_id, guid, 16);
  out->generation = 1;
  out->size_bytes = be_get64(entry + kShortOffSize);
  return RESULT_SUCCESS;
}

// Parity stripes are numbered after the data stripes, so the lowest parity index is the data
// count: with parity at 3 the answer is 3, even if data entry 1 was refused.
int tell_data_stripe_count(const TellRecord* tell) {
  if (tell == nullptr) return 0;
  // The count is clamped to the array size because it bounds the loop over servers.
  int count = tell->server_count < 0 ? 0 : tell->server_count;
  if (count > static_cast<int>(TELL_MAX_SERVERS)) count = TELL_MAX_SERVERS;
  int smallest_parity = -1, data_entries = 0, highest_data = -1;
  for (int i = 0; i < count; i++) {
    const TellServerEntryDecoded& s = tell->servers[i];
    // Also drops refused entries, whose index is 0xFF.
    if (s.stripe_index > TELL_STRIPE_MAX) continue;
    if (s.stripe_type == TELL_STRIPE_PARITY) {
      if (smallest_parity < 0 || s.stripe_index < smallest_parity) smallest_parity = s.stripe_index;
    } else if (s.stripe_type == TELL_STRIPE_DATA) {
      data_entries++;
      if (s.stripe_index > highest_data) highest_data = s.stripe_index;
    }
  }
  if (smallest_parity > 0) return smallest_parity;
  // Without a usable parity index the larger estimate wins. Data stripes 0 and 3 give max(2, 4) =
  // 4, three entries all numbered 0 give max(3, 1) = 3, and no entries give 0.
  return data_entries > highest_data + 1 ? data_entries : highest_data + 1;
}
