// Message and attachment access under the facade's mail requests: message ids
// as text, reading and freeing messages, moving them to Trash or deleting
// them, listing a message's attachments in a form the GUI can show safely
// (clean name, MIME type, executable flag), and writing one attachment to a
// file the user chose, fetched from the servers first when it is not yet on
// disk. Answers are InprocResult codes; the mail database serialises access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop_api/inproc_context.h"

struct EmailRecord;
struct AttachmentRecord;
struct FolderCounts;

enum {
  ATTACHMENT_INFO_NAME_SIZE = 256,
  ATTACHMENT_INFO_EXTENSION_SIZE = 32,
  ATTACHMENT_INFO_MIME_SIZE = 96,
  ATTACHMENT_INFO_PATH_SIZE = 512,
  ATTACHMENT_COPY_CHUNK = 65536,
  INPROC_FOLDER_COUNT = 6,
};

struct AttachmentInfo {
  int64_t attachment_id;
  uint8_t file_type;  // sent attachments are 10 and up
  char name[ATTACHMENT_INFO_NAME_SIZE];  // cleaned display name
  char extension[ATTACHMENT_INFO_EXTENSION_SIZE];
  char mime_type[ATTACHMENT_INFO_MIME_SIZE];
  int64_t size;
  int32_t storage_mode;  // 0 data in the database, 1 file on disk, 2 still on the servers
  uint8_t executable;
  char stored_path[ATTACHMENT_INFO_PATH_SIZE];
};

struct AttachmentInfoList {
  AttachmentInfo* entries;  // malloc'd; inproc_attachment_list_free
  int32_t count;
};

struct AttachmentSaveResult {
  AttachmentInfo info;
  char saved_path[ATTACHMENT_INFO_PATH_SIZE];
  int64_t bytes_written;
};

struct InprocFolder {
  int32_t id;
  const char* name;
};

struct InprocMessageList {
  EmailRecord* rows;  // inproc_message_list_free
  int32_t count;
  int32_t folder_total;  // messages of the folder (the query's total for a filtered list)
  int32_t unread_total;  // unread messages over all folders
};

struct EmailQuery;

// ---------------------------------------------------------------------------
// Messages

// INPROC_BAD_ARGUMENT no output; INPROC_MISSING_ID, INPROC_MALFORMED_ID;
// INPROC_NOT_FOUND; INPROC_STORAGE_FAILED (the output freed and cleared).
InprocResult inproc_message_get(const char* id, EmailRecord* out);
void inproc_message_free(EmailRecord* message);
// A stored message moves to Trash; without one, the received notification of
// that GUID is marked trashed. INPROC_BAD_ARGUMENT bad id; INPROC_NOT_FOUND
// neither exists.
InprocResult inproc_message_trash(const char* id);
// INPROC_BAD_ARGUMENT bad id or not in Trash; INPROC_NOT_FOUND.
InprocResult inproc_message_delete(const char* id);
// A folder page (folder -1 to 5, else Drafts), or the filtered query when
// the folder is -1 and a query is given.
InprocResult inproc_message_list(int folder, int limit, int offset, const EmailQuery* query, InprocMessageList* out);
void inproc_message_list_free(InprocMessageList* list);
// The six folders, ids 0 to 5, and their count.
const InprocFolder* inproc_folder_table(int* count_out);
InprocResult inproc_folder_counts(FolderCounts* out);

// ---------------------------------------------------------------------------
// Attachments

void attachment_info_from_row(const AttachmentRecord* row, AttachmentInfo* out);
// By the order of the stored rows. INPROC_STORAGE_FAILED when the list or
// memory fails.
InprocResult inproc_attachment_list(const char* id, AttachmentInfoList* out);
void inproc_attachment_list_free(AttachmentInfoList* list);
// Writes the attachment to `destination` (absolute, shorter than 512), which
// it creates itself (exclusively, never through a link).
// INPROC_FOREIGN_ATTACHMENT another message's attachment;
// INPROC_SEND_PREPARE_FAILED the destination is the stored file itself (in
// any spelling: backslashes, "/./", a link; checked first), cannot be
// created, written or closed; INPROC_DESTINATION_EXISTS something (file,
// folder, link, even a dangling one) is already there and is left as it
// was; INPROC_DOWNLOAD_FAILED; INPROC_NO_TRANSPORT; INPROC_NOT_FOUND;
// INPROC_STORAGE_FAILED. A failed copy removes only the file it created,
// never the stored file nor whatever took its name meanwhile.
InprocResult inproc_attachment_save_to(const char* id, int64_t attachment_id, const char* destination,
                                       AttachmentSaveResult* out);

#ifdef OMBRIX_FAILPOINTS
// Test builds: called with the destination after a failed copy, before the
// created file is removed (null clears it).
void inproc_attachment_save_test_set_failure_hook(void (*hook)(const char* destination));
#endif
