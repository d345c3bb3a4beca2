/*
 * Downloads the message a tell announces, decodes it and stores it in the Inbox, under a database
 * claim that keeps a second receiver off the same message. receive_durable_download stores and
 * claims the tell, registers the lease for renewal, sets the thread's deadline, runs
 * receive_download_email and then finishes the claim as done or not done. The download fetches the
 * first object from the object store or the stripes, parses its container meta, fetches the body
 * separately when the message is split, keeps the original document, and after that writes the
 * message row and its pending attachment rows. Process-wide state is the fetcher pointer, the
 * store mutex and the renewer's list of leases.
 */
#include "mail/receive_message.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/failpoint.h"
#include "core/file_io.h"
#include "core/fork_local.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"
#include "core/worker_pool.h"
#include "kwix/kwix_body_text.h"
#include "kwix/kwix_outgoing.h"
#include "kwix/kwix_store.h"
#include "mail/attachments.h"
#include "mail/emails.h"
#include "mail/mail_db.h"
#include "mail/receive_deadline.h"
#include "mail/received_tells.h"
#include "mail/send_bookkeeping.h"
#include "mail/striped_download.h"
#include "mail/tell_query.h"

namespace {

// Null until a fetcher is installed. While it is null, short manifests go straight to the stripes
// and long ones fail with RESULT_NOT_SUPPORTED.
std::atomic<ReceiveObjectFetchFn> g_object_fetcher{nullptr};
Mutex g_store_mutex;  // the message row and its attachment rows, one receive at a time

enum : uint8_t { kFS = 0x1C, kSTX = 0x02 };
// The heartbeat sleeps in 50 ms polls, so it notices a stop quickly, and counts 20 polls as one
// step of 1,000 ms. Leases shorter than 30 s use a fixed period of 10 steps; see renew_period_s.
enum : int64_t { kHeartbeatStepMs = 1000, kHeartbeatPollMs = 50, kShortLeaseS = 30, kShortLeaseSteps = 10 };

void set_message(char* message, size_t size, const char* text) {
  if (message != nullptr && size > 0) str_copy_trunc(message, text, size);
}

// Wall-clock seconds, for claims and stored timestamps that must mean something outside this
// process. The renewer schedules itself on the steady clock instead, so a clock change does not
// shift its renewals.
int64_t now_unix() { return static_cast<int64_t>(time(nullptr)); }

// A found key whose numbers may key requests.
bool key_valid(const EncryptionKeyCoin* key) { return key != nullptr && key->found != 0 && key->serial_number != 0; }

}  // namespace

#ifdef OMBRIX_FAILPOINTS
namespace {
FailpointHook g_failpoint;
}  // namespace
void receive_test_set_failpoint(void (*hook)(const char* point)) { failpoint_hook_set(&g_failpoint, hook); }
#define RECEIVE_FAILPOINT(point) failpoint_hook_pass(&g_failpoint, point)
#else
// Without OMBRIX_FAILPOINTS the macro discards its argument, so neither the hook nor the point's
// name is needed in such a build.
#define RECEIVE_FAILPOINT(point) ((void)0)
#endif

void receive_set_object_fetcher(ReceiveObjectFetchFn fn) { g_object_fetcher.store(fn); }
ReceiveObjectFetchFn receive_object_fetcher() { return g_object_fetcher.load(); }

// ---- Helpers ----------------------------------------------------------------------------

bool object_error_allows_fallback(CoreResult code) {
  // These codes mean the object path did not work, so the stripes may still deliver the same
  // bytes. Codes left out, such as RESULT_NOT_FOUND or RESULT_REBUILD_FAILED, end the fetch in
  // receive_object_download instead of starting a second download.
  return code == RESULT_ERROR || code == RESULT_TIMEOUT || code == RESULT_NETWORK_ERROR || code == RESULT_FILE_ERROR;
}

bool text_is_utf8(const uint8_t* bytes, size_t length) {
  // A null pointer passes as text when the length is 0 as well.
  if (bytes == nullptr) return length == 0;
  size_t i = 0;
  while (i < length) {
    const uint8_t c = bytes[i];
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 127)) {
      i++;
      continue;
    }
    // The lead byte's high bits tell how many continuation bytes follow: 110 one, 1110 two, 11110
    // three. A continuation byte without a lead, a byte from F8 up, or a control byte other than
    // tab, LF and CR ends in false.
    int follow = 0;
    if ((c & 0xE0) == 0xC0)
      follow = 1;
    else if ((c & 0xF0) == 0xE0)
      follow = 2;
    else if ((c & 0xF8) == 0xF0)
      follow = 3;
    else
      return false;
    // The last byte needed is at i + follow, so reaching `length` means the sequence is cut off.
    // With the two bytes E2 82, follow is 2 and 0 + 2 >= 2 rejects the text before byte 2 is read.
    if (i + static_cast<size_t>(follow) >= length) return false;
    for (int k = 1; k <= follow; k++)
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    i += static_cast<size_t>(follow) + 1;
  }
  return true;
}

// A null message keeps the sentence already in the result. The code is set in any case, so a
// caller can change the code without losing a text that a lower layer wrote.
void receive_result_set_code(ReceiveResult* result, CoreResult code, const char* message) {
  if (result == nullptr) return;
  result->code = static_cast<uint32_t>(code);
  if (message != nullptr) str_copy_trunc(result->message, message, sizeof result->message);
}

// Frees the body and not the struct, which belongs to the caller. The pointer is nulled, so a
// second call does nothing.
void receive_result_free(ReceiveResult* result) {
  if (result == nullptr) return;
  free(result->body);
  result->body = nullptr;
  result->body_length = 0;
}

// Keeps what follows the last slash or backslash, drops control bytes and characters that file
// systems refuse, trims spaces and dots from the end, and takes the extension from the result.
// "a/b:c.txt. " becomes the name "bc.txt" with the extension "txt". A name made up of such
// characters alone comes out empty; register_attachments then substitutes one of its own.
void attachment_name_sanitize(const char* name, char* name_out, size_t name_size, char* extension_out,
                              size_t extension_size) {
  // Both outputs are emptied first, so they hold valid strings on each early return below.
  if (name_out != nullptr && name_size > 0) name_out[0] = '\0';
  if (extension_out != nullptr && extension_size > 0) extension_out[0] = '\0';
  if (name == nullptr || name_out == nullptr || name_size == 0) return;
  const char* start = name;
  for (const char* p = name; *p != '\0'; p++)
    if (*p == '/' || *p == '\\') start = p + 1;
  size_t n = 0;
  // The bound n + 1 < name_size reserves the last byte for the terminator; a longer name is cut
  // there.
  for (const char* p = start; *p != '\0' && n + 1 < name_size; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // strchr would also match a zero byte, but the loop condition has ended the loop by then.
    // Bytes from 128 up are kept, so names in UTF-8 survive.
    if (c < 32 || c == 127 || strchr("\"*/:<>?\\|", c) != nullptr) continue;
    name_out[n++] = static_cast<char>(c);
  }
  while (n > 0 && (name_out[n - 1] == ' ' || name_out[n - 1] == '.')) n--;
  name_out[n] = '\0';
  if (extension_out == nullptr || extension_size == 0) return;
  const char* dot = strrchr(name_out, '.');
  // A dot in first place, as in ".profile", starts a name and not an extension, so the extension
  // stays empty.
  if (dot != nullptr && dot != name_out && dot[1] != '\0') str_copy_trunc(extension_out, dot + 1, extension_size);
}

// A null coin gives an all-zero record, which key_valid rejects. Passing the same record as source
// and target is allowed and changes nothing.
void receive_key_from_coin(const EncryptionKeyCoin* coin, EncryptionKeyCoin* out) {
  if (out == nullptr) return;
  if (coin == nullptr) {
    memset(out, 0, sizeof *out);
    return;
  }
  if (out != coin) *out = *coin;
}

// key_out is written on success alone; on failure the caller's record keeps its old content. The
// temporary record lives on the heap and goes through encryption_key_result_clear on both
// outcomes, before the return.
bool receive_identity_key_apply(const EncryptionKeyCoin* identity, EncryptionKeyCoin* key_out) {
  if (identity == nullptr || !identity->found || identity->serial_number == 0 || key_out == nullptr) return false;
  ExecutorOptions options;
  executor_options_init(&options);
  auto applied = std::make_unique<EncryptionKeyCoin>();
  const CoreResult rc = mail_encryption_key_apply(identity, &options, applied.get());
  executor_options_refuse_encryption(&options);  // only the applied record is used from here
  if (rc == RESULT_SUCCESS) receive_key_from_coin(applied.get(), key_out);
  encryption_key_result_clear(applied.get());
  return rc == RESULT_SUCCESS;
}

// Zeroed memory from calloc, to be released with receive_meta_free. It can be null when memory is
// short, and receive_download_email checks for that.
ReceiveContainerMeta* receive_meta_new() {
  return static_cast<ReceiveContainerMeta*>(calloc(1, sizeof(ReceiveContainerMeta)));
}

void receive_meta_free(ReceiveContainerMeta* meta) { free(meta); }

// Reads a little-endian 16-bit pair count, then that many pairs of key byte, length byte and
// value. The bytes 01 00, key, 03 and three value bytes hold one pair and give meta_end = 2 + 2 +
// 3 = 7. Wrong lengths and unknown keys are skipped, and a damaged list still returns
// RESULT_SUCCESS with the pairs read so far; only a null meta or fewer than 5 bytes fail.
CoreResult receive_parse_container_meta(const uint8_t* bytes, size_t length, uint32_t tell_sender_sn,
                                        ReceiveContainerMeta* meta, uint8_t* sender_denomination) {
  if (meta == nullptr) return RESULT_INVALID_PARAM;
  // Reset before the length check, so even a failed parse leaves defined values, with meta_type 1
  // as the default when no pair sets it.
  memset(meta, 0, sizeof *meta);
  meta->meta_type = 1;
  if (bytes == nullptr || length < 5) {
    log_error(LOG_CMD, "Ombrix RECEIVE: KWIX data too short (%zu bytes)", length);
    return RESULT_ERROR;
  }
  meta->pair_count = le_get16(bytes);
  log_info(LOG_CMD, "Ombrix RECEIVE: KWIX pair_count=%u", meta->pair_count);
  size_t pos = 2;
  for (uint32_t pair = 0; pair < meta->pair_count; pair++) {
    // Fewer pairs than announced is accepted: the loop ends where a key and a length byte no
    // longer fit.
    if (pos + 2 > length) break;
    const uint8_t key = bytes[pos];
    const uint8_t vlen = bytes[pos + 1];
    const uint8_t* value = bytes + pos + 2;
    // Must come before any use of `value`: the length byte can claim up to 255 bytes that the
    // buffer does not hold.
    if (pos + 2 + vlen > length) {
      log_error(LOG_CMD, "Ombrix RECEIVE: KWIX key 0x%02X value_len %u overflows", key, vlen);
      meta->overflowed = true;
      // Steps over the key and length bytes alone, so meta_end points at the start of the value
      // that did not fit and the rest counts as body.
      pos += 2;
      meta->meta_end = pos;
      return RESULT_SUCCESS;
    }
    // Advanced before the switch, so a case that ignores its value still leaves `pos` at the next
    // pair.
    pos += 2 + static_cast<size_t>(vlen);
    switch (key) {
      case RECEIVE_KEY_META_TYPE:
        if (vlen != 0) meta->meta_type = value[0];
        break;
      case 1:
        break;
      case RECEIVE_KEY_SUBJECT:
        // Cut to the buffer less one byte for the terminator. When the key occurs twice, the later
        // subject replaces the earlier one.
        memcpy(meta->subject, value, std::min<size_t>(vlen, sizeof meta->subject - 1));
        meta->subject[std::min<size_t>(vlen, sizeof meta->subject - 1)] = '\0';
        break;
      case RECEIVE_KEY_ATTACHMENT_NAME:
        // The position in the list matters: register_attachments gives names[0] to the first
        // attachment file type, names[1] to the next and so on. An empty name therefore still
        // takes a slot, which keeps the names after it aligned.
        if (meta->name_count < RECEIVE_META_LIST_MAX) {
          char* dst = meta->names[meta->name_count++];
          const size_t n = std::min<size_t>(vlen, RECEIVE_NAME_MAX);
          memcpy(dst, value, n);
          dst[n] = '\0';
        }
        break;
      case RECEIVE_KEY_PAGES:
        // Counted for the log line in read_legacy_body; the page data itself is not kept.
        if (vlen > 1 && meta->page_entries < RECEIVE_META_LIST_MAX) meta->page_entries++;
        break;
      case RECEIVE_KEY_STORAGE: {
        uint8_t algorithm = 0;
        uint64_t uncompressed = 0;
        // An accepted value fills the same slot in both arrays, and register_attachments looks
        // that slot up by attachment index.
        if (kwix_paged_attachment_parse(value, vlen, &algorithm, &uncompressed, nullptr) == 1 &&
            meta->storage_count < RECEIVE_META_LIST_MAX) {
          meta->storage_algorithm[meta->storage_count] = algorithm;
          meta->storage_uncompressed[meta->storage_count] = uncompressed;
          meta->storage_count++;
        }
        break;
      }
      case RECEIVE_KEY_ATTACHMENT_COUNT:
        if (vlen != 0) meta->attachment_count = value[0];
        break;
      case RECEIVE_KEY_TO:
      case RECEIVE_KEY_CC:
        // Byte 2 of the value is the denomination and bytes 3 to 6 are the serial number,
        // little-endian. Values of another length are ignored, and so are recipients beyond the
        // limit.
        if (vlen == RECEIVE_RECIPIENT_LENGTH && meta->recipient_count < RECEIVE_RECIPIENTS_MAX) {
          ReceiveRecipient& r = meta->recipients[meta->recipient_count++];
          r.denomination = value[2];
          r.serial_number = le_get32(value + 3);
          r.type = key == RECEIVE_KEY_TO ? 0 : 1;
          log_info(LOG_CMD,
                   key == RECEIVE_KEY_TO ? "Ombrix RECEIVE: KWIX To recipient SN=%u (pair %u)"
                                         : "Ombrix RECEIVE: KWIX CC recipient SN=%u (pair %u)",
                   r.serial_number, pair);
        }
        break;
      case RECEIVE_KEY_FROM:
        if (vlen == RECEIVE_RECIPIENT_LENGTH) {
          const uint32_t sn = le_get32(value + 3);
          meta->has_from = true;
          meta->from_sn = sn;
          meta->from_denomination = value[2];
          // The tell decides who the sender is. The container's denomination is passed on when its
          // serial number agrees with the tell; otherwise the caller's denomination stays as it
          // was and the difference is logged.
          if (sn == tell_sender_sn) {
            if (sender_denomination != nullptr) *sender_denomination = value[2];
            log_info(LOG_CMD, "Ombrix RECEIVE: KWIX From SN=%u denomination=%u", sn, value[2]);
          } else {
            log_warn(LOG_CMD, "Ombrix RECEIVE: KWIX From SN=%u differs from Tell sender_sn=%u; using Tell sender_sn",
                     sn, tell_sender_sn);
          }
        }
        break;
      case RECEIVE_KEY_TIMESTAMP:
        if (vlen == 4) log_info(LOG_CMD, "Ombrix RECEIVE: KWIX timestamp=%u", le_get32(value));
        break;
      default:
        log_info(LOG_CMD, "Ombrix RECEIVE: KWIX unknown key 0x%02X len=%u", key, vlen);
        break;
    }
  }
  // receive_download_email subtracts meta_end from an unsigned size, so it must not exceed
  // `length`. The early return above keeps this rule too, since the two bytes it steps over were
  // checked to be inside the buffer.
  meta->meta_end = std::min(pos, length);
  return RESULT_SUCCESS;
}

// ---- Objects --------------------------------------------------------------------------------

CoreResult receive_revised_object_read(const TellRecord* tell, const ObjectManifestEntry* entry,
                                       const char* mail_wallet_path, uint8_t** data_out, size_t* size_out, int* fetched,
                                       int* rebuilt, char* message, size_t message_size) {
  // The fetcher writes the object to a temporary file, which is then read into a malloc'd buffer
  // and removed; on success the caller owns the buffer. The outputs are cleared before the
  // parameter check, so after a failure they hold null and 0 and can be freed without a test.
  if (data_out != nullptr) *data_out = nullptr;
  if (size_out != nullptr) *size_out = 0;
  if (tell == nullptr || entry == nullptr || data_out == nullptr || size_out == nullptr) return RESULT_INVALID_PARAM;
  ReceiveObjectFetchFn fetch = g_object_fetcher.load();
  if (fetch == nullptr) {
    set_message(message, message_size, "Object downloads are not available in this version");
    return RESULT_NOT_SUPPORTED;
  }
  char data_dir[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data_dir);
  char folder[FS_PATH_SIZE];
  // snprintf returns the length it would have needed, so a value of at least the buffer size means
  // the path was cut and must not be used.
  if (snprintf(folder, sizeof folder, "%s/ObjectTransfers/Reconstructed", data_dir) >= static_cast<int>(sizeof folder))
    return RESULT_FILE_ERROR;
  if (file_io_make_dir(folder, true) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  char hex[33];
  hex_encode_upper(tell->file_guid, 16, hex);
  // The random suffix keeps two fetches of the same object from writing to one file.
  uint8_t random[8];
  platform_random_bytes(random, sizeof random);
  char suffix[17];
  // Each call writes two digits and a terminator that the next call overwrites: 8 bytes give 16
  // digits, and the 17th byte holds the last terminator.
  for (int i = 0; i < 8; i++) snprintf(suffix + 2 * i, 3, "%02X", random[i]);
  char path[512];
  int n = snprintf(path, sizeof path, "%s/%s-f%03u-%s.bin", folder, hex, entry->file_type, suffix);
  if (n >= static_cast<int>(sizeof path)) {
    // Cutting the suffix from 16 to 8 digits shortens the path by 8 characters. If it still does
    // not fit, the receive fails instead of using a cut path.
    suffix[8] = '\0';  // 4 random bytes
    n = snprintf(path, sizeof path, "%s/%s-f%03u-%s.bin", folder, hex, entry->file_type, suffix);
    if (n >= static_cast<int>(sizeof path)) return RESULT_FILE_ERROR;
  }
  // Read back and removed below: the rebuilt file needs no sync.
  CoreResult rc = fetch(tell, entry, mail_wallet_path, path, true, fetched, rebuilt, message, message_size);
  if (rc != RESULT_SUCCESS) {
    // A failed fetch may have left part of the file behind.
    os_unlink(path);
    return rc;
  }
  FILE* f = os_fopen(path, "rb");
  const size_t size = static_cast<size_t>(entry->size_bytes);
  // One byte is requested for an empty object, so a null result can only mean lack of memory and
  // the caller gets a valid pointer with size 0.
  auto* data = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
  if (data == nullptr) {
    if (f != nullptr) fclose(f);
    os_unlink(path);
    return RESULT_MEMORY_ERROR;
  }
  // A file that could not be opened and one shorter than the manifest's size are treated alike.
  // The file is closed and removed before the outcome is looked at, so it is gone on both paths.
  const bool ok = f != nullptr && fread(data, 1, size, f) == size;
  if (f != nullptr) fclose(f);
  os_unlink(path);
  if (!ok) {
    free(data);
    set_message(message, message_size, "The reconstructed revised-manifest object could not be read");
    return RESULT_REBUILD_FAILED;
  }
  *data_out = data;
  *size_out = size;
  return RESULT_SUCCESS;
}

// Adds the wallet check that receive_revised_object_read leaves to its callers;
// receive_object_download makes that check itself and calls the reader directly.
CoreResult receive_revised_object(const TellRecord* tell, const ObjectManifestEntry* entry,
                                  const char* mail_wallet_path, uint8_t** data_out, size_t* size_out, int* fetched,
                                  int* rebuilt, char* message, size_t message_size) {
  if (tell == nullptr || entry == nullptr || mail_wallet_path == nullptr || mail_wallet_path[0] == '\0' ||
      data_out == nullptr || size_out == nullptr)
    return RESULT_INVALID_PARAM;
  return receive_revised_object_read(tell, entry, mail_wallet_path, data_out, size_out, fetched, rebuilt, message,
                                     message_size);
}

// Fetches one short-manifest object and settles the route for the next one through `mode`.
// RECEIVE_MODE_TRY_OBJECT tries the object store first and may fall back to the stripes; the first
// success changes it to RECEIVE_MODE_OBJECT or RECEIVE_MODE_STRIPED. The body of a split message
// is thus fetched the way its meta was: after an object success there is no fallback, and after a
// stripe success the object store is not asked again.
CoreResult receive_object_download(const TellRecord* tell, const TransportOps* transport, const EncryptionKeyCoin* key,
                                   const char* mail_wallet_path, const uint8_t entry[TELL_SHORT_ENTRY_SIZE],
                                   bool crc_flag, int* mode, uint8_t** data_out, size_t* size_out, int* fetched,
                                   int* rebuilt, char* message, size_t message_size) {
  if (tell == nullptr || entry == nullptr || mode == nullptr || data_out == nullptr || size_out == nullptr)
    return RESULT_INVALID_PARAM;
  *data_out = nullptr;
  *size_out = 0;
  // The entry holds the file type in byte 0, the size in bytes 4 to 11 and the CRC in bytes 12 to
  // 15. Both numbers are big-endian, unlike those in the container meta.
  const uint64_t size = be_get64(entry + 4);
  const uint32_t crc = be_get32(entry + 12);
  const uint8_t file_type = entry[0];
  if (*mode != RECEIVE_MODE_STRIPED && mail_wallet_path != nullptr && mail_wallet_path[0] != '\0') {
    ObjectManifestEntry long_entry{};
    CoreResult rc = manifest_entry_from_short(tell->file_guid, entry, &long_entry);
    if (rc == RESULT_SUCCESS)
      rc = receive_revised_object_read(tell, &long_entry, mail_wallet_path, data_out, size_out, fetched, rebuilt,
                                       message, message_size);
    if (rc == RESULT_SUCCESS) {
      // A checksum mismatch ends the fetch here. Its RESULT_ERROR would pass
      // object_error_allows_fallback, but this return comes before that test, so the stripes are
      // not tried. The buffer is freed and the outputs are reset, because the caller must not see
      // rejected bytes.
      if (crc_flag && crc32(*data_out, *size_out) != crc) {
        free(*data_out);
        *data_out = nullptr;
        *size_out = 0;
        char text[RECEIVE_MESSAGE_SIZE];
        snprintf(text, sizeof text, "Object file_type 0x%02X failed manifest CRC32 verification", file_type);
        set_message(message, message_size, text);
        return RESULT_ERROR;
      }
      *mode = RECEIVE_MODE_OBJECT;
      return RESULT_SUCCESS;
    }
    // Stripes are ruled out once the object route is settled, and for a tell without a locker
    // code, so the object error is the final answer.
    if (*mode == RECEIVE_MODE_OBJECT || !tell_has_locker_code(tell)) return rc;
    if (object_error_allows_fallback(rc)) {
      log_info(LOG_CMD, "Ombrix RECEIVE: object store miss for file_type 0x%02X — falling back to striped download",
               file_type);
    } else if (rc == RESULT_NOT_FOUND) {
      log_warn(LOG_CMD,
               "Ombrix RECEIVE: object file_type 0x%02X is missing; not falling back to legacy striped download",
               file_type);
      return rc;
    } else {
      log_warn(LOG_CMD,
               "Ombrix RECEIVE: object file_type 0x%02X failed with a post-download error (%d); not falling back to "
               "legacy striped download",
               file_type, rc);
      return rc;
    }
  }
  // The key and the transport are needed from here on; the object route above uses neither, so it
  // works without them.
  if (!key_valid(key) || transport == nullptr) return RESULT_INVALID_PARAM;
  int stripes = 0, rebuilt_here = 0;
  CoreResult rc = receive_striped_download(tell, key, file_type, size, crc_flag, crc, data_out, size_out, &stripes,
                                           &rebuilt_here, message, message_size);
  // Added, not assigned: a failed object attempt may already have counted its fetches.
  if (fetched != nullptr) *fetched += stripes;
  if (rebuilt != nullptr) *rebuilt += rebuilt_here;
  if (rc == RESULT_SUCCESS) *mode = RECEIVE_MODE_STRIPED;
  return rc;
}

// ---- Decode and store ----------------------------------------------------------------------

namespace {

// Owns malloc'd memory and frees it on every return path of the receive. It has the default copy
// operations, and a copy would free the same data twice, so it is passed by pointer.
struct Buffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  ~Buffer() { free(data); }
  void reset() {
    free(data);
    data = nullptr;
    size = 0;
  }
};

// Frees the container meta on every return path. `meta` is null when the allocation failed, which
// free accepts.
struct MetaHolder {
  ReceiveContainerMeta* meta = receive_meta_new();
  ~MetaHolder() { receive_meta_free(meta); }
};

// Fails the receive: code and user sentence.
CoreResult fail(ReceiveResult* result, CoreResult code, const char* message) {
  receive_result_set_code(result, code, message);
  return code;
}

// Copies into length + 1 bytes and terminates the text. The length travels separately, since the
// bytes may contain zeros; length 0 gives an empty string and not null.
char* dup_text(const uint8_t* bytes, size_t length) {
  auto* text = static_cast<char*>(malloc(length + 1));
  if (text == nullptr) return nullptr;
  if (length > 0) memcpy(text, bytes, length);
  text[length] = '\0';
  return text;
}

// Takes ownership of `text` and frees the body held before. A null text sets the length to 0 and
// is not reported here; store_received_email turns it into RESULT_MEMORY_ERROR.
void set_body(ReceiveResult* result, char* text, size_t length) {
  free(result->body);
  result->body = text;
  result->body_length = text != nullptr ? length : 0;
}

void set_body_text(ReceiveResult* result, const char* text) {
  set_body(result, dup_text(reinterpret_cast<const uint8_t*>(text), strlen(text)), strlen(text));
}

// The pending attachment rows of a stored message (under the store mutex).
bool register_attachments(const TellRecord* tell, const uint8_t email_id[16], const ReceiveContainerMeta* meta) {
  // Goes on after an entry that fails, so one bad entry does not keep the others from being
  // stored, and returns false at the end if any failed. A tell without a manifest, or with an
  // empty one, has nothing to register and counts as success.
  const bool is_short = tell_has_short_manifest(tell);
  const bool is_long = tell_has_long_manifest(tell);
  if ((!is_short && !is_long) || tell->manifest_file_count == 0) return true;
  bool failure = false;
  int registered = 0;
  for (int i = 0; i < tell->manifest_file_count; i++) {
    uint8_t file_type = 0;
    uint64_t size = 0;
    if (is_short) {
      const uint8_t* e = tell->short_manifest[i];
      if (short_entry_is_skipped(e)) continue;
      file_type = e[0];
      size = be_get64(e + 4);
    } else {
      ObjectManifestEntry e{};
      if (tell_long_manifest_entry(tell, i, &e) != RESULT_SUCCESS) {
        failure = true;
        continue;
      }
      if (manifest_entry_is_skipped(&e)) continue;
      file_type = e.file_type;
      size = e.size_bytes;
    }
    // Lower file types are not attachments, and they would give a negative index into the name and
    // storage lists below.
    if (file_type < TELL_FILE_TYPE_FIRST_ATTACHMENT) {
      log_warn(LOG_CMD, "Ombrix RECEIVE: skipping manifest file_type 0x%02X", file_type);
      continue;
    }
    AttachmentRecord record{};
    memcpy(record.email_id, email_id, 16);
    record.file_type = file_type;
    // Names and storage data are found by file type and not by loop position, so a skipped or
    // reordered manifest entry does not shift them onto another attachment.
    const int index = file_type - TELL_FILE_TYPE_FIRST_ATTACHMENT;
    if (index < meta->name_count)
      attachment_name_sanitize(meta->names[index], record.name, sizeof record.name, record.extension,
                               sizeof record.extension);
    // Reached when the meta has no name for this index or sanitizing left nothing of it. File type
    // 0x0A then becomes "Attachment 1" with the extension "bin".
    if (record.name[0] == '\0') {
      snprintf(record.name, sizeof record.name, "Attachment %d", file_type - 9);
      str_copy_trunc(record.extension, "bin", sizeof record.extension);
    }
    // The row describes the attachment without its content, which is downloaded on demand.
    record.storage_mode = ATTACHMENT_NOT_DOWNLOADED;
    record.size_bytes = static_cast<int64_t>(size);
    // Without a storage entry both compression fields keep the zeros from the initializer.
    if (index < meta->storage_count) {
      record.comp_algo = meta->storage_algorithm[index];
      record.comp_original_size = static_cast<int64_t>(meta->storage_uncompressed[index]);
    }
    CoreResult rc = attachment_replace_atomic(&record);
    if (rc != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "Ombrix RECEIVE: failed to store attachment metadata file_type 0x%02X (%s)", file_type,
               core_result_name(rc));
      failure = true;
      continue;
    }
    registered++;
    log_info(LOG_CMD,
             "Ombrix RECEIVE: registered PENDING attachment %d file_type=0x%02X size=%zu name_len=%zu (download on "
             "demand)",
             registered, file_type, static_cast<size_t>(size), strlen(record.name));
  }
  return !failure;
}

// What one download of a message works with: the tell, where its objects
// come from, the key, and how the first object was found.
struct EmailDownload {
  const TellRecord* tell = nullptr;
  const TransportOps* transport = nullptr;
  const char* wallet = nullptr;  // null: stripes only
  EncryptionKeyCoin key{};
  // Handed by address to receive_object_download, which settles it with the first object that
  // arrives.
  int mode = RECEIVE_MODE_TRY_OBJECT;
  bool is_long = false;
  bool crc_flag = false;
  bool split = false;  // private meta and body are two objects
  // Filled by fetch_first_object; fetch_body_object reads the body entry later without searching
  // again.
  ObjectManifestEntry long_meta{}, long_body{};
  bool has_long_meta = false, has_long_body = false;
  ~EmailDownload() { memset(&key, 0, sizeof key); }
};

// The wallet and the first download mode: the object path when a wallet
// and an object fetcher are there, else the stripes (a revised manifest
// needs the wallet).
CoreResult choose_download_mode(EmailDownload* d, const char* mail_wallet_path, ReceiveResult* result) {
  // A long manifest starts in RECEIVE_MODE_OBJECT and cannot go on without a wallet path. A short
  // one starts in RECEIVE_MODE_TRY_OBJECT and changes to RECEIVE_MODE_STRIPED when the wallet path
  // or the fetcher is missing. A long manifest without a fetcher is let through here and fails in
  // receive_revised_object_read with its own message.
  d->is_long = tell_has_long_manifest(d->tell);
  d->mode = d->is_long ? RECEIVE_MODE_OBJECT : RECEIVE_MODE_TRY_OBJECT;
  d->wallet = mail_wallet_path != nullptr && mail_wallet_path[0] != '\0' ? mail_wallet_path : nullptr;
  if (d->wallet == nullptr) {
    if (d->is_long) return fail(result, RESULT_NOT_FOUND, "The Mail wallet path is unavailable for object download");
    d->mode = RECEIVE_MODE_STRIPED;
  }
  // Without an object path a short manifest goes to the stripes at once.
  if (!d->is_long && g_object_fetcher.load() == nullptr) d->mode = RECEIVE_MODE_STRIPED;
  d->crc_flag = tell_has_short_manifest(d->tell) && (d->tell->manifest_flags & TELL_MANIFEST_FLAG_CHECK_CRC) != 0;
  return RESULT_SUCCESS;
}

// Applies the Mail identity key and keeps only the applied record.
CoreResult apply_identity_key(const EncryptionKeyCoin* identity_key, EncryptionKeyCoin* key, ReceiveResult* result) {
  // Needed for object downloads too: check_receive_allowed compares the applied key's serial
  // number and denomination with the sender to recognize mail to oneself.
  if (!receive_identity_key_apply(identity_key, key))
    return fail(result, RESULT_NOT_FOUND, "No Mail identity key available for download");
  log_info(LOG_CMD, "Ombrix RECEIVE: using encryption key DN%d.%u for download", key->denomination, key->serial_number);
  return RESULT_SUCCESS;
}

// Adds one fetch's counts to the result; a failed fetch sets the code (and
// marks the message unavailable when it was not found).
CoreResult count_fetch(ReceiveResult* result, CoreResult rc, int fetched, int rebuilt) {
  // Counted on failure as well, so the result shows the work done. The message is left alone,
  // because the fetch functions were given result->message and have written their own reason
  // there.
  result->objects_fetched += fetched;
  result->stripes_rebuilt += rebuilt;
  if (rc != RESULT_SUCCESS) {
    if (rc == RESULT_NOT_FOUND) result->unavailable = 1;
    result->code = static_cast<uint32_t>(rc);
  }
  return rc;
}

// The first object: the private meta when the message is split, else the
// whole message (by object, or by stripes without a manifest entry).
CoreResult fetch_first_object(EmailDownload* d, Buffer* first, ReceiveResult* result) {
  const TellRecord* tell = d->tell;
  int fetched = 0, rebuilt = 0;
  CoreResult rc;
  if (d->is_long) {
    // Both entries are looked up before anything is fetched. A meta entry makes the message split;
    // a body entry alone is the whole message; with neither there is no email to fetch, and the
    // receive fails without a download.
    d->has_long_meta = tell_find_long_entry(tell, TELL_ENTRY_FLAG_META, TELL_FILE_TYPE_META, &d->long_meta);
    d->has_long_body = tell_find_long_entry(tell, TELL_ENTRY_FLAG_BODY, TELL_FILE_TYPE_BODY, &d->long_body);
    if (!d->has_long_meta && !d->has_long_body)
      return fail(result, RESULT_ERROR, "The revised manifest does not contain an email object");
    d->split = d->has_long_meta;
    rc = receive_revised_object(tell, d->split ? &d->long_meta : &d->long_body, d->wallet, &first->data, &first->size,
                                &fetched, &rebuilt, result->message, sizeof result->message);
    return count_fetch(result, rc, fetched, rebuilt);
  }
  uint8_t entry[TELL_SHORT_ENTRY_SIZE];
  // The meta entry has priority, since finding it decides that the body is a second object. Both
  // branches pass d->mode by address, so the route that worked here is used for the body.
  if (tell_find_meta_entry(tell, entry)) {
    d->split = true;
    rc = receive_object_download(tell, d->transport, &d->key, d->wallet, entry, d->crc_flag, &d->mode, &first->data,
                                 &first->size, &fetched, &rebuilt, result->message, sizeof result->message);
  } else if (tell_find_body_entry(tell, entry)) {
    rc = receive_object_download(tell, d->transport, &d->key, d->wallet, entry, d->crc_flag, &d->mode, &first->data,
                                 &first->size, &fetched, &rebuilt, result->message, sizeof result->message);
  } else {
    // Without a manifest entry there is no size or checksum for the object, so the tell's total
    // size is used and the CRC check is off.
    rc = receive_striped_download_checked(tell, d->transport, &d->key, TELL_FILE_TYPE_BODY, tell->total_file_size,
                                          false, 0, &first->data, &first->size, &fetched, &rebuilt, result->message,
                                          sizeof result->message);
  }
  return count_fetch(result, rc, fetched, rebuilt);
}

// The body object of a split message.
CoreResult fetch_body_object(EmailDownload* d, Buffer* second, ReceiveResult* result) {
  // Must run after fetch_first_object, which found the long body entry and settled d->mode. A
  // manifest with a meta but no body is an error and not an empty message, so nothing is stored.
  int fetched = 0, rebuilt = 0;
  CoreResult rc;
  if (d->is_long) {
    if (!d->has_long_body) {
      log_error(LOG_CMD, "Ombrix RECEIVE: split Tell has private meta but no body entry");
      return fail(result, RESULT_ERROR, "Tell manifest missing body object");
    }
    rc = receive_revised_object(d->tell, &d->long_body, d->wallet, &second->data, &second->size, &fetched, &rebuilt,
                                result->message, sizeof result->message);
  } else {
    uint8_t entry[TELL_SHORT_ENTRY_SIZE];
    if (!tell_find_body_entry(d->tell, entry)) {
      log_error(LOG_CMD, "Ombrix RECEIVE: split Tell has private meta but no body entry");
      return fail(result, RESULT_ERROR, "Tell manifest missing body object");
    }
    rc = receive_object_download(d->tell, d->transport, &d->key, d->wallet, entry, d->crc_flag, &d->mode, &second->data,
                                 &second->size, &fetched, &rebuilt, result->message, sizeof result->message);
  }
  return count_fetch(result, rc, fetched, rebuilt);
}

// A message from this mailbox itself whose GUID this client sent (a sent
// intent, or a row that is not its Inbox copy, holds it) is one's own mail
// to oneself: its Inbox copy takes the self-copy id beside the Sent copy.
void choose_email_id(const TellRecord* tell, const EncryptionKeyCoin* own, ReceiveResult* result) {
  // The tell's GUID is the default and each early return below leaves it in place. A database
  // error is not reported here; check_receive_allowed asks the database again right afterwards and
  // reports a failure of its own call.
  memcpy(result->email_id, tell->file_guid, 16);
  // Serial number and denomination must both match: the same serial number in another denomination
  // is a different mailbox.
  if (tell->sender_sn != own->serial_number || result->sender_denomination != static_cast<uint8_t>(own->denomination))
    return;
  bool sent_here = false;
  if (sent_intent_exists(tell->file_guid, &sent_here) != RESULT_SUCCESS) return;
  if (!sent_here) {
    bool inbox = false;
    if (email_receive_allowed(tell->file_guid, tell->sender_sn, result->sender_denomination, &inbox) != RESULT_SUCCESS)
      return;
    // "Not allowed" for the plain GUID means that a row other than this sender's Inbox copy holds
    // it. For mail from this mailbox to itself, that shows the message was sent here even when no
    // sent intent is left.
    sent_here = !inbox;
  }
  if (sent_here) email_self_copy_id(tell->file_guid, result->email_id);
}

// The stored id must not name a Sent or Drafts row or another sender's
// message: nothing of such a message is kept.
CoreResult check_receive_allowed(const TellRecord* tell, const EncryptionKeyCoin* own, const char* hex,
                                 ReceiveResult* result) {
  // Fixes result->email_id, which from here on names the document and the database row.
  choose_email_id(tell, own, result);
  bool allowed = false;
  CoreResult rc = email_receive_allowed(result->email_id, tell->sender_sn, result->sender_denomination, &allowed);
  if (rc != RESULT_SUCCESS) return fail(result, rc, "The Ombrix database is not open");
  if (!allowed) {
    log_warn(LOG_CMD, "Ombrix RECEIVE: email %s is bound to another message; receive refused", hex);
    // Tells receive_durable_download to give the tell up for good; other failures leave this flag
    // at 0.
    result->refused = 1;
    return fail(result, EMAIL_RECEIVE_REFUSED, "This message conflicts with a message already stored");
  }
  return RESULT_SUCCESS;
}

// The downloaded message: its container meta (in the first object) and the
// body bytes that follow it or came as the second object.
struct DownloadedEmail {
  // These pointers are borrowed from the two Buffers in receive_download_email, so this struct
  // must not outlive them.
  const uint8_t* meta_bytes = nullptr;  // the first object
  size_t meta_bytes_size = 0;
  // In an unsplit message the body starts at this offset of the first object; in a split one it
  // comes from the second Buffer.
  size_t meta_len = 0;
  const uint8_t* body = nullptr;
  size_t body_size = 0;
  bool split = false;
};

constexpr const char* kDocumentNotKept = "Could not preserve the original document (Ombrix_Documents not writable?)";

// The whole document (meta and body) in one malloc'd buffer; null when it is
// larger than RECEIVE_DOCUMENT_MAX (logged) or memory is short.
uint8_t* join_document(const DownloadedEmail& m, size_t* length) {
  *length = m.meta_len + m.body_size;
  // A null result does not stop the receive: the document is then not kept, and read_body goes
  // straight to the older body form.
  uint8_t* joined = *length <= RECEIVE_DOCUMENT_MAX ? static_cast<uint8_t*>(malloc(*length + 1)) : nullptr;
  if (joined == nullptr) {
    log_error(LOG_CMD, "Ombrix RECEIVE: document exceeds %u bytes; using legacy body parse",
              static_cast<unsigned>(RECEIVE_DOCUMENT_MAX));
    return nullptr;
  }
  // A split message gets the layout of an unsplit one, meta first and body right behind it, so the
  // document reader deals with a single form.
  memcpy(joined, m.meta_bytes, m.meta_len);
  if (m.body_size > 0) memcpy(joined + m.meta_len, m.body, m.body_size);
  return joined;
}

// The older body form: FS FS STX and UTF-8 text. False when the body is not
// in that form (logged).
bool read_legacy_body(const DownloadedEmail& m, const ReceiveContainerMeta* meta, ReceiveResult* result) {
  const uint8_t* body = m.body;
  const size_t size = m.body_size;
  // Exactly three bytes, the separators alone, are a valid empty message: the text check passes
  // for length 0 and dup_text returns an empty string.
  if (size > 2 && body[0] == kFS && body[1] == kFS && body[2] == kSTX) {
    if (!text_is_utf8(body + 3, size - 3)) {
      log_warn(LOG_CMD,
               "Ombrix RECEIVE: body after FS/FS/STX is not UTF-8 text (%zu bytes); treating as undecodable KWIX",
               size - 3);
      return false;
    }
    set_body(result, dup_text(body + 3, size - 3), size - 3);
    log_info(LOG_CMD,
             "Ombrix RECEIVE: KWIX parsed OK, body=%zu bytes, attachments=%d, attachment_names=%d, meta_type=%d, "
             "key4_pages_entries=%d",
             size - 3, meta->attachment_count, meta->name_count, meta->meta_type, meta->page_entries);
    return true;
  }
  if (m.split) {
    log_error(LOG_CMD, "Ombrix RECEIVE: split-meta body object missing FS/FS/STX separators (body_object_len=%zu)",
              size);
  } else {
    log_error(LOG_CMD, "Ombrix RECEIVE: KWIX missing FS/FS/STX separators at offset %td",
              static_cast<ptrdiff_t>(meta->meta_end));
  }
  return false;
}

// Puts the body text into the result: a notice for a shared-secret body,
// else the KWIX document reader on the kept document (when there is one),
// then the older body form, else a notice that the message cannot be shown
// (without a kept document the raw first object is kept then).
void read_body(const DownloadedEmail& m, const ReceiveContainerMeta* meta, bool secret, const uint8_t* document,
               size_t document_len, ReceiveResult* result) {
  // Checked first, because neither reader below can make text of such a body. The notice becomes
  // the stored body, so the message still reaches the Inbox and the receive succeeds.
  if (secret) {
    log_warn(LOG_CMD, "Ombrix RECEIVE: KWIX shared-secret = 1; this version cannot decrypt it");
    set_body_text(result, RECEIVE_TEXT_ENCRYPTED_BODY);
    return;
  }
  if (document != nullptr) {
    char* text = nullptr;
    size_t text_len = 0;
    char why[256] = {};
    const int got = kwix_document_body_text(document, document_len, &text, &text_len, why, sizeof why);
    // In both cases set_body takes over the buffer the reader allocated. For any other outcome it
    // is freed here, and the older form gets its chance.
    if (got == KWIX_BODY_TEXT_READABLE || got == KWIX_BODY_TEXT_NOTICE) {
      set_body(result, text, text_len);
      return;
    }
    free(text);
    log_warn(LOG_CMD, "Ombrix RECEIVE: KWIX document not readable (%s); using legacy body parse", why);
  }
  if (read_legacy_body(m, meta, result)) return;
  // Nothing else was kept for this message, so the raw first object is saved under the email id.
  // The return value is not checked, and the receive goes on if this save fails.
  if (document == nullptr) kwix_document_save(result->email_id, m.meta_bytes, m.meta_bytes_size);
  set_body_text(result, RECEIVE_TEXT_UNDISPLAYABLE);
}

// Every attachment the meta names must be in the tell's manifest; else the
// tell stays pending.
CoreResult check_attachments_complete(const TellRecord* tell, const ReceiveContainerMeta* meta, ReceiveResult* result) {
  // The larger of the two numbers counts, as either can be the more complete one. With 2 names, a
  // stated count of 3 and 2 manifest entries, the receive fails with "3 expected, 2 available".
  // More manifest entries than expected are accepted. The check runs before the row is written, so
  // a refused message does not show up in the Inbox.
  const int expected = std::max(meta->name_count, meta->attachment_count);
  const int available = tell_attachment_count(tell);
  if (available >= expected) return RESULT_SUCCESS;
  log_warn(LOG_CMD, "Ombrix RECEIVE: KWIX reports %d attachment(s), but Tell manifest has %d; leaving tell pending",
           expected, available);
  char text[RECEIVE_MESSAGE_SIZE];
  snprintf(text, sizeof text, "Attachment manifest incomplete (%d expected, %d available)", expected, available);
  return fail(result, RESULT_ERROR, text);
}

// Stores the message in the Inbox with its pending attachment rows.
CoreResult store_received_email(const TellRecord* tell, const ReceiveContainerMeta* meta, ReceiveResult* result) {
  if (ombrix_db_handle() == nullptr) return fail(result, RESULT_ERROR, "The Ombrix database is not open");
  // set_body leaves null when a copy could not be allocated. Stopping here keeps a message without
  // its text out of the database.
  if (result->body == nullptr)
    return fail(result, RESULT_MEMORY_ERROR, "The downloaded message body could not be allocated");
  auto record = std::make_unique<EmailRecord>();
  memset(record.get(), 0, sizeof *record);
  memcpy(record->email_id, result->email_id, 16);
  str_copy_trunc(record->subject, result->subject, sizeof record->subject);
  // The result keeps ownership, and the pointer is taken back right after the insert, whether it
  // succeeded or not, so that the record is not left pointing at a body it does not own.
  record->body = result->body;  // borrowed for the insert
  record->body_length = result->body_length;
  record->received_timestamp = now_unix();
  record->sent_timestamp = tell->timestamp;
  record->folder = 0;
  record->sender_sn = tell->sender_sn;
  record->sender_denomination = result->sender_denomination;
  // Recipients beyond EMAIL_MAX_CONTACTS are dropped; those kept stay in container order, with
  // type 0 for To and 1 for CC.
  for (int i = 0; i < meta->recipient_count && i < EMAIL_MAX_CONTACTS; i++) {
    record->contacts[i].serial_number = meta->recipients[i].serial_number;
    record->contacts[i].denomination = meta->recipients[i].denomination;
    record->contacts[i].user_type = meta->recipients[i].type;
    record->contact_count = i + 1;
  }
  // Held over the message row and its attachment rows together, so two receives do not mix their
  // writes. The failure paths release it before they log and fill in the result.
  MutexLock store_lock(g_store_mutex);
  CoreResult rc = email_insert_received(record.get());
  record->body = nullptr;
  if (rc != RESULT_SUCCESS) {
    store_lock.unlock();
    log_error(LOG_CMD, "Ombrix RECEIVE: failed to insert email into DB (%d)", rc);
    if (rc == EMAIL_RECEIVE_REFUSED) result->refused = 1;
    return fail(result, rc, "The downloaded email could not be stored");
  }
  log_info(LOG_CMD, "Ombrix RECEIVE: email stored in INBOX. [SUBJECT]");
  // The message row exists by now. Reporting failure makes receive_durable_download finish the
  // claim as not downloaded, although the message may already be visible.
  if (!register_attachments(tell, result->email_id, meta)) {
    store_lock.unlock();
    return fail(result, RESULT_ERROR, "One or more attachment records could not be stored");
  }
  return RESULT_SUCCESS;
}

}  // namespace

// Runs one download under a claim the caller holds. Everything that can reject the message comes
// before the row is written: fetch, parse, ownership check, document save and attachment check. A
// failure in one of these adds nothing to the Inbox. The result's body belongs to the caller, also
// after a failure, and is released with receive_result_free.
CoreResult receive_download_email(const TellRecord* tell, const TransportOps* transport, const char* mail_wallet_path,
                                  const EncryptionKeyCoin* identity_key, ReceiveResult* result) {
  if (result == nullptr || tell == nullptr || transport == nullptr) return RESULT_INVALID_PARAM;
  // Set at once, so a result that fails early still names its message; choose_email_id may replace
  // it with the self-copy id.
  memcpy(result->email_id, tell->file_guid, 16);
  char hex[33];
  hex_encode_upper(tell->file_guid, 16, hex);
  log_info(LOG_CMD, "Ombrix RECEIVE: starting download of email %s (Sender SN: %u)", hex, tell->sender_sn);

  EmailDownload d;
  d.tell = tell;
  d.transport = transport;
  CoreResult rc = choose_download_mode(&d, mail_wallet_path, result);
  if (rc != RESULT_SUCCESS) return rc;
  if ((rc = apply_identity_key(identity_key, &d.key, result)) != RESULT_SUCCESS) return rc;

  Buffer first;
  if ((rc = fetch_first_object(&d, &first, result)) != RESULT_SUCCESS) return rc;
  MetaHolder holder;
  ReceiveContainerMeta* meta = holder.meta;
  if (meta == nullptr) return fail(result, RESULT_MEMORY_ERROR, "The downloaded message could not be read");
  if (receive_parse_container_meta(first.data, first.size, tell->sender_sn, meta, &result->sender_denomination) !=
      RESULT_SUCCESS)
    return fail(result, RESULT_ERROR, "KWIX data too short");
  // Copied before the later steps, so a failure after this point can still be shown with its
  // subject.
  str_copy_trunc(result->subject, meta->subject, sizeof result->subject);

  DownloadedEmail m;
  m.meta_bytes = first.data;
  m.meta_bytes_size = first.size;
  m.meta_len = meta->meta_end;
  // Right for an unsplit message; the split branch below points these two fields at the second
  // object.
  m.body = first.data + meta->meta_end;
  m.body_size = first.size - meta->meta_end;
  m.split = d.split;
  Buffer second;
  if (d.split) {
    // Fetched before the ownership check and the document save, because the document consists of
    // meta and body together.
    if ((rc = fetch_body_object(&d, &second, result)) != RESULT_SUCCESS) return rc;
    m.body = second.data;
    m.body_size = second.size;
  }

  // Has to come before the document is saved: it settles the id under which the document is filed,
  // and it stops a message that conflicts with a stored one from leaving a document behind.
  if ((rc = check_receive_allowed(tell, &d.key, hex, result)) != RESULT_SUCCESS) return rc;
  // The original document is kept unless the body is a shared secret, and
  // it is durable before the message row is written: a message in the Inbox
  // always has its document. A save whose folder sync is not confirmed
  // fails the receive and the tell stays pending.
  const bool secret = kwix_has_shared_secret(m.meta_bytes, m.meta_len) == 1;
  size_t document_len = 0;
  // join_document uses malloc, hence free as the deleter. The pointer is null for a shared secret,
  // for a document over the limit and when memory is short.
  std::unique_ptr<uint8_t, decltype(&free)> document(secret ? nullptr : join_document(m, &document_len), &free);
  // A null document passes this test and the receive goes on without one; a document that exists
  // must be confirmed as saved.
  if (document != nullptr && kwix_document_save_shared_sync(result->email_id, document.get(), document_len) != 1)
    return fail(result, RESULT_FILE_ERROR, kDocumentNotKept);
  read_body(m, meta, secret, document.get(), document_len, result);
  if ((rc = check_attachments_complete(tell, meta, result)) != RESULT_SUCCESS) return rc;
  if ((rc = store_received_email(tell, meta, result)) != RESULT_SUCCESS) return rc;
  // A test hook here sees the state between the stored row and the finished claim, which is what a
  // crash at this point would leave.
  RECEIVE_FAILPOINT(RECEIVE_FAILPOINT_ROW_STORED);
  // Set on this one path, after the rows are written. receive_durable_download asks for both this
  // flag and a success code before it finishes the claim as done.
  result->stored = 1;
  result->code = RESULT_SUCCESS;
  log_info(LOG_CMD, "Ombrix RECEIVE: successfully reassembled email (GUID: %s)", hex);
  return RESULT_SUCCESS;
}

// ---- Durable receive -------------------------------------------------------------------------

namespace {

// Renewal period of a lease, in whole seconds.
int64_t renew_period_s(int64_t lease_s) {
  // A third of the lease leaves room for a missed renewal: 90 s renews every 30 s and 30 s every
  // 10 s. A lease of 29 s falls under the fixed period, which is 10 s as well.
  return lease_s < kShortLeaseS ? kShortLeaseSteps : std::max<int64_t>(lease_s / 3, 1);
}

// One renewer for every durable download in flight, on a pooled thread that
// stays while downloads come and leaves after kRenewerIdleMs without any: a
// download registers its lease and removes it again instead of starting and
// stopping a heartbeat of its own (two thread wake-ups per message).
struct Renewal {
  // Points at the ReceiveLease in the stack frame of receive_durable_download, so the entry has to
  // be removed before that function returns.
  ReceiveLease* lease;
  std::chrono::steady_clock::time_point due;
  bool in_batch;  // being renewed outside the lock: removal waits
  bool stopped;   // a renewal failed: the lease already granted stands
};

struct Renewer {
  Mutex mutex;
  // Serves two kinds of waiter: the renewer waiting for leases or its next due time, and
  // lease_renewal_stop waiting for a batch to end. That is why the code uses notify_all; a single
  // wake-up could reach the wrong one.
  std::condition_variable cv;
  std::vector<Renewal> leases OMBRIX_GUARDED_BY(mutex);
  // Changed under the mutex together with the decision to start or leave, so a lease is not handed
  // to a renewer that is on its way out.
  bool running OMBRIX_GUARDED_BY(mutex) = false;
  std::chrono::steady_clock::time_point wake_at OMBRIX_GUARDED_BY(mutex){};  // when the sleeping renewer looks next
};

constexpr auto kRenewerIdle = std::chrono::milliseconds(WORKER_POOL_IDLE_MS);

// A parked renewer may still wait on it; a forked child has its own.
Renewer* renewer() { return ForkLocal<Renewer>::get(); }

// The pointer is into the vector, so it is valid until the next insertion or removal and must not
// be kept across an unlock.
Renewal* renewal_of(Renewer* r, const ReceiveLease* lease) OMBRIX_REQUIRES(r->mutex) {
  for (Renewal& e : r->leases)
    if (e.lease == lease) return &e;
  return nullptr;
}

// Renews every due lease with the lock released (the database call may
// wait); the leases stay registered until their batch is over.
void renew_due(Renewer* r, std::chrono::steady_clock::time_point now) OMBRIX_REQUIRES(r->mutex) {
  // GUID and token are copied, so the database calls below read nothing from the shared list while
  // the lock is released.
  struct Due {
    ReceiveLease* lease;
    uint8_t guid[16];
    uint8_t token[16];
    int64_t lease_s;
    CoreResult rc;
  };
  std::vector<Due> due;
  for (Renewal& e : r->leases) {
    if (e.stopped || e.due > now) continue;
    Due d{e.lease, {}, {}, e.lease->lease_seconds, RESULT_SUCCESS};
    memcpy(d.guid, e.lease->file_guid, 16);
    memcpy(d.token, e.lease->claim_token, 16);
    due.push_back(d);
    // Pins the lease: lease_renewal_stop waits while this is set, so the lease cannot go away
    // during the unlocked calls.
    e.in_batch = true;
    // Moved on before the call is made, so a renewal that finds the database busy is tried again
    // one period later. Counting from `now` and not from the old due time means a long delay
    // causes one renewal and not a burst.
    e.due = now + std::chrono::seconds(renew_period_s(e.lease->lease_seconds));
  }
  // Other threads can register leases during this gap, which may move the vector's storage. The
  // entries are therefore looked up again by lease afterwards, and no reference is carried over.
  r->mutex.unlock();
  for (Due& d : due) d.rc = tell_extend_claim(d.guid, d.token, now_unix(), d.lease_s);
  r->mutex.lock();
  for (const Due& d : due) {
    Renewal* e = renewal_of(r, d.lease);
    if (e == nullptr) continue;
    e->in_batch = false;
    // A busy database is temporary, so the entry stays active. Any other error stops renewal for
    // this lease, and the download goes on under the time already granted.
    if (d.rc == RESULT_BUSY) {
      log_warn(LOG_CMD, "Ombrix RECEIVE: lease renewal deferred by a busy database");
    } else if (d.rc != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "Ombrix RECEIVE: durable receive lease renewal failed (%s)", core_result_name(d.rc));
      e->stopped = true;
    }
  }
  // Wakes the threads in lease_renewal_stop whose lease was in this batch.
  r->cv.notify_all();
}

void* renewer_job(void* argument) {
  Renewer* r = static_cast<Renewer*>(argument);
  MutexLock lock(r->mutex);
  for (;;) {
    // wait_for returns false when the idle time has passed and the list is still empty. `running`
    // is cleared under the same lock, so a lease registered afterwards starts a new renewer.
    if (r->leases.empty() && !r->cv.wait_for(lock.native(), kRenewerIdle, [r] {
          r->mutex.assert_held();
          return !r->leases.empty();
        })) {
      r->running = false;
      return nullptr;
    }
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    bool any_due = false;
    for (const Renewal& e : r->leases) {
      if (e.stopped) continue;
      if (e.due <= now) any_due = true;
      next = std::min(next, e.due);
    }
    if (any_due) {
      renew_due(r, now);
      // The list may have changed while renew_due had the lock released, so due times are worked
      // out afresh instead of sleeping on the old `next`.
      continue;
    }
    // Published before sleeping, so lease_renewal_start can tell whether its lease falls due
    // earlier. With a renewer asleep for another 30 s, a new lease due in 10 s has to wake it.
    r->wake_at = next;
    // The maximum means that no registered lease is still being renewed, so there is no time to
    // wait for, only a notification.
    if (next == std::chrono::steady_clock::time_point::max())
      r->cv.wait(lock.native());
    else
      r->cv.wait_until(lock.native(), next);
    r->wake_at = std::chrono::steady_clock::time_point::max();
  }
}

// Registers the lease with the renewer; false when it cannot be renewed
// (the lease already granted stands).
bool lease_renewal_start(ReceiveLease* lease) {
  // The first renewal is due one period from now, since the claim was granted with its full lease
  // just before this call.
  Renewer* r = renewer();
  if (r == nullptr) return false;
  MutexLock lock(r->mutex);
  const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(renew_period_s(lease->lease_seconds));
  r->leases.push_back(Renewal{lease, due, false, false});
  if (!r->running) {
    // The mutex is held throughout, so the new job cannot look at the list before `running` is
    // set, and on failure the last element is still the one pushed above.
    if (worker_pool_run(renewer_job, r) != RESULT_SUCCESS) {
      r->leases.pop_back();
      return false;
    }
    r->running = true;
    r->wake_at = std::chrono::steady_clock::time_point::max();
  }
  // A renewer sleeping past this lease's first renewal looks again.
  if (due < r->wake_at) r->cv.notify_all();
  return true;
}

// Removes the lease; once this returns the renewer no longer touches it or its claim.
void lease_renewal_stop(ReceiveLease* lease) {
  // Read by receive_lease_heartbeat; the shared renewer goes by its list and does not look at this
  // flag.
  lease->stop = 1;
  Renewer* r = ForkLocal<Renewer>::peek();
  if (r == nullptr) return;
  MutexLock lock(r->mutex);
  // Waits out a renewal in progress, so it can take as long as that database call. Otherwise a
  // renewal could overlap the tell_finish_claim that follows. A lease that was not registered,
  // because the start failed, passes at once.
  r->cv.wait(lock.native(), [r, lease] {
    r->mutex.assert_held();
    const Renewal* e = renewal_of(r, lease);
    return e == nullptr || !e->in_batch;
  });
  for (size_t i = 0; i < r->leases.size(); i++)
    if (r->leases[i].lease == lease) {
      r->leases.erase(r->leases.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
}

}  // namespace

// Renews one lease on the calling thread and blocks until `stop` is set or a renewal fails for a
// reason other than a busy database. With a lease of 90 s it counts 30 steps of 20 polls each, so
// it renews about every 30 s and sees a stop after about 50 ms.
void receive_lease_heartbeat(ReceiveLease* lease) {
  if (lease == nullptr) return;
  const int64_t lease_s = lease->lease_seconds;
  const int64_t renew_steps = renew_period_s(lease_s);
  int64_t steps = 0;
  int64_t waited = 0;
  while (!lease->stop) {
    platform_sleep_ms(kHeartbeatPollMs);
    waited += kHeartbeatPollMs;
    if (waited < kHeartbeatStepMs) continue;
    waited = 0;
    if (++steps < renew_steps) continue;
    steps = 0;
    CoreResult rc = tell_extend_claim(lease->file_guid, lease->claim_token, now_unix(), lease_s);
    if (rc == RESULT_BUSY) {
      log_warn(LOG_CMD, "Ombrix RECEIVE: lease renewal deferred by a busy database");
    } else if (rc != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "Ombrix RECEIVE: durable receive lease renewal failed (%s)", core_result_name(rc));
      return;
    }
  }
}

// Makes the receive repeatable: the tell is stored first, the claim shuts out a second receiver,
// and the claim is finished as downloaded only after the message is in the Inbox. A repeated call
// for a message already downloaded returns success from the stored row without fetching anything.
CoreResult receive_durable_download(const TellRecord* tell, const TransportOps* transport, const char* mail_wallet_path,
                                    const EncryptionKeyCoin* identity_key, ReceiveResult* result) {
  if (result == nullptr) return RESULT_INVALID_PARAM;
  // Clears the struct without freeing, so the caller must have released the body of an earlier
  // receive.
  memset(result, 0, sizeof *result);
  if (tell == nullptr || transport == nullptr) return fail(result, RESULT_INVALID_PARAM, nullptr);
  memcpy(result->file_guid, tell->file_guid, 16);
  memcpy(result->email_id, tell->file_guid, 16);
  result->sender_sn = tell->sender_sn;
  result->sender_denomination = static_cast<uint8_t>(tell->sender_denomination);
  if (ombrix_db_handle() == nullptr) return fail(result, RESULT_ERROR, "The Ombrix database is not open");
  // A downloaded message is not stored again; the claim below answers it.
  bool downloaded = false;
  // Comes before the claim, which works on the stored tell and finds it by GUID.
  CoreResult rc = tell_store_unless_downloaded(tell, &downloaded);
  if (rc != RESULT_SUCCESS) return fail(result, rc, "The mail notification could not be stored");

  ReceiveLease lease{};
  memcpy(lease.file_guid, tell->file_guid, 16);
  // The token identifies this holder: renewing and finishing the claim both pass it along with the
  // GUID. Without random bytes there is no claim, and the receive stops here.
  rc = platform_urandom_bytes(lease.claim_token, sizeof lease.claim_token);
  if (rc != RESULT_SUCCESS) return fail(result, rc, "A receive claim token could not be generated");
  TimingPolicy policy;
  policy_get(&policy);
  // Rounded up to whole seconds, so a short lease does not become 0: 1 ms gives 1 s and 30,500 ms
  // gives 31 s.
  lease.lease_seconds = (static_cast<int64_t>(policy.ombrix_receive_lease_ms) + 999) / 1000;
  int state = -1;
  rc = tell_try_claim(tell->file_guid, lease.claim_token, now_unix(), lease.lease_seconds, &state);
  if (rc != RESULT_SUCCESS) return fail(result, rc, "The receive claim could not be acquired");
  switch (state) {
    case TELL_CLAIM_ALREADY_DOWNLOADED: {
      auto stored = std::make_unique<EmailRecord>();
      memset(stored.get(), 0, sizeof *stored);
      uint8_t self_copy[16];
      email_self_copy_id(tell->file_guid, self_copy);
      // Mail to oneself may be stored under the self-copy id, so that id is tried first. It is
      // accepted if the row is outside Sent and Drafts and comes from the same sender; otherwise
      // the tell's GUID stays.
      if (email_get(self_copy, stored.get()) == RESULT_SUCCESS && stored->folder != MAIL_FOLDER_SENT &&
          stored->folder != MAIL_FOLDER_DRAFTS && stored->sender_sn == tell->sender_sn)
        memcpy(result->email_id, self_copy, 16);
      email_record_free_body(stored.get());
      // The record is used again for the second lookup, so its old body is freed and its fields
      // are cleared first.
      memset(stored.get(), 0, sizeof *stored);
      // A row that can no longer be read does not change the answer: the message counts as stored
      // and the result merely lacks its subject. The body is not returned on this path.
      if (email_get(result->email_id, stored.get()) == RESULT_SUCCESS) {
        snprintf(result->subject, sizeof result->subject, "%s", stored->subject);
        result->sender_sn = stored->sender_sn;
        result->sender_denomination = stored->sender_denomination;
        email_record_free_body(stored.get());
      }
      result->stored = 1;
      result->code = RESULT_SUCCESS;
      return RESULT_SUCCESS;
    }
    case TELL_CLAIM_HELD:
      return fail(result, RESULT_BUSY, "This message is already being downloaded");
    case TELL_CLAIM_UNAVAILABLE:
      return fail(result, RESULT_NOT_FOUND, "This message was marked permanently unavailable");
    default:
      break;
  }

  if (!lease_renewal_start(&lease))
    log_warn(LOG_CMD, "Ombrix RECEIVE: lease heartbeat could not start; using initial lease");
  // Covers the calls made on this thread, as the deadline is thread-local. A total size of 655,365
  // bytes is 10 full steps and gives 130,000 ms. It is cleared right after the download, so it
  // does not limit later work on the same thread.
  receive_deadline_set(receive_deadline_for_size(tell->total_file_size));
  rc = receive_download_email(tell, transport, mail_wallet_path, identity_key, result);
  receive_deadline_clear();
  // Stopped before the claim is finished, and also when the start failed. `lease` is a local
  // variable, so no path may return between start and stop.
  lease_renewal_stop(&lease);

  if (rc != RESULT_SUCCESS || !result->stored) {
    // Finishes the claim as not downloaded. If that fails too, it is logged and the caller still
    // gets the download's own error.
    CoreResult release = tell_finish_claim(tell->file_guid, lease.claim_token, false);
    if (release != RESULT_SUCCESS)
      log_error(LOG_CMD, "Ombrix RECEIVE: could not finalize durable receive claim (%s)", core_result_name(release));
    if (result->refused) {
      // A message bound to another GUID owner never becomes receivable: give it up now.
      bool gave_up = false;
      tell_record_failed_attempt(tell->file_guid, 1, TELL_GIVE_UP_AGE_S, now_unix(), &gave_up);
      tell_mark_unavailable(tell->file_guid);
      log_warn(LOG_CMD, "Ombrix RECEIVE: tell given up after a refused receive (given up: %d)", gave_up ? 1 : 0);
    }
    // A success code without a stored message must not reach the caller as success.
    if (rc == RESULT_SUCCESS) rc = RESULT_ERROR;
    result->code = static_cast<uint32_t>(rc);
    return rc;
  }
  rc = tell_finish_claim(tell->file_guid, lease.claim_token, true);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Ombrix RECEIVE: could not finalize durable receive claim (%s)", core_result_name(rc));
    // The Inbox row exists by now, but the claim could not be recorded as finished, so the caller
    // is told that the receive is not complete.
    result->stored = 0;
    return fail(result, rc, "The receive result could not be finalized");
  }
  memset(lease.claim_token, 0, sizeof lease.claim_token);
  return RESULT_SUCCESS;
}
