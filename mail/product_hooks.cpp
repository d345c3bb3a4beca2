/*
 * Connects lower modules to the mail layer through function pointers, so that those modules need
 * not call it by name. After mail_install_product_hooks has run, an identity lookup is answered
 * from a contact row, and an object download has its tell's server list reshaped for the transfer
 * side before the stripes are fetched. The download also carries the receive deadline along as a
 * callback.
 */
#include "mail/product_hooks.h"

#include <cstring>
#include <memory>

#include "core/platform.h"
#include "directory/mail_identity.h"
#include "mail/contacts.h"
#include "mail/locker_pool.h"
#include "mail/mail_db.h"
#include "mail/parent_jobs.h"
#include "mail/receive_deadline.h"
#include "mail/send_log.h"
#include "transfer/object_dispatch.h"
#include "transfer/object_receive.h"
#include "transfer/transfer_manager.h"

namespace {

// Turns the "no deadline" marker into INT64_MAX, so a caller that compares remaining time sees no
// limit instead of the marker's own value.
int64_t deadline_left_ms(void*) {
  const uint32_t left = receive_deadline_remaining_ms();
  return left == RECEIVE_DEADLINE_NONE ? INT64_MAX : (int64_t)left;
}

}  // namespace

CoreResult mail_identity_contact(uint32_t serial_number, MailIdentityContact* out) {
  if (out == nullptr || !ombrix_db_is_open()) return RESULT_NOT_FOUND;
  ContactRecord contact;
  memset(&contact, 0, sizeof contact);
  const CoreResult rc = contact_get(serial_number, &contact);
  if (rc != RESULT_SUCCESS) return rc;
  // The output is cleared only after the lookup has succeeded, so a failure leaves the caller's
  // struct untouched.
  memset(out, 0, sizeof *out);
  str_copy_trunc(out->address, contact.auto_address, sizeof out->address);
  str_copy_trunc(out->first_name, contact.first_name, sizeof out->first_name);
  str_copy_trunc(out->last_name, contact.last_name, sizeof out->last_name);
  str_copy_trunc(out->description, contact.description, sizeof out->description);
  str_copy_trunc(out->class_name, contact.class_name, sizeof out->class_name);
  out->primary_beacon = contact.beacon;
  out->secondary_beacon = contact.secondary_beacon;
  return RESULT_SUCCESS;
}

CoreResult mail_object_fetch(const TellRecord* tell, const ObjectManifestEntry* entry, const char* mail_wallet_path,
                             const char* out_path, bool scratch, int* fetched, int* rebuilt, char* message,
                             size_t message_size) {
  if (tell == nullptr || entry == nullptr || out_path == nullptr) return RESULT_INVALID_PARAM;
  auto view = std::make_unique<ObjectReceiveTell>();
  // Zeroing matters beyond the server list: without a deadline the callback below is never set and
  // must read as null.
  memset(view.get(), 0, sizeof *view);
  // Entries beyond the receiver's fixed array are dropped, and a negative count becomes 0, so the
  // loop stays inside view->servers.
  const int count = tell->server_count < OBJECT_RECEIVE_MAX_SERVERS ? tell->server_count : OBJECT_RECEIVE_MAX_SERVERS;
  view->server_count = count < 0 ? 0 : count;
  view->scratch_destination = scratch ? 1 : 0;
  for (int i = 0; i < view->server_count; i++) {
    const TellServerEntryDecoded& in = tell->servers[i];
    ObjectReceiveServer& out = view->servers[i];
    out.stripe_index = in.stripe_index;
    out.stripe_type = in.stripe_type;
    out.server_byte = in.server;
    out.kind = in.kind;
    // Copies the smaller of the two sizes; if the target is larger, its tail stays zero from the
    // memset.
    memcpy(out.raw, in.raw, sizeof out.raw < sizeof in.raw ? sizeof out.raw : sizeof in.raw);
  }
  // A callback is passed instead of a number, so the time left is worked out afresh whenever it is
  // asked for.
  if (receive_deadline_remaining_ms() != RECEIVE_DEADLINE_NONE) view->deadline_remaining_ms = deadline_left_ms;
  ObjectReceiveSummary summary;
  const CoreResult rc =
      object_receive_by_manifest(view.get(), entry, mail_wallet_path, out_path, &summary, message, message_size);
  // The counts are added, not assigned, and also after a failure, so a caller can total several
  // objects but must start from its own initial value.
  if (fetched != nullptr) *fetched += (int)summary.stripes_downloaded;
  if (rebuilt != nullptr) *rebuilt += (int)summary.stripes_rebuilt;
  // Staged stripes are kept after a failure so the next attempt joins them.
  if (rc == RESULT_SUCCESS) receive_staging_cleanup(&summary);
  return rc;
}

void mail_install_product_hooks() {
  // The table is static so that its address stays valid after this function returns.
  static const TransferLockerPoolHooks pool = {locker_pool_consume, locker_pool_release};
  transfer_set_locker_pool_hooks(&pool);
  receive_set_object_fetcher(mail_object_fetch);
  static_assert((int)PARENT_TASK_ID_SIZE == (int)TRANSFER_TASK_ID_SIZE, "task id buffers of both sides match");
  transfer_manager_set_parent_hook(parent_task_send_state);
  transfer_manager_set_parent_list_hook(parent_task_ids_open);
  transfer_set_send_log_hook(send_log_writev);
  mail_identity_set_contact_lookup(mail_identity_contact);
}
