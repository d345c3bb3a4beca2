// Draft requests: save a new draft and update an existing one. A draft is a
// message in the Drafts folder, its styled document stored beside the mail
// database ("Ombrix_Documents/<id>.kwix") and copies of its attachment files
// in numbered folders beside the document. Neither operation leaves half a
// draft behind: either the row, the document and every copy are in place, or
// the operation is undone and the user keeps the message in Compose.
//
// Both refuse while locked (not while offline-unconfirmed) and need the mail
// database. Called on the GUI job thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/failpoint.h"
#include "core/fs_durable.h"
#include "desktop_api/desktop_api_context.h"

struct ComposeStyles;

enum { API_DRAFT_ATTACHMENTS_MAX = 32 };

// Texts may be null (empty). Borrowed for the call.
struct ApiDraft {
  const ComposeStyles* styles;  // optional
  const char* subject;
  const char* body;
  const char* to_text;  // comma-separated mailbox addresses as typed
  const char* cc_text;
  const char* const* attachments;  // source file paths
  int32_t attachment_count;        // at most 32
};

// The new draft's id and creation time (Unix seconds) go to the outputs
// (each optional); text "Draft saved".
DesktopApiCode desktop_api_save_draft(DesktopApiContext* context, const ApiDraft* draft, uint8_t guid_out[16],
                                      int64_t* created_out, char* text, size_t text_size, DesktopApiResult* result);
// `guid_hex`: 32 hex digits of a message in Drafts; any other message gives
// DESKTOP_API_NOT_FOUND "update draft failed" before anything is written.
// An attachment path that names one of the draft's own copies keeps that
// copy where it is; any other file is copied into a numbered folder no copy
// uses. Copies the draft no longer lists are removed with their emptied
// folders once the update is stored.
DesktopApiCode desktop_api_update_draft(DesktopApiContext* context, const char* guid_hex, const ApiDraft* draft,
                                        char* text, size_t text_size, DesktopApiResult* result);

// As the two above, telling `watch` (may be null) between chunks of the
// attachment copies: the bytes copied of all the draft's new copies, of their
// total. A watch that answers false stops the operation, which is undone as
// a failure is (DESKTOP_API_CANCELLED). A file past the attachment limit
// (core_settings_max_attachment_bytes) is refused before anything is
// written, and no copy ever grows past it.
DesktopApiCode desktop_api_save_draft_watched(DesktopApiContext* context, const ApiDraft* draft, uint8_t guid_out[16],
                                              int64_t* created_out, char* text, size_t text_size,
                                              DesktopApiResult* result, const FsCopyWatch* watch);
DesktopApiCode desktop_api_update_draft_watched(DesktopApiContext* context, const char* guid_hex,
                                                const ApiDraft* draft, char* text, size_t text_size,
                                                DesktopApiResult* result, const FsCopyWatch* watch);

// A draft's own files once its row is gone: its stored document and the
// emptied attachment folders beside it (files still in a folder stay).
void draft_files_remove(const uint8_t guid[16]);

// Failpoint passed after each chunk of a draft's attachment copy.
#define DRAFT_FAILPOINT_COPY_CHUNK "draft.copy_chunk"

#ifdef OMBRIX_FAILPOINTS
// Test builds: the next draft row update fails as a database failure would.
void draft_requests_test_fail_next_row_update();
// Test builds: `fn` (null clears) is called at each failpoint above.
void draft_requests_test_set_failpoint(FailpointHookFn fn);
#endif
