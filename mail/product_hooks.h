// The mail layer's start-up wiring: what lower modules call upward, installed
// once by the program's start-up (and by tests that run the product path).
//
//   transfer   the storage locker of an upload is consumed in, or released
//              back to, the locker pool (locker_pool_consume / _release);
//   receive    revised-manifest objects are rebuilt from their stripes by
//              the transfer manager (object_receive_by_manifest);
//   parents    the transfer manager asks for the send state of an upload's
//              parent job and lists the open parent jobs when it prunes
//              (parent_task_send_state / parent_task_ids_open);
//   send log   the transfer manager's send-log lines go to send.log
//              (send_log_writev);
//   identity   the mailbox identity takes its names and stored address from
//              the identity's contact row (mail_identity_contact).
//
// Threads: call before the transfer manager and the beacon start; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "mail/receive_message.h"

struct MailIdentityContact;

void mail_install_product_hooks();

// The identity's contact row (what mail_install_product_hooks installs as
// the mail identity's contact lookup): RESULT_SUCCESS with `out` filled when
// the mail database is open and holds a contact of the serial number;
// RESULT_NOT_FOUND without one or with the database closed; contact_get's
// other failures.
CoreResult mail_identity_contact(uint32_t serial_number, MailIdentityContact* out);

// The receive side's object path (what mail_install_product_hooks installs
// as the object fetcher): the tell's server entries and the receive deadline
// of the calling thread go to object_receive_by_manifest; `fetched` and
// `rebuilt` grow by its stripe counts. Its result is answered, with its text.
CoreResult mail_object_fetch(const TellRecord* tell, const ObjectManifestEntry* entry, const char* mail_wallet_path,
                             const char* out_path, bool scratch, int* fetched, int* rebuilt, char* message,
                             size_t message_size);
