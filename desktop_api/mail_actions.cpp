/*
 * Carries out a desktop client's actions on one stored mail message, found by its 16-byte GUID,
 * and answers with a code and a short text. Each of the three entry points must pass
 * desktop_request_admit before it touches the store. The first one picks the work by the action's
 * kind; the other two deal with Trash and fall back to the tell functions when no message has the
 * GUID. Store failures are turned into codes and messages in the result, while confirmations go
 * into the caller's text buffer.
 */
#include "desktop_api/mail_actions.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "desktop_api/desktop_request_rules.h"
#include "desktop_api/draft_requests.h"
#include "desktop_api/facade_values.h"
#include "desktop_api/inproc_message.h"
#include "desktop_api/payment_requests.h"
#include "desktop_api/sent_object_deletion.h"
#include "kwix/kwix_store.h"
#include "mail/drafts.h"
#include "mail/emails.h"
#include "mail/mail_db.h"
#include "mail/received_tells.h"

namespace {

// Upper bound for folder ids, used both to check targets and to index the names in folder_name, so
// kNames needs an entry for each id up to this one.
constexpr int kFolderMax = MAIL_FOLDER_ARCHIVE;

// A store answer of the flag and move actions: not found 3, bad parameter 1,
// else 6, with `text`.
DesktopApiCode store_failure(DesktopApiResult* result, CoreResult rc, const char* text) {
  return desktop_api_result_from_store(result, rc, text);
}

// Display names of the folders a message can go back to, by folder id.
const char* folder_name(int folder) {
  // The order must follow the folder ids, because the id is the index.
  static const char* const kNames[] = {"Inbox", "Sent", "Drafts", "Trash", "Starred", "Archive"};
  // An id outside the range is shown as "Inbox" instead of reading past the array.
  return folder >= 0 && folder <= kFolderMax ? kNames[folder] : kNames[0];
}

// An action that went through: its confirmation in `text`.
DesktopApiCode done(char* text, size_t size, const char* said) {
  text_copy_bounded(text, size, said);
  return DESKTOP_API_OK;
}

// An in-process message operation, by the message's text id.
InprocResult on_message(InprocResult (*op)(const char* id), const uint8_t guid[16]) {
  // 16 bytes make 32 hex digits, plus the terminating zero.
  char id[33];
  guid_to_hex(guid, id);
  return op(id);
}

// Serves both flags: any kind other than MAIL_ACTION_READ is treated as a star, so the caller must
// pass only those two kinds. A star action with flag 0 calls email_mark_star with 0 and answers
// "Unstarred".
DesktopApiCode set_flag(const ApiMailAction* a, char* text, size_t size, DesktopApiResult* result) {
  const bool on = a->flag != 0;
  const bool read = a->kind == MAIL_ACTION_READ;
  const CoreResult rc = read ? email_mark_read(a->guid, on ? 1 : 0) : email_mark_star(a->guid, on ? 1 : 0);
  if (rc != RESULT_SUCCESS) return store_failure(result, rc, read ? "set-read failed" : "set-star failed");
  return done(text, size, read ? (on ? "Marked read" : "Marked unread") : (on ? "Starred" : "Unstarred"));
}

DesktopApiCode move(const ApiMailAction* a, char* text, size_t size, DesktopApiResult* result) {
  // A folder out of range is refused here, whereas a restore from Trash falls back to the Inbox.
  if (a->target_folder < 0 || a->target_folder > kFolderMax)
    return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "invalid target folder");
  const CoreResult rc = email_move(a->guid, a->target_folder);
  if (rc != RESULT_SUCCESS) return store_failure(result, rc, "move failed");
  return done(text, size, "Moved");
}

DesktopApiCode trash(const ApiMailAction* a, char* text, size_t size, DesktopApiResult* result) {
  const InprocResult rc = on_message(inproc_message_trash, a->guid);
  if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, "trash failed");
  return done(text, size, "Moved to Trash");
}

// A draft goes at once, with its document and emptied attachment folders;
// any other message only from Trash.
DesktopApiCode delete_permanently(const ApiMailAction* a, char* text, size_t size, DesktopApiResult* result) {
  // The draft delete doubles as the test for a draft: only RESULT_NOT_FOUND leads on to the
  // message delete, and any other failure ends the action.
  const CoreResult draft = draft_delete(a->guid);
  // Files go only after the draft itself was deleted, so a failed delete leaves them in place.
  if (draft == RESULT_SUCCESS) draft_files_remove(a->guid);
  if (draft != RESULT_SUCCESS) {
    if (draft != RESULT_NOT_FOUND) return desktop_api_result_from_store(result, draft, "delete failed");
    const InprocResult rc = on_message(inproc_message_delete, a->guid);
    if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, "delete failed");
  }
  return done(text, size, "Deleted permanently");
}

DesktopApiCode claim(DesktopApiContext* ctx, const ApiMailAction* a, char* text, size_t size,
                     DesktopApiResult* result) {
  ApiPaymentClaim out;
  const DesktopApiCode code = desktop_api_payment_claim(ctx, a->guid, &out, result);
  if (code != DESKTOP_API_OK) return code;
  // A payment claimed or refunded earlier still counts as success and differs only in its text; if
  // both marks are set, the claimed text wins.
  return done(text, size,
              out.already_claimed    ? DESKTOP_PAYMENT_ALREADY_CLAIMED_TEXT
              : out.already_refunded ? DESKTOP_PAYMENT_ALREADY_REFUNDED_TEXT
                                     : DESKTOP_PAYMENT_CLAIMED_TEXT);
}

DesktopApiCode delete_server_objects(DesktopApiContext* ctx, const ApiMailAction* a, char* text, size_t size,
                                     DesktopApiResult* result) {
  // The call needs somewhere to put both counts, but they are not passed on; the caller gets the
  // code and the text buffer handed to the call.
  int32_t deleted = 0, stored = 0;
  return desktop_api_delete_sent_objects(ctx, a->guid, &deleted, &stored, text, size, result);
}

// The stored document of a message deleted for good.
void remove_document(const uint8_t guid[16]) {
  char path[1024];
  if (!kwix_document_path(guid, path, sizeof path)) return;
  // A failed unlink matters only if the file can still be seen afterwards; a document that was
  // never there ends quietly. The message is already gone by now, so a leftover file is logged and
  // does not fail the delete.
  if (unlink(path) == 0 || access(path, F_OK) != 0) return;
  char id[33];
  guid_to_hex(guid, id);
  log_warn(LOG_GEN, "Trash: %s deleted, but its document file could not be removed", id);
}

}  // namespace

DesktopApiCode desktop_api_mail_action(DesktopApiContext* ctx, const ApiMailAction* action, char* text,
                                       size_t text_size, DesktopApiResult* result) {
  const DesktopRequestRule rule{"mail action args", DESKTOP_REQUEST_REFUSE_OFFLINE | DESKTOP_REQUEST_NEEDS_DB,
                                nullptr, text, text_size};
  DesktopApiCode code = 0;
  // The null test is passed in as a flag, and action is first read after admission. On refusal,
  // code holds the answer.
  if (!desktop_request_admit(ctx, &rule, action != nullptr, result, &code)) return code;
  switch (action->kind) {
    case MAIL_ACTION_READ:
    case MAIL_ACTION_STAR:
      return set_flag(action, text, text_size, result);
    case MAIL_ACTION_MOVE:
      return move(action, text, text_size, result);
    case MAIL_ACTION_TRASH:
      return trash(action, text, text_size, result);
    case MAIL_ACTION_DELETE:
      return delete_permanently(action, text, text_size, result);
    case MAIL_ACTION_CLAIM_PAYMENT:
      return claim(ctx, action, text, text_size, result);
    case MAIL_ACTION_MARK_REFUNDED:
      return desktop_api_mark_refunded(ctx, action->guid, text, text_size, result);
    case MAIL_ACTION_DELETE_SERVER_OBJECTS:
      return delete_server_objects(ctx, action, text, text_size, result);
    default:
      return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "unknown mail action");
  }
}

DesktopApiCode desktop_api_trash_delete(DesktopApiContext* ctx, const uint8_t guid[16], char* text, size_t text_size,
                                        DesktopApiResult* result) {
  const DesktopRequestRule rule{"trash delete args", DESKTOP_REQUEST_NEEDS_DB, nullptr, text, text_size};
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, guid != nullptr, result, &code)) return code;
  const InprocResult rc = on_message(inproc_message_delete, guid);
  if (rc == INPROC_OK) {
    // Runs only after the message delete succeeded, so a refused delete keeps its document.
    remove_document(guid);
  } else if (rc == INPROC_NOT_FOUND) {
    // Only a notification: deleted for good and dismissed, so it is not
    // announced again.
    const CoreResult purged = tell_set_trashed(guid);
    if (purged == RESULT_NOT_FOUND)
      return desktop_api_result_set(result, DESKTOP_API_NOT_FOUND, "message is not in Trash");
    if (purged != RESULT_SUCCESS) return desktop_api_result_set(result, DESKTOP_API_FAILED, "delete failed");
  } else {
    return desktop_api_result_from_inproc(result, rc, "delete failed");
  }
  return done(text, text_size, "Deleted permanently");
}

DesktopApiCode desktop_api_trash_restore(DesktopApiContext* ctx, const uint8_t guid[16], int32_t target_folder,
                                         char* text, size_t text_size, DesktopApiResult* result) {
  const DesktopRequestRule rule{"trash restore args", DESKTOP_REQUEST_NEEDS_DB, nullptr, text, text_size};
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, guid != nullptr, result, &code)) return code;
  // Trash and Starred are no places to restore to, so they become the Inbox, as does an id out of
  // range: -1 ends as "Moved back to Inbox".
  if (target_folder < 0 || target_folder == MAIL_FOLDER_TRASH || target_folder == MAIL_FOLDER_STARRED ||
      target_folder > kFolderMax)
    target_folder = MAIL_FOLDER_INBOX;
  EmailRecord message;
  // Zeroed so that the flag and the body pointer are defined below even if email_get fails without
  // filling the record.
  memset(&message, 0, sizeof message);
  const CoreResult got = email_get(guid, &message);
  // The flag is copied out first, so the body can be freed once, ahead of all the returns that
  // follow.
  const bool trashed = message.is_trashed;
  email_record_free_body(&message);
  if (got == RESULT_NOT_FOUND) {
    // A tell has no folder choice: target_folder is ignored and the answer names the Inbox.
    const CoreResult restored = tell_restore(guid);
    if (restored == RESULT_NOT_FOUND)
      return desktop_api_result_set(result, DESKTOP_API_NOT_FOUND, "message is not in Trash");
    if (restored != RESULT_SUCCESS) return desktop_api_result_set(result, DESKTOP_API_FAILED, "restore failed");
    return done(text, text_size, "Moved back to Inbox");
  }
  if (got != RESULT_SUCCESS) return desktop_api_result_set(result, DESKTOP_API_FAILED, "restore failed");
  // Without this check, a restore would also move messages that lie in other folders.
  if (!trashed) return desktop_api_result_set(result, DESKTOP_API_NOT_FOUND, "message is not in Trash");
  const CoreResult moved = email_move(guid, target_folder);
  // The message can disappear between the lookup and the move, which gets the same answer as one
  // that was not in Trash.
  if (moved == RESULT_NOT_FOUND) return desktop_api_result_set(result, DESKTOP_API_NOT_FOUND, "message is not in Trash");
  if (moved != RESULT_SUCCESS) return desktop_api_result_set(result, DESKTOP_API_FAILED, "restore failed");
  char said[96];
  snprintf(said, sizeof said, "Moved back to %s", folder_name(target_folder));
  return done(text, text_size, said);
}
