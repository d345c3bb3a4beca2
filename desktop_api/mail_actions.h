// Mail actions: what the user does to one message. Mark it read or starred,
// move it, put it in Trash, delete it for good, restore it from Trash, claim
// or mark its payment, and remove a sent message's copies from the servers.
// One request dispatches by kind; Trash delete and Trash restore have
// requests of their own. Every action that succeeds writes a short text for
// the user into the caller's buffer.
//
// All follow the request rules (desktop_request_rules.h). Called on the GUI
// job thread, one request at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop_api/desktop_api_context.h"

// MailActionKind. 0 and anything above 8 are unknown.
enum : int32_t {
  MAIL_ACTION_READ = 1,           // the flag value sets (non-zero) or clears (0)
  MAIL_ACTION_STAR = 2,
  MAIL_ACTION_MOVE = 3,           // to the target folder, 0 to 5
  MAIL_ACTION_TRASH = 4,
  MAIL_ACTION_DELETE = 5,         // a draft, or a message in Trash
  MAIL_ACTION_CLAIM_PAYMENT = 6,
  MAIL_ACTION_MARK_REFUNDED = 7,
  MAIL_ACTION_DELETE_SERVER_OBJECTS = 8,
};

struct ApiMailAction {
  int32_t kind;  // MAIL_ACTION_*
  uint8_t guid[16];
  int32_t flag;           // kinds 1 and 2
  int32_t target_folder;  // kind 3
};

DesktopApiCode desktop_api_mail_action(DesktopApiContext* ctx, const ApiMailAction* action, char* text,
                                       size_t text_size, DesktopApiResult* result);
// Deletes a message in Trash for good (its stored document too), or marks a
// trashed notification deleted for good and dismissed.
DesktopApiCode desktop_api_trash_delete(DesktopApiContext* ctx, const uint8_t guid[16], char* text, size_t text_size,
                                        DesktopApiResult* result);
// Back from Trash to `target_folder` (Trash, Starred or an unknown folder
// means the Inbox); a trashed notification goes back to the Inbox.
DesktopApiCode desktop_api_trash_restore(DesktopApiContext* ctx, const uint8_t guid[16], int32_t target_folder,
                                         char* text, size_t text_size, DesktopApiResult* result);
