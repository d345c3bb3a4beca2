/*
 * Reads the tells in a beacon's reply into TellRecords and converts single server entries to and
 * from their wire form. The reply parser moves one offset through the body: a head, the announced
 * server entries, then a manifest or an optional legacy block, and so on to the next tell. It
 * keeps that offset within the body, which the length subtractions rely on. A tell whose manifest
 * can't be accepted ends the walk but keeps the tells before it, so callers must go by
 * parsed_count and not by the return code.
 */
#include "mail/tell_parse.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/wire_codec.h"

namespace {

enum : size_t {
  kEntryOffKind = 3,
  kEntryOffClass = 4,
  kEntryOffMapped = 20,  // 0xFF 0xFF marks an IPv4-mapped address
  kEntryOffIpv4 = 22,
  kEntryOffPort = 26,
  kLegacyEntrySizeOffset = 4,  // synthesized short entry: size at bytes 4..11
};

// The caller must make sure a whole head is readable. server_count is only the announced number
// here; the parser later replaces it with the number of slots filled.
void read_head(const uint8_t* head, TellRecord* tell) {
  memcpy(tell->file_guid, head + TELL_OFF_GUID, 16);
  tell->sender_denomination = static_cast<int8_t>(head[TELL_OFF_SENDER_DN]);
  tell->sender_sn = be_get32(head + TELL_OFF_SENDER_SN);
  tell->timestamp = be_get32(head + TELL_OFF_TIMESTAMP);
  tell->tell_type = head[TELL_OFF_TYPE];
  tell->server_count = head[TELL_OFF_SERVER_COUNT];
  memcpy(tell->locker_code, head + TELL_OFF_LOCKER, 16);
  tell->total_file_size = be_get32(head + TELL_OFF_SIZE);
  tell->manifest_version = head[TELL_OFF_MANIFEST_VERSION];
  tell->manifest_file_count = head[TELL_OFF_MANIFEST_FILES];
  tell->manifest_entry_size = head[TELL_OFF_MANIFEST_ENTRY];
  tell->manifest_len = be_get16(head + TELL_OFF_MANIFEST_LEN);
  tell->manifest_flags = head[TELL_OFF_MANIFEST_FLAGS];
  tell->purpose = head[TELL_OFF_PURPOSE];
}

// The legacy tell's one object: the message body, its size from the head.
void synthesize_legacy_entry(TellRecord* tell) {
  uint8_t* entry = tell->short_manifest[0];
  memset(entry, 0, TELL_SHORT_ENTRY_SIZE);
  entry[0] = 1;  // file type: message body
  entry[1] = 1;  // flag bit 0: body object
  be_put64(entry + kLegacyEntrySizeOffset, tell->total_file_size);
  tell->manifest_file_count = 1;
  tell->manifest_entry_size = TELL_SHORT_ENTRY_SIZE;
  // The length stays 0 although one entry exists, because that entry was made here and took no
  // bytes from the body.
  tell->manifest_len = 0;
  tell->manifest_flags = 0;
}

}  // namespace

CoreResult tell_server_entry_encode(const TellServerEntryDecoded* placement, const uint8_t* ipv4, uint16_t port,
                                    uint8_t out[TELL_SERVER_ENTRY_SIZE]) {
  if (placement == nullptr || out == nullptr || placement->kind > TELL_ENTRY_KIND_SERVER) return RESULT_ERROR;
  // Zeroing first leaves the identity bytes of a node entry, and the address bytes when no address
  // is given, at 0.
  memset(out, 0, TELL_SERVER_ENTRY_SIZE);
  out[0] = placement->stripe_index;
  out[1] = placement->stripe_type;
  out[2] = placement->server;
  if (placement->kind == TELL_ENTRY_KIND_SERVER) {
    out[kEntryOffKind] = TELL_ENTRY_KIND_SERVER;
    memcpy(out + kEntryOffClass, placement->identity, 4);
    out[8] = placement->byte8;
    out[9] = placement->key_id_low;
  }
  if (ipv4 != nullptr) {
    out[kEntryOffMapped] = 0xFF;
    out[kEntryOffMapped + 1] = 0xFF;
    memcpy(out + kEntryOffIpv4, ipv4, 4);
  }
  // Written even when there is no address.
  be_put16(out + kEntryOffPort, port);
  return RESULT_SUCCESS;
}

CoreResult tell_server_entry_decode(const uint8_t in[TELL_SERVER_ENTRY_SIZE], TellServerEntryDecoded* out,
                                    uint8_t ipv4_out[4], uint16_t* port_out) {
  if (in == nullptr || out == nullptr) return RESULT_ERROR;
  uint8_t kind = in[kEntryOffKind];
  // Both checks come before out is touched, so a refused entry leaves it unchanged. The class
  // limit applies to server entries only; a node's identity bytes are copied unchecked.
  if (kind > TELL_ENTRY_KIND_SERVER) return RESULT_ERROR;
  if (kind == TELL_ENTRY_KIND_SERVER && in[kEntryOffClass] > TELL_SERVER_CLASS_MAX) return RESULT_ERROR;
  memset(out, 0, sizeof *out);
  out->stripe_index = in[0];
  out->stripe_type = in[1];
  out->server = in[2];
  out->kind = kind;
  memcpy(out->identity, in + kEntryOffClass, 4);
  out->byte8 = in[8];
  out->key_id_low = in[9];
  memcpy(out->raw, in, TELL_SERVER_ENTRY_SIZE);
  if (ipv4_out != nullptr) {
    // Without the marker the address comes back as four zero bytes.
    if (in[kEntryOffMapped] == 0xFF && in[kEntryOffMapped + 1] == 0xFF)
      memcpy(ipv4_out, in + kEntryOffIpv4, 4);
    else
      memset(ipv4_out, 0, 4);
  }
  if (port_out != nullptr) *port_out = be_get16(in + kEntryOffPort);
  return RESULT_SUCCESS;
}

bool tell_manifest_fields_valid(uint8_t version, uint8_t file_count, uint8_t entry_size, uint32_t length) {
  if (version != TELL_MANIFEST_V1) return false;
  if (file_count < 1 || file_count > TELL_MANIFEST_MAX_FILES) return false;
  if (entry_size != TELL_SHORT_ENTRY_SIZE && entry_size != TELL_LONG_ENTRY_SIZE) return false;
  // The length must match exactly: three entries of 16 bytes need 48, and 47 or 49 is refused. Two
  // 8-bit factors cannot overflow the 32-bit product.
  return length == static_cast<uint32_t>(file_count) * entry_size && length <= TELL_MANIFEST_MAX;
}

// Needed before the first parse, since tell_reply_parse frees whatever the tells pointer holds.
void peek_ping_result_init(PeekPingResult* result) {
  if (result != nullptr) memset(result, 0, sizeof *result);
}

void peek_ping_result_free(PeekPingResult* result) {
  if (result == nullptr) return;
  // The zeroing afterwards makes a second call harmless, as it then frees a null pointer. The
  // result struct itself belongs to the caller.
  free(result->tells);
  memset(result, 0, sizeof *result);
}

CoreResult tell_reply_parse(const char* label, const uint8_t* body, size_t length, PeekPingResult* result) {
  if (result == nullptr) return RESULT_INVALID_PARAM;
  if (label == nullptr) label = "Ombrix";
  // A missing or too short body counts as success and leaves the result as it was passed in.
  if (body == nullptr || length < TELL_REPLY_HEAD_SIZE) return RESULT_SUCCESS;
  uint8_t declared = body[0];
  result->declared_count = declared;
  log_info(LOG_CMD, "%s: tell_count=%d (byte[0]=0x%02X)", label, declared, declared);
  if (declared == 0) return RESULT_SUCCESS;

  // Every tell takes at least its head, so a short body cannot fill the
  // declared count: room for what it can hold (a record is about 22 KB).
  const size_t fit = (length - TELL_REPLY_HEAD_SIZE) / TELL_HEAD_SIZE;
  // A body with space for one head that declares 255 tells gets one record, not 255. At least one
  // is requested because calloc of zero items may return null, which would look like a memory
  // failure.
  const size_t room = fit < declared ? (fit > 0 ? fit : 1) : declared;
  free(result->tells);
  result->tells = static_cast<TellRecord*>(calloc(room, sizeof(TellRecord)));
  result->parsed_count = 0;
  if (result->tells == nullptr) return RESULT_MEMORY_ERROR;
  if (length < TELL_REPLY_HEAD_SIZE + TELL_HEAD_SIZE) return RESULT_SUCCESS;

  size_t p = TELL_REPLY_HEAD_SIZE;
  for (int i = 0; i < declared; i++) {
    TellRecord* tell = &result->tells[i];
    int number = i + 1;
    // A whole head is known to remain, from the check before the loop or the one at its end. Each
    // round uses up at least a head, so i also stays below room.
    read_head(body + p, tell);
    p += TELL_HEAD_SIZE;

    int announced = tell->server_count;
    int taken = 0;
    // Entries beyond the storage limit are still walked over, or the manifest would be read from
    // the wrong place.
    for (int j = 0; j < announced && p + TELL_SERVER_ENTRY_SIZE <= length; j++, taken++) {
      if (j < static_cast<int>(TELL_MAX_SERVERS)) {
        TellServerEntryDecoded* slot = &tell->servers[j];
        if (tell_server_entry_decode(body + p, slot, nullptr, nullptr) != RESULT_SUCCESS) {
          uint8_t kind = body[p + kEntryOffKind];
          if (kind > TELL_ENTRY_KIND_SERVER)
            log_warn(LOG_CMD, "%s: notification %d server entry %d has unknown entry_kind %u; entry dropped", label,
                     number, j, kind);
          else
            log_warn(LOG_CMD, "%s: notification %d server entry %d names identity class %u; entry dropped", label,
                     number, j, body[p + kEntryOffClass]);
          // A refused entry keeps its slot and still counts. The mark stops the zeroed slot from
          // passing as stripe 0 on node 0, and the raw bytes are kept as received.
          memset(slot, 0, sizeof *slot);
          slot->stripe_index = TELL_STRIPE_REFUSED;
          memcpy(slot->raw, body + p, TELL_SERVER_ENTRY_SIZE);
        }
      }
      p += TELL_SERVER_ENTRY_SIZE;
    }
    if (announced > static_cast<int>(TELL_MAX_SERVERS)) {
      log_warn(LOG_CMD, "%s: notification %d reports %d servers; stored first %d", label, number, announced,
               static_cast<int>(TELL_MAX_SERVERS));
    }
    // Only entries actually read count: a cut body never leaves empty slots
    // that would read as stripe 0 on node 0.
    int kept = taken < static_cast<int>(TELL_MAX_SERVERS) ? taken : static_cast<int>(TELL_MAX_SERVERS);
    // With five announced and two in the body this is 2; with more than the limit present it is
    // the limit.
    tell->server_count = kept;

    if (tell->manifest_version == TELL_MANIFEST_V1) {
      uint32_t manifest_len = tell->manifest_len;
      if (!tell_manifest_fields_valid(tell->manifest_version, tell->manifest_file_count, tell->manifest_entry_size,
                                      manifest_len) ||
          manifest_len > length - p) {
        log_warn(LOG_CMD, "%s: notification %d has invalid manifest (version=%u files=%u entry=%u len=%u)", label,
                 number, tell->manifest_version, tell->manifest_file_count, tell->manifest_entry_size, manifest_len);
        // The start of the next tell depends on this manifest's length, so parsing can't resume
        // after it. parsed_count has not moved yet, so the blanked record is not counted.
        memset(tell, 0, sizeof *tell);
        return RESULT_SUCCESS;
      }
      if (tell->manifest_entry_size == TELL_LONG_ENTRY_SIZE)
        memcpy(tell->long_manifest, body + p, manifest_len);
      else
        memcpy(tell->short_manifest, body + p, manifest_len);
      p += manifest_len;
    } else if (tell->manifest_version == TELL_MANIFEST_V0) {
      synthesize_legacy_entry(tell);
      // The block is skipped only if it fits whole and both marks match; otherwise these bytes are
      // taken as the next head.
      if (length - p >= TELL_LEGACY_BLOCK_SIZE && body[p] == TELL_LEGACY_BLOCK_MARK0 &&
          body[p + 1] == TELL_LEGACY_BLOCK_MARK1)
        p += TELL_LEGACY_BLOCK_SIZE;
    } else {
      log_warn(LOG_CMD, "%s: notification %d uses unsupported manifest version %u", label, number,
               tell->manifest_version);
      // How many bytes follow the head in an unknown version can't be told, so the walk ends here
      // too.
      memset(tell, 0, sizeof *tell);
      return RESULT_SUCCESS;
    }

    // Raised only once the whole tell has been accepted.
    result->parsed_count = number;
    log_debug(LOG_CMD, "%s: notification %d/%d from DN%d.%u size=%u servers=%d files=%u manifest=%u", label, number,
              declared, tell->sender_denomination, tell->sender_sn, tell->total_file_size, tell->server_count,
              tell->manifest_file_count, tell->manifest_version);
    // Fewer bytes than a head end the walk, even if more tells were declared.
    if (length - p < TELL_HEAD_SIZE) break;
  }
  return RESULT_SUCCESS;
}
