/*
 * Uploads one mail send: it splits the document into a meta and a body part, adds the attachments,
 * and stores each file as data stripes plus one parity stripe over a set of servers. The steps in
 * run share one SendUpload record and depend on their order: the plan fixes the slots and stripe
 * counts, these give the fees, the fees fund the locker codes, and the codes go with the uploads.
 * Files go up one after another, and the slots that stored all of them form the server list of the
 * tell. The manifest and a durable receipt follow. A rerun reads the recorded plan back instead of
 * choosing servers anew and counts the stripes that are already stored.
 */
#include "mail/upload_send.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "coins/key_coin.h"
#include "core/amount_text.h"
#include "core/core_settings.h"
#include "core/crypto.h"
#include "core/fs_durable.h"
#include "core/platform.h"
#include "core/log.h"
#include "core/task_file.h"
#include "core/timing_policy.h"
#include "core/units.h"
#include "core/wire_codec.h"
#include "directory/server_registry_db.h"
#include "directory/stripe_placement.h"
#include "kwix/kwix_body_text.h"
#include "kwix/kwix_store.h"
#include "mail/file_resume.h"
#include "mail/locker_funding.h"
#include "mail/object_upload.h"
#include "mail/send_progress.h"
#include "mail/server_health.h"
#include "mail/stripe_plan.h"
#include "mail/tell_parse.h"
#include "mail/upload_servers.h"
#include "transfer/transfer_manager.h"

namespace {

constexpr int kSlots = UPLOAD_MAX_SERVERS;
constexpr uint8_t kFieldSeparator = 0x1C;  // ends the meta pairs of a KWIX container
// Share of the progress bar for the uploads, spread over the files and shifted by 5. With two
// files the first runs from 0 / 2 + 5 = 5 to 85 / 2 + 5 = 47 percent, the second from 47 to 170 /
// 2 + 5 = 90, which is where fill_manifest reports completion.
constexpr int kPerFileSpan = 85;
constexpr int kLabelsMax = 3400;  // characters of the server list in the log line
constexpr uint64_t kSecondsPerDay = 86400;
constexpr int kDenominationMin = -8;  // coin denominations: 10^-8 .. 10^11 TK
constexpr int kDenominationMax = 11;
constexpr const char* kExcluded = "Excluded from the common Tell server set";
constexpr const char* kNotCompleted = "Object transfer did not complete";

// Either data or path is set, the other is null. data points into the caller's email_data, so that
// buffer must outlive the upload.
struct SendFile {
  uint8_t type;
  const uint8_t* data;  // meta and body parts
  const char* path;     // attachments
  uint64_t size;
};

// The working records of one upload (about 600 KiB): on the heap.
struct SendUpload {
  const SendUploadRequest* q;
  const TransportOps* transport;
  UploadResult* res;
  // The caller's slot for a file prepared ahead of its turn; may be null.
  PreparedFile** lookahead;
  TimingPolicy policy;
  SendFile files[UPLOAD_MAX_FILES];
  int file_count;
  // Fewest data stripes the upload can use, as chosen from the file types and sizes. A plan needs
  // d0 + 1 servers, one of them for parity.
  int d0;
  uint8_t preferred[kSlots];
  int preferred_count;
  int healthy_count;  // nodes the last echo found healthy
  // False when the echo found no healthy node, so an empty result is passed on as unknown rather
  // than as all servers being down.
  bool echo_known;
  ServerEndpoint plan[kSlots];
  ServerEndpoint candidates[kSlots];
  uint8_t plan_nodes[kSlots];
  uint8_t flags[kSlots];
  // n counts the slots including parity. d is set by check_plan to n - 1 and can be larger than
  // d0.
  int n, d;
  bool node_form;       // plan read as node indexes
  bool from_parent;     // plan read from the parent job
  // Names the server of each slot: the node index in node form, otherwise the slot number itself,
  // which then refers to plan.
  uint8_t slot_list[kSlots];
  uint64_t fees[kSlots];
  uint64_t inbox_fee;
  uint64_t retention_s;
  // Own copies of the upload codes. locker_ptrs points into them, so this record must stay where
  // it is while requests are in use.
  char locker_texts[kSlots][LOCKER_POOL_CODE_SIZE];
  const char* locker_ptrs[kSlots];
  // True from the funding until the codes are released or consumed; it is what makes
  // release_lockers harmless when called again.
  bool lockers_taken;
  // State of the file being uploaded, over its attempts; cleared when the next file starts.
  // attempt holds the outcome of the latest call alone.
  FileUploadStatus cumulative;
  FileUploadStatus attempt;
  // Final status of the first files of the send, kept for the receipt. Files beyond this many are
  // uploaded but get no receipt entry.
  FileUploadStatus kept[UPLOAD_KEPT_FILE_STATUSES];
  uint32_t crcs[UPLOAD_MAX_FILES];
  uint8_t digests[UPLOAD_MAX_FILES][32];  // SHA-256 of each file as staged; all zero when unknown
  // 1 for a slot that has stored all files so far. A slot starts at 1 and, once it misses a file,
  // stays 0 for the rest of the run.
  uint8_t common[kSlots];
  int stored_this_run;  // stripes this run added to the store, over all files
  SendReceipt receipt;
};

// Writes the error text and hands the code back, so a caller can report and return in one
// statement. A later call replaces the text of an earlier one, and long text is cut to the buffer.
// The attribute has the compiler check the arguments against the format.
CoreResult fail(SendUpload* u, CoreResult code, const char* format, ...) __attribute__((format(printf, 3, 4)));
CoreResult fail(SendUpload* u, CoreResult code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(u->res->error_text, sizeof u->res->error_text, format, ap);
  va_end(ap);
  return code;
}

// Several failure paths may reach this for the same run; after the first release, or once
// fill_manifest has consumed the codes, it does nothing.
void release_lockers(SendUpload* u) {
  if (!u->lockers_taken) return;
  locker_reservation_release(&u->res->reservation);
  u->lockers_taken = false;
}

// ------------------------------------------------------------ Validation

CoreResult collect_files(SendUpload* u) {
  const SendUploadRequest* q = u->q;
  const uint8_t *meta = nullptr, *body = nullptr;
  size_t meta_len = 0, body_len = 0;
  CoreResult r = kwix_document_split(q->email_data, size_t(q->email_length), &meta, &meta_len, &body, &body_len);
  if (r != RESULT_SUCCESS) return fail(u, r, "Email data is not a split-ready KWIX document");
  // The document is stored under the parent GUID before any server is chosen, and a send that
  // cannot keep its document stops here.
  if (kwix_document_save(q->parent_guid, q->email_data, size_t(q->email_length)) != 1)
    return fail(u, RESULT_FILE_ERROR, "Could not preserve the outgoing document");
  // files[] has room for UPLOAD_MAX_FILES records and the loop below appends one for each
  // attachment, so the count is checked first.
  if (upload_attachment_count_check(q->attachment_count, u->res->error_text, sizeof u->res->error_text) !=
      RESULT_SUCCESS)
    return RESULT_INVALID_PARAM;
  if (q->attachment_count > 0 && !q->attachment_paths) return RESULT_INVALID_PARAM;
  for (uint32_t i = 0; i < q->attachment_count; i++)
    if (!q->attachment_paths[i] || !q->attachment_paths[i][0]) return RESULT_INVALID_PARAM;
  u->files[0] = {SEND_FILE_TYPE_META, meta, nullptr, meta_len};
  u->files[1] = {SEND_FILE_TYPE_BODY, body, nullptr, body_len};
  u->file_count = 2;
  const uint64_t cap = core_settings_max_attachment_bytes();
  for (uint32_t i = 0; i < q->attachment_count; i++) {
    const char* path = q->attachment_paths[i];
    uint64_t size = 0;
    if (!fs_file_size(path, &size)) return fail(u, RESULT_FILE_ERROR, "File not found or not readable: %s", path);
    if (size > cap) {
      // The log line carries a placeholder for the name, while the path itself goes into the error
      // text returned to the caller.
      log_error(LOG_GEN, "Ombrix Upload: attachment over cap path=%s size=%zu cap=%llu", "[FILENAME]", size_t(size),
                (unsigned long long)cap);
      return fail(u, RESULT_INVALID_PARAM, "Attachment exceeds the %llu-byte limit (%s is %zu bytes)",
                  (unsigned long long)cap, path, size_t(size));
    }
    // The type encodes the position: attachment 0 gets SEND_FILE_TYPE_FIRST_ATTACHMENT, attachment
    // 1 the next value, and so on. Reordering the paths between runs would therefore change which
    // file a type stands for.
    u->files[u->file_count++] = {uint8_t(SEND_FILE_TYPE_FIRST_ATTACHMENT + i), nullptr, path, size};
  }
  if (body_len > UPLOAD_MAX_BODY_BYTES)
    return fail(u, RESULT_INVALID_PARAM,
                "Email body is %zu bytes; the maximum is %u. Move large content into an attachment.", body_len,
                unsigned(UPLOAD_MAX_BODY_BYTES));
  uint8_t types[UPLOAD_MAX_FILES];
  uint64_t sizes[UPLOAD_MAX_FILES];
  for (int i = 0; i < u->file_count; i++) {
    types[i] = u->files[i].type;
    sizes[i] = u->files[i].size;
  }
  u->d0 = upload_stripe_plan(types, sizes, u->file_count);
  if (u->d0 < 0) return fail(u, RESULT_ERROR, "Could not choose a Ombrix object-transfer stripe plan");
  log_info(LOG_GEN, "Ombrix Upload: %d file(s) validated", u->file_count);
  task_progressf(q->task_id, 1, "Validated %d file(s) for upload", u->file_count);
  // Must be loaded before choose_preferred, which reads the cooldown from it; resolve_identity
  // takes the early-finish grace from the same copy.
  policy_get(&u->policy);
  return RESULT_SUCCESS;
}

// ------------------------------------------------------------ Servers

void choose_preferred(SendUpload* u) {
  int healthy[kSlots];
  const int count = health_healthy_servers(healthy, kSlots);
  u->preferred_count = 0;
  for (int i = 0; i < count && i < kSlots; i++) u->preferred[u->preferred_count++] = uint8_t(healthy[i]);
  // Keeps the echo's own count for the log line in check_plan, before configured nodes are mixed
  // in.
  u->healthy_count = count;
  u->echo_known = count > 0;
  const int wanted = u->d0 + 1;
  if (u->preferred_count < wanted) {
    const int before = u->preferred_count;
    u->preferred_count = upload_add_mail_nodes(u->preferred, u->preferred_count, wanted);
    if (u->preferred_count > before)
      log_info(LOG_GEN,
               "Ombrix Upload: expanded upload server set from %d healthy to %d configured servers to keep stripes "
               "under %u bytes",
               before, u->preferred_count, unsigned(STRIPE_PLAN_MAX_STRIPE_BYTES));
  }
  u->preferred_count =
      upload_choose_servers(u->preferred, u->preferred_count, wanted, u->policy.kaldu_unavailable_cooldown_ms);
}

// Lists the registry's upload servers that are not in the plan.
CoreResult list_candidates(SendUpload* u, int* count) {
  *count = 0;
  char data[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data);
  CoreResult r = registry_open(data);
  if (r == RESULT_SUCCESS) r = registry_seed_node_servers();
  ServerEndpoint listed[kSlots];
  int listed_count = 0;
  if (r == RESULT_SUCCESS) r = registry_upload_endpoints(listed, kSlots, &listed_count);
  if (r != RESULT_SUCCESS) return r;
  uint8_t listed_flags[kSlots];
  upload_server_flags(listed, nullptr, listed_count, u->preferred, u->preferred_count, u->echo_known, listed_flags);
  for (int i = 0; i < listed_count; i++) {
    if (listed_flags[i] != UPLOAD_SERVER_USABLE) continue;
    bool in_plan = false;
    // A server that already holds a slot is no spare: moving another slot there would put two
    // stripes of a file on one server, and losing it would cost more than the single parity stripe
    // can replace.
    for (int s = 0; s < u->n && !in_plan; s++) in_plan = endpoint_same_target(&listed[i], &u->plan[s]);
    if (!in_plan) u->candidates[(*count)++] = listed[i];
  }
  return RESULT_SUCCESS;
}

// Moves the slots of servers that are known bad to spare servers of the
// registry, when it has any; the plan read back, revised or not.
CoreResult recover_slots(SendUpload* u) {
  // Flags are computed twice. This pass tells placement_recover which slots are bad; the second
  // describes the plan it leaves behind, which the uploads of this run use as skip flags.
  upload_server_flags(u->plan, nullptr, u->n, u->preferred, u->preferred_count, u->echo_known, u->flags);
  int count = 0;
  CoreResult r = list_candidates(u, &count);
  if (r == RESULT_SUCCESS)
    r = placement_recover(u->q->parent_guid, u->q->task_id, u->plan, u->n, u->flags, u->candidates, count);
  if (r != RESULT_SUCCESS) return r;
  // The recovery may have put other servers into plan, so the node indexes are derived from it
  // again; otherwise the uploads would still go to the old nodes.
  if (u->node_form)
    for (int s = 0; s < u->n; s++) u->plan_nodes[s] = uint8_t(endpoint_node_index(&u->plan[s]));
  upload_server_flags(u->plan, nullptr, u->n, u->preferred, u->preferred_count, u->echo_known, u->flags);
  return RESULT_SUCCESS;
}

// Any failure is turned into RESULT_BUSY, so a recovery that could not run now reads as a delay
// and not as a failed send. The original code survives in the text.
CoreResult recover_plan(SendUpload* u) {
  const CoreResult r = recover_slots(u);
  if (r != RESULT_SUCCESS) return fail(u, RESULT_BUSY, "Placement recovery deferred (%d)", int(r));
  return RESULT_SUCCESS;
}

// Used when no plan is recorded for the send: starts from the registry's upload endpoints and
// drops flagged ones, with d0 + 1 given as the number the send needs. from_parent stays false, so
// flags is not read again until recover_slots computes it anew.
CoreResult first_plan(SendUpload* u) {
  char data[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data);
  CoreResult r = registry_open(data);
  if (r == RESULT_SUCCESS) r = registry_seed_node_servers();
  if (r == RESULT_SUCCESS) r = registry_upload_endpoints(u->plan, kSlots, &u->n);
  if (r != RESULT_SUCCESS) return r;
  upload_server_flags(u->plan, nullptr, u->n, u->preferred, u->preferred_count, u->echo_known, u->flags);
  u->n = upload_drop_flagged_servers(u->plan, u->flags, u->n, u->d0 + 1);
  return RESULT_SUCCESS;
}

// Looks for a recorded plan in endpoint form, then in node form, and makes a new one when neither
// exists. Only RESULT_NOT_FOUND moves on to the next step: any other read error ends the run,
// because a second plan for a send with stripes already placed would scatter them over different
// servers.
CoreResult choose_plan(SendUpload* u) {
  const uint8_t* guid = u->q->parent_guid;
  CoreResult r = send_plan_read_endpoints(guid, u->plan, &u->n, nullptr);
  if (r == RESULT_SUCCESS) {
    u->from_parent = true;
    return recover_plan(u);
  }
  if (r != RESULT_NOT_FOUND) return r;
  r = send_plan_read_nodes(guid, u->plan_nodes, &u->n, nullptr);
  if (r == RESULT_SUCCESS) {
    u->from_parent = true;
    u->node_form = true;
    // Host and port are the same constants for all nodes here, since the node index identifies the
    // server; tell_item asks the transport for the real address.
    for (int s = 0; s < u->n; s++) endpoint_init_node(&u->plan[s], u->plan_nodes[s], UPLOAD_NODE_PLAN_HOST,
                                                      UPLOAD_NODE_PLAN_PORT);
    return recover_plan(u);
  }
  if (r != RESULT_NOT_FOUND) return r;
  return first_plan(u);
}

// A rerun asks again every server an earlier pass could not reach: the
// send's own idle uploads that ended without an answer are re-armed, so an
// outage that has passed is not taken for a lost server. They keep the
// retries they spent, so a server that stays silent still reaches the count
// at which placement recovery moves its slot. Uploads a server refused keep
// their answer; one a worker still runs is being asked now and is left to it
// (RESULT_BUSY). Runs after placement recovery, which still sees the
// failures when it moves a slot to another server.
void rearm_unreached(const SendUpload* u) {
  ObjectTransfer* transfers = nullptr;
  size_t count = 0;
  // When the transfers cannot be listed, nothing is re-armed and the run goes on with their states
  // as they stand.
  if (transfer_list_by_parent(u->q->task_id, &transfers, &count) != RESULT_SUCCESS) return;
  for (size_t i = 0; i < count; i++) {
    const ObjectTransfer* t = &transfers[i];
    // The object id is compared as well, so an upload of another object under the same task is
    // left alone.
    if (t->direction != TRANSFER_DIRECTION_UPLOAD || memcmp(t->object_id, u->q->parent_guid, 16) != 0) continue;
    if (t->state == TRANSFER_STATE_COMPLETED || t->state == TRANSFER_STATE_CANCELLED) continue;
    if (send_transfer_refused(t) || !send_transfer_unreached(t)) continue;
    transfer_rearm_owned(t->operation_id);
  }
  free(transfers);
}

// Last gate before anything is paid: it rejects a send that servers have refused, a server the
// tell cannot describe and a plan with too few servers. It also fixes d and slot_list, which the
// later steps read.
CoreResult check_plan(SendUpload* u) {
  if (u->from_parent) {
    // Only definite refusals make the send undeliverable before this run
    // has asked anyone.
    rearm_unreached(u);
    SendPlacementStatus status;
    CoreResult r = send_placement_status_refused(u->q->parent_guid, u->q->task_id, -1, &status);
    if (r != RESULT_SUCCESS) return r;
    if (status.undeliverable) {
      u->res->undeliverable = 1;
      return fail(u, RESULT_ERROR, "%s", status.message);
    }
  }
  // tell_item needs an IPv4 address for each endpoint. Checking now stops the send before lockers
  // are funded and stripes stored, instead of after it.
  if (!u->node_form)
    for (int s = 0; s < u->n; s++) {
      uint8_t quad[4];
      if (!upload_endpoint_ipv4(&u->plan[s], quad))
        return fail(u, RESULT_INVALID_PARAM, "A selected server has an address the Tell format cannot represent.");
    }
  // With d0 = 4 a plan of 4 servers fails, because the fifth is needed for parity.
  if (u->n < u->d0 + 1)
    return fail(u, RESULT_ERROR,
                "Largest upload file requires at least %d data stripes (%d Ombrix servers); only %d servers are "
                "configured/available",
                u->d0, u->d0 + 1, u->n);
  // All servers of the plan are used, with one for parity: 6 servers give 5 data stripes even when
  // d0 was 3. A file then counts as stored once 5 of its 6 stripes are.
  u->d = u->n - 1;
  std::string labels;
  for (int s = 0; s < u->n; s++) {
    u->slot_list[s] = u->node_form ? u->plan_nodes[s] : uint8_t(s);
    char label[128];
    upload_server_label(u->node_form ? nullptr : u->plan, u->slot_list, s, label, sizeof label);
    if (s) labels += ",";
    labels += label;
  }
  if (labels.size() > size_t(kLabelsMax)) labels.resize(kLabelsMax);
  log_info(LOG_GEN, "Ombrix Upload: using Object Transfer v1 on %d servers (%d data + 1 parity; %d healthy) servers=[%s]",
           u->n, u->d, u->healthy_count, labels.c_str());
  return RESULT_SUCCESS;
}

// ------------------------------------------------------------ Identity, fees, lockers

CoreResult resolve_identity(SendUpload* u) {
  int8_t denomination = 0;
  uint32_t serial = 0;
  std::unique_ptr<CoinRecord> coin(new (std::nothrow) CoinRecord());
  std::unique_ptr<EncryptionKeyCoin> key(new (std::nothrow) EncryptionKeyCoin());
  if (!coin || !key) return RESULT_MEMORY_ERROR;
  CoreResult r = upload_identity_coin(&denomination, &serial, coin.get(), key.get());
  if (r != RESULT_SUCCESS) return fail(u, RESULT_NOT_FOUND, "No mailbox identity coin available in Mail wallet");
  if (denomination < kDenominationMin || denomination > kDenominationMax)
    return fail(u, RESULT_INVALID_PARAM, "Invalid denomination %d from identity coin", int(denomination));
  // The send belongs to the identity named in the request. If the wallet now yields another coin,
  // the run stops rather than continue under a different sender.
  if (serial != u->q->identity_serial || denomination != u->q->identity_denomination)
    return fail(u, RESULT_KEY_UNCONFIRMED, "Original parent sender identity is unavailable");
  log_info(LOG_GEN, "Ombrix Upload: identity coin denom=%d sn=%u", int(denomination), serial);
  task_progressf(u->q->task_id, 3, "Identity resolved, acquiring locker codes");
  UploadResult* res = u->res;
  memcpy(res->file_guid, u->q->parent_guid, 16);
  res->sender_denomination = denomination;
  res->sender_serial = serial;
  memcpy(res->sender_ans, coin->an, sizeof res->sender_ans);
  res->has_sender = 1;
  char hex[33];
  hex_encode_upper(res->file_guid, 16, hex);
  log_info(LOG_GEN, "Ombrix Upload: email_id=%s", hex);
  // Days win over weeks when both are given, and the default applies when neither is positive. Two
  // weeks become 2 * 7 * 86400 = 1209600 seconds.
  if (u->q->retention_days > 0)
    u->retention_s = uint64_t(u->q->retention_days) * kSecondsPerDay;
  else if (u->q->retention_weeks > 0)
    u->retention_s = uint64_t(u->q->retention_weeks) * 7 * kSecondsPerDay;
  else
    u->retention_s = UPLOAD_DEFAULT_RETENTION_DAYS * kSecondsPerDay;
  executor_options_init(&res->executor);
  res->executor.mode = EXECUTOR_MODE_PARALLEL;
  res->executor.header_version = 1;
  res->executor.timeout_ms = policy_timeout_ms(POLICY_OP_OMBRIX_UPLOAD);
  res->executor.transport = u->transport;
  // One less than the number of slots, which equals d: with 6 servers it is 5, the number of
  // stripes a file needs. The inner test keeps the subtraction from wrapping below zero.
  res->executor.early_finish_count = uint32_t((u->n > 1 ? u->n : 1) - 1);
  res->executor.early_finish_grace_ms = u->policy.ombrix_upload_early_finish_grace_ms;
  mail_encryption_key_apply(key.get(), &res->executor, nullptr);
  log_debug(LOG_GEN, "Ombrix encryption: using Mail identity key DN%d.%u", int(denomination), serial);
  memset(coin.get(), 0, sizeof *coin);
  memset(key.get(), 0, sizeof *key);
  res->inbox_fee_set = 1;
  return RESULT_SUCCESS;
}

// Sums the estimated stripe size of all files for each slot and turns the sum into that slot's
// storage fee. A slot gets one stripe of each file, so estimates of 1000, 5000 and 20000 bytes
// give 26000 bytes on every slot. The plan, sizes and fees are recorded before any locker is
// funded.
CoreResult plan_fees(SendUpload* u) {
  uint64_t bytes[kSlots] = {};
  for (int i = 0; i < u->file_count; i++) {
    const int64_t s = stripe_size_estimate(u->files[i].size, u->d);
    if (s < 0) {
      log_error(LOG_GEN, "Ombrix Upload: stripe size estimate overflow for file %d (size=%llu, data_stripes=%d)", i,
                (unsigned long long)u->files[i].size, u->d);
      return fail(u, RESULT_ERROR, "Unable to estimate upload stripe size for fee calculation");
    }
    for (int slot = 0; slot < u->n; slot++) {
      // Tested before the addition, since an unsigned sum that wrapped would come out small and
      // give too low a fee.
      if (bytes[slot] > UINT64_MAX - uint64_t(s)) {
        log_error(LOG_GEN, "Ombrix Upload: per-server stripe byte sum overflow server=%d file=%d", slot, i);
        return fail(u, RESULT_ERROR, "Upload size sum overflow for fee calculation");
      }
      bytes[slot] += uint64_t(s);
    }
  }
  for (int slot = 0; slot < u->n; slot++) {
    u->fees[slot] = units_storage_fee(bytes[slot], core_settings_upload_fee_per_mb(), core_settings_upload_welfare());
    char tk[64];
    tk_units_to_text(int64_t(u->fees[slot]), tk, sizeof tk);
    log_info(LOG_GEN, "Ombrix Upload: server[%d] stripe_bytes=%llu fee=%s TK", slot, (unsigned long long)bytes[slot],
             tk);
  }
  // Without a known inbox fee (locker funding off) the send pays nothing.
  u->inbox_fee = u->q->inbox_fee_known ? u->q->inbox_fee_units : 0;
  // The fees were already logged above, so the log shows the computed amounts even when the send
  // pays nothing.
  if (!u->q->inbox_fee_known)
    for (int slot = 0; slot < u->n; slot++) u->fees[slot] = 0;
  u->res->inbox_fee_units = u->inbox_fee;
  uint64_t sizes[UPLOAD_MAX_FILES];
  for (int i = 0; i < u->file_count; i++) sizes[i] = u->files[i].size;
  const uint8_t* guid = u->q->parent_guid;
  // A negative denomination is passed as its two's-complement byte: -2 becomes 254.
  const uint8_t denomination = uint8_t(u->res->sender_denomination);
  if (u->node_form)
    return send_plan_record_nodes(guid, u->plan_nodes, u->n, denomination, u->res->sender_serial, sizes,
                                  u->file_count, u->fees, &u->inbox_fee);
  return send_plan_record_endpoints(guid, u->plan, u->n, denomination, u->res->sender_serial, sizes, u->file_count,
                                    u->fees, &u->inbox_fee);
}

// Funds the upload codes for the slots and, when the reservation has one, an inbox code. On
// failure lockers_taken stays false, so later cleanup will not touch this reservation.
CoreResult take_lockers(SendUpload* u) {
  LockerReservation* reservation = &u->res->reservation;
  CoreResult r = ombrix_pool_fund_parent(u->q->wallet_path, u->res->file_guid, u->n, u->fees, u->inbox_fee,
                                         reservation);
  if (r != RESULT_SUCCESS) {
    // The pool's own message is preferred because it can say why the funding failed; the fixed
    // text is the fallback.
    if (reservation->message[0]) return fail(u, r, "%s", reservation->message);
    return fail(u, r, "Failed to acquire funded locker codes from pool");
  }
  u->lockers_taken = true;
  u->res->reservation_status[0] = reservation->funded_now;
  u->res->reservation_status[1] = reservation->balance_low;
  if (reservation->has_inbox) {
    snprintf(u->res->inbox_locker_code, sizeof u->res->inbox_locker_code, "%s", reservation->inbox_code);
    u->res->has_inbox_locker = 1;
  }
  // Copied because the codes are still needed for the receipt, which is written after
  // fill_manifest has consumed the upload part of the reservation.
  for (int s = 0; s < u->n; s++) {
    snprintf(u->locker_texts[s], sizeof u->locker_texts[s], "%s", reservation->upload_codes[s]);
    u->locker_ptrs[s] = u->locker_texts[s];
  }
  return RESULT_SUCCESS;
}

// ------------------------------------------------------------ Files

void file_request(SendUpload* u, int i, FileUploadRequest* fq) {
  memset(fq, 0, sizeof *fq);
  const SendFile* f = &u->files[i];
  fq->wallet_path = u->q->wallet_path;
  fq->source_data = f->data;
  fq->source_path = f->path;
  fq->file_size = f->size;
  fq->object_guid = u->res->file_guid;
  fq->file_type = f->type;
  fq->storage_class = UPLOAD_STORAGE_CLASS;
  fq->retention_seconds = u->retention_s;
  memcpy(fq->slot_list, u->slot_list, sizeof fq->slot_list);
  fq->server_count = u->n;
  fq->data_stripes = u->d;
  fq->locker_codes = u->locker_ptrs;
  fq->task_id = u->q->task_id;
  fq->file_index = i;
  fq->file_count = u->file_count;
  fq->durable = 1;
  // Null endpoints mark the node form, in which slot_list holds node indexes.
  fq->endpoints = u->node_form ? nullptr : u->plan;
}

// Falls back to a fixed word when no name comes out, so the error text does not end in an empty
// list.
void missing_text(SendUpload* u, const FileUploadStatus* st, char* out, size_t size) {
  upload_missing_commits_text(u->node_form ? nullptr : u->plan, u->slot_list, st, u->n, out, size);
  if (!out[0]) snprintf(out, size, "(unknown)");
}

// Logs the slots that lack the file, builds the error text and releases the lockers. It is also
// reached when the upload call succeeded but too few stripes are stored, so a success code is
// turned into RESULT_ERROR.
CoreResult file_failure(SendUpload* u, int i, CoreResult code, int total) {
  const FileUploadStatus* st = &u->cumulative;
  const int N = i + 1;
  for (int s = 0; s < u->n; s++) {
    if (st->committed[s]) continue;
    char label[128];
    upload_server_label(u->node_form ? nullptr : u->plan, u->slot_list, s, label, sizeof label);
    const char* why = st->keys_unregistered[s] ? " (server keys not registered on the KALDU)" : "";
    log_warn(LOG_GEN, "Ombrix Upload: file %d/%d NOT committed on slot %d (%s) status=%u%s", N, u->file_count, s,
             label, unsigned(st->last_status[s]), why);
  }
  // Zero means the failures share no single status, and the text then leaves the status out.
  const uint8_t shared = upload_common_failure_status(st, u->n);
  char head[UPLOAD_ERROR_SIZE];
  int used = shared
                 ? snprintf(head, sizeof head,
                            "File %d was stored on %d of %d servers; %d needed (status %u). Not stored on: ", N, total,
                            u->n, u->d, unsigned(shared))
                 : snprintf(head, sizeof head, "File %d was stored on %d of %d servers; %d needed. Not stored on: ", N,
                            total, u->n, u->d);
  // snprintf returns the length the full text would have had, so a cut text must be brought back
  // to what is in the buffer before it is used in the subtraction below.
  if (used < 0 || (size_t)used >= sizeof head) used = (int)sizeof head - 1;
  // The list gets what the error text has left, so it ends with a whole name.
  char missing[UPLOAD_ERROR_SIZE];
  // The room includes the terminator. Were error_text 512 bytes and the head 100 characters, the
  // list would get 412 bytes, that is 411 characters, and the whole would fill 511 plus the
  // terminator.
  missing_text(u, st, missing, sizeof u->res->error_text - (size_t)used);
  fail(u, code, "%s%s", head, missing);
  release_lockers(u);
  return code == RESULT_SUCCESS ? RESULT_ERROR : code;
}

// Endpoint plans note in the registry which servers hold the file's stripes. A node-form plan
// needs no such record.
CoreResult record_placement(SendUpload* u, int i) {
  if (u->node_form) return RESULT_SUCCESS;
  if (registry_placement_add_present(u->res->file_guid, u->files[i].type, u->plan, u->cumulative.committed, u->n) !=
      RESULT_SUCCESS)
    return fail(u, RESULT_FILE_ERROR, "Could not record where the stripes of file %d/%d were placed", i + 1,
                u->file_count);
  return RESULT_SUCCESS;
}

// After a file could not be stored on enough servers. A slot whose server
// counts as down moves to a spare server when the registry has one, and the
// next run uses it. When too few servers remain and no spare is left, the run marks
// the send undeliverable with the placement's text, and the queue gives it
// up. Servers that did not answer count only when this run reached others
// (it stored a stripe): a run that reached nobody tells of the sender's own
// network rather than of the servers, and the send waits for the next run.
void judge_placement(SendUpload* u) {
  const uint8_t* guid = u->q->parent_guid;
  SendPlacementStatus status;
  // A status that cannot be read gives no verdict: the send keeps the ordinary failure of the file
  // and can be run again.
  if (send_placement_status_get(guid, u->q->task_id, -1, &status) != RESULT_SUCCESS || !status.undeliverable) return;
  const CoreResult moved = recover_slots(u);
  if (moved != RESULT_SUCCESS) {
    log_warn(LOG_GEN, "Ombrix Upload: the slots of unavailable servers could not be moved (%s)",
             core_result_name(moved));
    return;
  }
  // Read again because the move may have given the send enough servers; the verdict from before
  // the move no longer counts.
  if (send_placement_status_get(guid, u->q->task_id, -1, &status) != RESULT_SUCCESS || !status.undeliverable) return;
  // A spare the slots could not take yet (a stripe there may still finish)
  // is tried again by the next run.
  int candidates = 0, spares = 0;
  if (list_candidates(u, &candidates) != RESULT_SUCCESS ||
      placement_spare_count(guid, u->q->task_id, u->candidates, candidates, &spares) != RESULT_SUCCESS || spares > 0)
    return;
  // This run stored nothing, so the verdict must also hold when just the servers that answered are
  // counted.
  if (u->stored_this_run == 0) {
    SendPlacementStatus answered;
    if (send_placement_status_answered(guid, u->q->task_id, -1, &answered) != RESULT_SUCCESS ||
        !answered.undeliverable)
      return;
  }
  // Replaces the per-file text file_failure wrote, so the caller sees why the whole send is given
  // up.
  u->res->undeliverable = 1;
  fail(u, RESULT_ERROR, "%s", status.message);
}

// Up to three attempts at one file, then its durable outcome.
CoreResult upload_one_file(SendUpload* u, int i, int base) {
  const int N = i + 1, files = u->file_count;
  const uint8_t type = u->files[i].type;
  task_progressf(u->q->task_id, base / files + 5, "Uploading file %d/%d with Object Transfer v1", N, files);
  uint8_t pending[kSlots] = {};
  // A slot that missed an earlier file cannot be in the tell, so it gets no further stripes. With
  // 6 slots, once file 1 misses slot 2, file 2 is sent to the other five.
  for (int s = 0; s < u->n; s++) pending[s] = u->common[s];
  memset(&u->cumulative, 0, sizeof u->cumulative);
  SendPlacementStatus placement;
  CoreResult r = send_placement_status_get(u->res->file_guid, u->q->task_id, type, &placement);
  if (r != RESULT_SUCCESS) {
    release_lockers(u);
    return r;
  }
  // Stripes stored by earlier runs. Subtracting them makes a rerun report just what it added: 3
  // before and 5 now count as 2.
  const int baseline = placement.servers_completed;
  FileUploadRequest fq, next;
  int total = 0;
  CoreResult code = RESULT_ERROR;
  for (int attempt = 1; attempt <= int(UPLOAD_ATTEMPTS) && upload_count_set(pending, u->n) > 0; attempt++) {
    file_request(u, i, &fq);
    fq.pending_mask = pending;
    fq.previous_status = attempt > 1 ? &u->cumulative : nullptr;
    // Flags of a first plan are not passed on: they were computed before servers were dropped from
    // it.
    if (u->from_parent) fq.skip_flags = u->flags;
    // The prepared file passes to the request, and the slot is cleared so that the caller does not
    // free it as well. A retry does not get it again.
    if (attempt == 1 && u->lookahead && *u->lookahead) {
      fq.prepared = *u->lookahead;
      *u->lookahead = nullptr;
    }
    // Describes the following file, so that it can be prepared while this one is on its way; the
    // result goes into the lookahead slot, where the next call picks it up. next must live until
    // object_upload_file returns.
    if (i + 1 < files) {
      file_request(u, i + 1, &next);
      fq.next_request = &next;
      fq.lookahead_slot = u->lookahead;
    }
    SendPlacementStatus before;
    // An unreadable status counts as 0 here, which affects the per-attempt figure in the log and
    // not the outcome.
    const int before_count =
        send_placement_status_get(u->res->file_guid, u->q->task_id, type, &before) == RESULT_SUCCESS
            ? before.servers_completed
            : 0;
    code = object_upload_file(&fq, &u->attempt);
    upload_status_merge(&u->cumulative, &u->attempt, pending, u->n);
    int this_attempt = upload_count_committed(u->attempt.committed, u->n);
    // Must be counted before file_resume_status, which puts the durable inventory in place of what
    // this run observed.
    int local_total = upload_count_committed(u->cumulative.committed, u->n);
    r = file_resume_status(&fq, &u->cumulative);
    if (r != RESULT_SUCCESS) {
      fail(u, r, "Could not read the durable storage inventory for file %d", N);
      release_lockers(u);
      return r;
    }
    SendPlacementStatus now;
    if (send_placement_status_get(u->res->file_guid, u->q->task_id, type, &now) == RESULT_SUCCESS)
      send_progress_json(u->q->task_id, &now);
    const int durable = u->cumulative.committed_count;
    // Only commits this attempt saw that the store does not hold are a
    // contradiction; a stripe the store holds beyond them (one that finished
    // after the attempt stopped watching) is taken, and the attempts go on.
    if (code != RESULT_SUCCESS && local_total > durable && durable < u->d) {
      send_progress_report(u->q->task_id, &now, durable - baseline);
      fail(u, code, "File %d is stored on %d of %d servers; could not resume its remaining stripes", N, durable,
           u->n);
      release_lockers(u);
      return code;
    }
    total = durable;
    // Held at zero, so that a drop in the durable count does not show as a negative number of
    // commits.
    this_attempt = durable - before_count > 0 ? durable - before_count : 0;
    log_info(LOG_GEN,
             "Ombrix Upload: file %d/%d type=0x%02X attempt %d/%d committed %d/%d this attempt, %d/%d total (need %d)",
             N, files, unsigned(type), attempt, int(UPLOAD_ATTEMPTS), this_attempt, u->n, total, u->n, u->d);
    // Enough stripes make the file a success whatever the call returned: with 6 servers and d = 5,
    // one failed server is covered by parity.
    if (total >= u->d) {
      code = RESULT_SUCCESS;
      break;
    }
    // Codes above RESULT_ERROR end the file at once, while RESULT_ERROR and those below it may be
    // tried again until the attempts are used up.
    if (code > RESULT_ERROR || attempt == int(UPLOAD_ATTEMPTS)) break;
    uint8_t candidates[kSlots] = {};
    // A retry leaves out servers without registered keys, slots that missed an earlier file, and
    // slots flagged as bad in a recorded plan that hold no stripe yet.
    for (int s = 0; s < u->n; s++) {
      candidates[s] = u->common[s] && !u->cumulative.keys_unregistered[s];
      if (u->from_parent && u->flags[s] && !u->cumulative.committed[s]) candidates[s] = 0;
    }
    const int retried = upload_retry_mask(pending, candidates, u->cumulative.committed, u->n);
    if (retried == 0) break;
    log_warn(LOG_GEN,
             "Ombrix Upload: retrying file %d/%d type=0x%02X on %d failed object-transfer server slot(s) after %d/%d "
             "commits",
             N, files, unsigned(type), retried, total, u->n);
    task_progressf(u->q->task_id, base / files + 5, "Retrying file %d/%d on %d failed server(s)", N, files, retried);
  }
  // The durable outcome of the file.
  r = send_placement_status_get(u->res->file_guid, u->q->task_id, type, &placement);
  if (r != RESULT_SUCCESS) {
    release_lockers(u);
    return r;
  }
  memcpy(u->cumulative.committed, placement.completed, kSlots);
  u->cumulative.committed_count = total = placement.servers_completed;
  if (total > baseline) u->stored_this_run += total - baseline;
  u->cumulative.missed_count = u->n - total;
  send_progress_report(u->q->task_id, &placement, total - baseline);
  r = record_placement(u, i);
  if (r != RESULT_SUCCESS) return r;
  // Stored before the success test below, so the copy matches the durable reading made above.
  if (i < int(UPLOAD_KEPT_FILE_STATUSES)) u->kept[i] = u->cumulative;
  u->crcs[i] = u->cumulative.file_crc32;
  memcpy(u->digests[i], u->cumulative.file_digest, sizeof u->digests[i]);
  // Narrows the common set to slots that hold this file as well. build_tell_list draws on what is
  // left after the last file.
  for (int s = 0; s < u->n; s++) u->common[s] = u->common[s] && u->cumulative.committed[s];
  u->res->stripes_committed += total;
  u->res->stripes_missed += u->n - total;
  if (total < u->n) {
    char missing[1024];
    missing_text(u, &u->cumulative, missing, sizeof missing);
    log_warn(LOG_GEN, "Ombrix Upload: file %d/%d type=0x%02X missing commits from: %s", N, files, unsigned(type),
             missing);
  }
  task_progressf(u->q->task_id, (base + kPerFileSpan) / files + 5, "File %d/%d committed on %d/%d servers", N, files,
                 total, u->n);
  if (code != RESULT_SUCCESS || total < u->d) {
    // file_failure comes first because it writes the per-file text and releases the lockers;
    // judge_placement may then replace that text with its verdict on the whole send.
    code = file_failure(u, i, code, total);
    judge_placement(u);
    return code;
  }
  return RESULT_SUCCESS;
}

// Handles the files strictly in order, because each one narrows the common set the next is sent
// to. The first file that fails ends the send, and the stripes stored by then remain for a rerun
// to count.
CoreResult upload_files(SendUpload* u) {
  for (int s = 0; s < u->n; s++) u->common[s] = 1;
  int base = 0;
  uint64_t running = 0;
  for (int i = 0; i < u->file_count; i++) {
    CoreResult r = upload_one_file(u, i, base);
    if (r != RESULT_SUCCESS) return r;
    base += kPerFileSpan;
    // Tested before adding, so the total cannot wrap.
    if (running > UINT64_MAX - u->files[i].size) {
      release_lockers(u);
      return fail(u, RESULT_INVALID_PARAM, "Upload file-size total overflow");
    }
    running += u->files[i].size;
  }
  u->res->total_bytes = running;
  return RESULT_SUCCESS;
}

// ------------------------------------------------------------ Tell list, manifest, receipt

CoreResult tell_item(SendUpload* u, int s, UploadTellServer* item) {
  // The last slot carries parity: with 6 slots and d = 5 that is slot 5.
  const uint8_t parity = s >= u->d ? 1 : 0;
  TellServerEntryDecoded placement;
  memset(&placement, 0, sizeof placement);
  uint8_t quad[4];
  const uint8_t* address = nullptr;
  uint16_t port = 0;
  if (!u->node_form) {
    if (!upload_endpoint_ipv4(&u->plan[s], quad)) return RESULT_INVALID_PARAM;
    EndpointKeyRef ref;
    if (endpoint_key_ref(&u->plan[s], uint8_t(s), parity, &ref) != RESULT_SUCCESS) return RESULT_ERROR;
    memcpy(item->bytes, ref.bytes, 10);
    address = quad;
    port = u->plan[s].port;
  } else {
    NodeEndpoint node;
    if (transport_node_get_endpoint(u->plan_nodes[s], &node) != RESULT_SUCCESS || !node.valid) {
      log_warn(LOG_GEN, "Ombrix Upload: transport_get_server(%d) failed", int(u->plan_nodes[s]));
      return RESULT_NOT_FOUND;
    }
    // The remaining identity bytes, 3 to 9, stay zero from the memset in build_tell_list.
    item->bytes[0] = uint8_t(s);
    item->bytes[1] = parity;
    item->bytes[2] = u->plan_nodes[s];
    ServerEndpoint as_endpoint;
    // If the node's host gives no IPv4 address, address stays null and the entry is encoded
    // without one.
    if (endpoint_init_node(&as_endpoint, u->plan_nodes[s], node.host, node.port) == RESULT_SUCCESS &&
        upload_endpoint_ipv4(&as_endpoint, quad))
      address = quad;
    port = node.port;
  }
  // Decoded from the item's own first ten bytes, so both halves of the item describe the same
  // stripe in either plan form.
  placement.stripe_index = item->bytes[0];
  placement.stripe_type = item->bytes[1] ? TELL_STRIPE_PARITY : TELL_STRIPE_DATA;
  placement.server = item->bytes[2];
  placement.kind = item->bytes[3];
  memcpy(placement.identity, item->bytes + 4, 4);
  placement.byte8 = item->bytes[8];
  placement.key_id_low = item->bytes[9];
  if (tell_server_entry_encode(&placement, address, port, item->bytes + 10) != RESULT_SUCCESS) {
    if (u->node_form) {
      log_warn(LOG_GEN, "Ombrix Upload: failed to encode server entry for %d", int(u->plan_nodes[s]));
      return RESULT_NOT_FOUND;
    }
    return RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

// Collects the slots that stored all files, in slot order, with the locker code of each at the
// same index. Fewer than d entries cannot rebuild the files, so the send fails then even if each
// file passed its own check.
CoreResult build_tell_list(SendUpload* u) {
  UploadResult* res = u->res;
  for (int s = 0; s < u->n; s++) {
    if (!u->common[s]) continue;
    UploadTellServer* item = &res->tell_servers[res->tell_server_count];
    memset(item, 0, sizeof *item);
    CoreResult r = tell_item(u, s, item);
    if (r == RESULT_NOT_FOUND) continue;  // node form: the slot is skipped
    if (r != RESULT_SUCCESS) {
      release_lockers(u);
      return r;
    }
    memcpy(res->locker_codes[res->tell_server_count], u->locker_texts[s], 16);
    // Advanced after the item is complete, so the place of a skipped slot is cleared and used
    // again by the next one.
    res->tell_server_count++;
  }
  if (res->tell_server_count < u->d) {
    fail(u, RESULT_ERROR, "Insufficient common-server set: %d servers succeeded on all files, need %d for recovery",
         res->tell_server_count, u->d);
    log_error(LOG_GEN, "Ombrix Upload: %s", res->error_text);
    release_lockers(u);
    return RESULT_ERROR;
  }
  log_info(LOG_GEN, "Ombrix Upload: common committed server set is %d/%d (need %d for recovery)",
           res->tell_server_count, u->n, u->d);
  return RESULT_SUCCESS;
}

// The revised manifest: a receiver checks each rebuilt file against its
// SHA-256 before it keeps anything, so no one server can change the message
// (a CRC-32 can be kept by a forger). Without every file's digest (a staging
// record that no longer verifies) the send keeps the short manifest.
bool fill_revised_manifest(SendUpload* u) {
  // All digests are checked before anything is written, so one missing digest decides for the
  // short form for the whole send.
  for (int i = 0; i < u->file_count; i++)
    if (bytes_all_zero(u->digests[i], sizeof u->digests[i])) {
      log_warn(LOG_GEN, "Ombrix Upload: file %d/%d has no staged SHA-256; sending the short manifest", i + 1,
               u->file_count);
      return false;
    }
  UploadResult* res = u->res;
  for (int i = 0; i < u->file_count; i++) {
    ObjectManifestEntry entry{};
    entry.file_type = u->files[i].type;
    // The flags byte holds the same role value that the short manifest keeps in its second byte.
    entry.flags = upload_manifest_role(u->files[i].type);
    entry.storage_protocol = OBJECT_STORAGE_PROTOCOL;
    entry.hash_algorithm = OBJECT_HASH_SHA256;
    memcpy(entry.object_id, res->file_guid, 16);
    entry.generation = 1;  // every file is created once under the send GUID
    entry.size_bytes = u->files[i].size;
    memcpy(entry.object_hash, u->digests[i], 32);
    if (object_manifest_entry_encode(&entry, res->manifest + i * OBJECT_MANIFEST_ENTRY_SIZE) != RESULT_SUCCESS)
      return false;
  }
  res->manifest_entry_size = OBJECT_MANIFEST_ENTRY_SIZE;
  res->manifest_length = uint16_t(OBJECT_MANIFEST_ENTRY_SIZE * u->file_count);
  return true;
}

// Tries the manifest with digests first and falls back to the short one with CRC-32 values. It
// then consumes the upload codes, so it must run after the tell list is known to be sufficient.
void fill_manifest(SendUpload* u) {
  UploadResult* res = u->res;
  res->manifest_version = UPLOAD_MANIFEST_VERSION;
  res->manifest_flags = UPLOAD_MANIFEST_FLAGS;
  if (!fill_revised_manifest(u)) {
    // The long form may have written some entries before it gave up; clearing them keeps their
    // bytes out of the short manifest.
    memset(res->manifest, 0, sizeof res->manifest);
    res->manifest_entry_size = UPLOAD_MANIFEST_ENTRY_SIZE;
    res->manifest_length = uint16_t(UPLOAD_MANIFEST_ENTRY_SIZE * u->file_count);
    for (int i = 0; i < u->file_count; i++)
      manifest_entry_encode(res->manifest + i * UPLOAD_MANIFEST_ENTRY_SIZE, u->files[i].type, u->files[i].size,
                            u->crcs[i]);
  }
  res->body_size = int32_t(u->files[1].size);
  res->file_count = u->file_count;
  // From here on the upload codes count as spent, and clearing the flag turns a later
  // release_lockers into a no-op.
  locker_reservation_consume_uploads(&res->reservation);
  u->lockers_taken = false;
  task_progressf(u->q->task_id, 90, "Upload complete: %d/%d servers ready for Tell", res->tell_server_count, u->n);
  log_info(LOG_GEN, "Ombrix Upload: upload done — %d server locations ready, %llu total bytes across %d files.",
           res->tell_server_count, (unsigned long long)res->total_bytes, u->file_count);
}

// Lists the slots that had an upload operation for file i, up to RECEIPT_MAX_STRIPES, and appends
// them to f, whose stripe count must start at zero.
void receipt_stripes(SendUpload* u, int i, SendReceiptFile* f) {
  const FileUploadStatus* st = &u->kept[i];
  for (int s = 0; s < u->n && f->stripe_count < int(RECEIPT_MAX_STRIPES); s++) {
    if (!st->has_operation[s]) continue;
    SendReceiptStripe* stripe = &f->stripes[f->stripe_count++];
    stripe->stripe_index = s;
    // Servers that are not numbered nodes are written as 255.
    stripe->server_id = u->node_form ? u->plan_nodes[s] : endpoint_node_index(&u->plan[s]) >= 0
                                                               ? endpoint_node_index(&u->plan[s])
                                                               : 255;
    stripe->parity = s >= u->d ? 1 : 0;
    stripe->stripe_size = st->staged_bytes[s];
    memcpy(stripe->operation_id, st->operation_id[s], 16);
    snprintf(stripe->task_id, sizeof stripe->task_id, "%s", st->operation_task[s]);
    snprintf(stripe->locker_code, sizeof stripe->locker_code, "%s", u->locker_texts[s]);
    // The receipt field is signed, so a larger expiry is held at INT64_MAX instead of turning
    // negative.
    stripe->expires_at = st->expires_at[s] > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(st->expires_at[s]);
    // The first file's stripes show whether the slot made it into the common set, the other files'
    // whether that file was stored. If slot 3 stored file 0 but missed file 2, its stripe under
    // file 0 is marked as excluded from the set.
    const bool ok = i == 0 ? u->common[s] != 0 : st->committed[s] != 0;
    stripe->ok = ok;
    if (!ok)
      snprintf(stripe->error, sizeof stripe->error, "%s", i == 0 && st->committed[s] ? kExcluded : kNotCompleted);
  }
}

// Updates the receipt already saved for this GUID, or starts a new one, and writes the upload's
// outcome into it. Without a Mail wallet there is no place for it, and the send still counts as
// done.
CoreResult save_receipt(SendUpload* u) {
  char mail_wallet[RECEIPT_PATH_SIZE];
  if (mail_wallet_path_get(mail_wallet, sizeof mail_wallet) != 0) {
    log_warn(LOG_GEN, "Ombrix Upload: no Mail wallet configured, skipping receipt");
    return RESULT_SUCCESS;
  }
  SendReceipt* rc = &u->receipt;
  if (ombrix_receipt_load(mail_wallet, u->res->file_guid, rc) != RESULT_SUCCESS)
    send_receipt_init(rc, mail_wallet, u->res->file_guid, u->q->task_id);
  snprintf(rc->parent_task_id, sizeof rc->parent_task_id, "%s", u->q->task_id);
  send_receipt_fill_upload(rc, u->res, true);
  // Restarted from zero, so a rerun rewrites the file entries of a loaded receipt instead of
  // appending to them.
  rc->file_count = 0;
  for (int i = 0; i < u->file_count && i < int(UPLOAD_KEPT_FILE_STATUSES); i++) {
    SendReceiptFile* f = &rc->files[rc->file_count++];
    memset(f, 0, sizeof *f);
    const uint8_t type = u->files[i].type;
    const char* role = type == SEND_FILE_TYPE_META ? "meta" : type == SEND_FILE_TYPE_BODY ? "body" : "attachment";
    snprintf(f->role, sizeof f->role, "%s", role);
    f->file_type = type;
    snprintf(f->source, sizeof f->source, "%s", u->files[i].path ? u->files[i].path : role);
    f->size_bytes = u->files[i].size;
    f->stripes_uploaded = u->kept[i].committed_count;
    f->stripes_failed = u->n - u->kept[i].committed_count;
    snprintf(f->status, sizeof f->status, "%s", f->stripes_uploaded >= u->d ? "success" : "failed");
    receipt_stripes(u, i, f);
  }
  CoreResult r = ombrix_receipt_save(rc);
  char hex[33];
  hex_encode_lower(u->res->file_guid, 16, hex);
  // The stripes are stored and the upload codes consumed by now, so what can still be given back
  // is the inbox code. The send is reported as failed although the servers have it.
  if (r != RESULT_SUCCESS) {
    log_error(LOG_GEN, "Ombrix Upload: durable success receipt save failed (%s)", hex);
    fail(u, r, "Upload reached the servers, but its success receipt could not be persisted");
    locker_reservation_release_inbox(&u->res->reservation);
    pool_replenish_start_background(u->q->wallet_path);
    return r;
  }
  log_info(LOG_GEN, "Ombrix Upload: receipt saved (%s)", hex);
  return RESULT_SUCCESS;
}

// The send is stored and its tell list fixed: a paused upload (its server
// left out) is no longer needed, so none stays paused under a running task.
// One paused only between two tries of its worker (a server that restarts)
// is the redundant stripe the send leaves to finish: its worker still tries
// it and closes it only when it ends unstored. Uploads still going or not yet
// started are left to end on their own: their outcome (a server without
// registered keys) may still move a slot.
void close_unneeded_uploads(const SendUpload* u) {
  ObjectTransfer* list = nullptr;
  size_t count = 0;
  if (transfer_list_by_parent(u->q->task_id, &list, &count) != RESULT_SUCCESS) return;
  for (size_t i = 0; i < count; i++) {
    if (list[i].direction != TRANSFER_DIRECTION_UPLOAD || list[i].state != TRANSFER_STATE_PAUSED) continue;
    const CoreResult rc = transfer_close_unneeded(list[i].operation_id);
    // RESULT_BUSY is expected for an upload whose worker still tries it, so it is not logged. No
    // failure here changes the outcome of the send.
    if (rc != RESULT_SUCCESS && rc != RESULT_BUSY)
      log_warn(LOG_GEN, "Ombrix Upload: an upload the send no longer needs could not be closed (%s)",
               core_result_name(rc));
  }
  transfer_store_free_list(list);
}

// A step runs only if those before it succeeded, and the first error becomes the result. The
// receipt comes after fill_manifest because it copies the manifest, and unneeded uploads are
// closed last, when nothing can fail the send any more.
CoreResult run(SendUpload* u) {
  CoreResult r = collect_files(u);
  if (r == RESULT_SUCCESS) {
    choose_preferred(u);
    r = choose_plan(u);
  }
  if (r == RESULT_SUCCESS) r = check_plan(u);
  if (r == RESULT_SUCCESS) r = resolve_identity(u);
  if (r == RESULT_SUCCESS) r = plan_fees(u);
  if (r == RESULT_SUCCESS) r = take_lockers(u);
  if (r == RESULT_SUCCESS) r = upload_files(u);
  if (r == RESULT_SUCCESS) r = build_tell_list(u);
  if (r == RESULT_SUCCESS) fill_manifest(u);
  if (r == RESULT_SUCCESS) r = save_receipt(u);
  if (r == RESULT_SUCCESS) close_unneeded_uploads(u);
  return r;
}

}  // namespace

// Checks the request, clears the result and runs the upload on a fresh record. A null argument is
// rejected before the result is touched; later errors leave a text in it or partly filled fields.
// When lookahead is given, a prepared file may remain in it on return, and the caller must free
// it.
CoreResult upload_send_files(const SendUploadRequest* request, const TransportOps* transport, UploadResult* result,
                             PreparedFile** lookahead) {
  if (!request || !result || !transport || !request->parent_guid || !request->task_id) return RESULT_INVALID_PARAM;
  memset(result, 0, sizeof *result);
  if (!request->email_data || !request->email_length) {
    snprintf(result->error_text, sizeof result->error_text, "Missing required fields: email_file or email_data");
    return RESULT_INVALID_PARAM;
  }
  if (!request->wallet_path || !request->wallet_path[0]) {
    snprintf(result->error_text, sizeof result->error_text, "Missing required field: wallet_path");
    return RESULT_INVALID_PARAM;
  }
  // The parentheses zero the whole record. choose_plan relies on this, as it sets from_parent and
  // node_form but does not clear them, and so do the running counters.
  std::unique_ptr<SendUpload> u(new (std::nothrow) SendUpload());
  if (!u) return RESULT_MEMORY_ERROR;
  u->q = request;
  u->transport = transport;
  u->res = result;
  u->lookahead = lookahead;
  return run(u.get());
}

// For callers that send a single message: it supplies the lookahead slot and frees what is left in
// it, after success and failure alike.
CoreResult upload_send_run(const SendUploadRequest* request, const TransportOps* transport, UploadResult* result) {
  PreparedFile* lookahead = nullptr;
  CoreResult r = upload_send_files(request, transport, result, &lookahead);
  prepared_file_free(lookahead);
  return r;
}

// ---------------------------------------------------------------------------

CoreResult kwix_document_split(const uint8_t* data, size_t length, const uint8_t** meta, size_t* meta_length,
                               const uint8_t** body, size_t* body_length) {
  if (!data || length <= 4 || !meta || !meta_length || !body || !body_length) return RESULT_INVALID_PARAM;
  const size_t pairs = size_t(data[0]) | size_t(data[1]) << 8;
  size_t at = 2;
  for (size_t i = 0; i < pairs; i++) {
    // Each check keeps at within length, so the subtraction cannot wrap and no byte past the end
    // is read.
    if (length - at < 2) return RESULT_INVALID_PARAM;
    const size_t value = data[at + 1];
    at += 2;
    if (length - at < value) return RESULT_INVALID_PARAM;
    at += value;
  }
  if (at >= length || data[at] != kFieldSeparator) return RESULT_INVALID_PARAM;
  char* text = nullptr;
  size_t text_length = 0;
  char message[256];
  // The decoded text is thrown away; the call serves to refuse a document whose body could not be
  // read as text.
  const int readable = kwix_document_body_text(data, length, &text, &text_length, message, sizeof message);
  free(text);
  if (readable != KWIX_BODY_TEXT_READABLE) return RESULT_INVALID_PARAM;
  *meta = data;
  *meta_length = at;
  *body = data + at;
  *body_length = length - at;
  return RESULT_SUCCESS;
}

// Bytes 2 and 3 stay zero, the size follows in bytes 4 to 11 and the CRC-32 in bytes 12 to 15,
// both big-endian. A size of 1000 (0x3E8) puts 03 and E8 into bytes 10 and 11.
void manifest_entry_encode(uint8_t out[UPLOAD_MANIFEST_ENTRY_SIZE], uint8_t file_type, uint64_t size,
                           uint32_t crc32) {
  memset(out, 0, UPLOAD_MANIFEST_ENTRY_SIZE);
  out[0] = file_type;
  out[1] = upload_manifest_role(file_type);
  for (int i = 0; i < 8; i++) out[4 + i] = uint8_t(size >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[12 + i] = uint8_t(crc32 >> (24 - 8 * i));
}

// Types below the first attachment type that are neither meta nor body get 0; all from there on
// count as attachments.
uint8_t upload_manifest_role(uint8_t file_type) {
  return file_type == SEND_FILE_TYPE_META              ? 4
         : file_type == SEND_FILE_TYPE_BODY            ? 1
         : file_type < SEND_FILE_TYPE_FIRST_ATTACHMENT ? 0
                                                       : 2;
}

// Does nothing without a task id, and a message is cut to 255 characters.
void task_progressf(const char* task_id, int percent, const char* format, ...) {
  if (!task_id || !task_id[0]) return;
  char message[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  task_progress(task_id, percent, message);
}

// Copies the upload's outcome into the receipt's fields without saving it; the caller does that.
// The finish time is the time of this call.
void send_receipt_fill_upload(SendReceipt* receipt, const UploadResult* result, bool success) {
  if (!receipt || !result) return;
  receipt->sender_serial = result->sender_serial;
  receipt->sender_denomination = result->sender_denomination;
  receipt->servers_ok = result->tell_server_count;
  receipt->servers_fail = result->stripes_missed;
  receipt->servers_total = receipt->servers_ok + receipt->servers_fail;
  receipt->upload_finished_at = int64_t(time(nullptr));
  snprintf(receipt->upload_status, sizeof receipt->upload_status, "%s",
           success ? RECEIPT_UPLOAD_SUCCESS : RECEIPT_UPLOAD_FAILED);
  receipt->total_group_size = result->total_bytes;
  receipt->manifest_version = result->manifest_version;
  receipt->manifest_file_count = uint32_t(result->file_count);
  receipt->manifest_entry_size = result->manifest_entry_size;
  receipt->manifest_length = result->manifest_length;
  receipt->manifest_flags = result->manifest_flags;
  const uint16_t length = result->manifest_length;
  // An empty manifest or one longer than the receipt allows is not copied, while its length is
  // still recorded above. The entry size decides which of the two manifest fields receives the
  // bytes.
  if (length >= 1 && length <= RECEIPT_MANIFEST_MAX_LENGTH) {
    if (result->manifest_entry_size == RECEIPT_MANIFEST_LONG_ENTRY) {
      memcpy(receipt->manifest_long, result->manifest, length < sizeof result->manifest ? length : sizeof result->manifest);
    } else {
      const size_t room = sizeof receipt->manifest_short;
      memcpy(receipt->manifest_short, result->manifest, length < room ? length : room);
    }
  }
  receipt->required_inbox_fee_units = result->inbox_fee_units;
  receipt->inbox_fee_acquired = result->has_inbox_locker;
  receipt->inbox_fee_known = result->inbox_fee_set;
  if (result->has_inbox_locker) {
    // The reservation's code is preferred; the result's own copy serves when that one is empty,
    // limited to 15 characters.
    if (result->reservation.inbox_code[0])
      snprintf(receipt->inbox_fee_locker, sizeof receipt->inbox_fee_locker, "%s", result->reservation.inbox_code);
    else
      snprintf(receipt->inbox_fee_locker, sizeof receipt->inbox_fee_locker, "%.15s", result->inbox_locker_code);
  }
}
