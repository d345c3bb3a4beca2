// Attachments on demand: a received message is stored with its attachments
// registered as pending (mode 2); their bytes are fetched only when the user
// opens or saves one, or when an automatic retry comes due. One attempt
// fetches one attachment of a stored message, writes it as a file under
// "Ombrix_Attachments/<GUID>/", records the file in the attachment row (mode
// 1) and removes the row from the pending-download table. Each attempt runs
// as a task whose retry state the GUI can show.
//
// Fetching: the object path (the installed object fetcher, see
// receive_message.h), else the striped download of the whole object, or page
// by page for large ones. Files are written through a temporary file renamed
// over the final one, so a final file is always whole. Compressed
// attachments (algorithm 1) are stored inflated, whichever path fetched them.
//
// Identity: the caller passes the mailbox's identity coin (it keys the node
// requests) and the Mail wallet path (the object path needs it; optional).
// Both are borrowed for the call.
//
// Threads: any thread; attempts for one attachment are kept apart by the
// pending-download claim. Log lines are in category CMD.
#pragma once
#include <cstddef>
#include <cstdint>

#include "coins/key_coin.h"
#include "core/result.h"
#include "core/transport.h"
#include "mail/attachments.h"
#include "mail/page_download.h"
#include "mail/tell_parse.h"

enum : uint32_t {
  ATTACHMENT_PAGE_LIMIT = 65536,  // page numbers travel in 16 bits
  ATTACHMENT_CRC_BLOCK = 65536,
};
enum { ATTACHMENT_COMPRESSION_DEFLATE = 1 };

// Task texts (shown to the user).
#define ATTACHMENT_TASK_START "Downloading attachment"
#define ATTACHMENT_TASK_DONE "Attachment downloaded"
#define ATTACHMENT_TASK_RETRY "Automatic retry scheduled"
#define ATTACHMENT_TASK_PAUSED "Automatic retries paused; use Download to retry"
#define ATTACHMENT_TEXT_NOT_CLAIMED "Attachment retry is delayed, paused, or already running"

// One attempt as a task "attachment-receive-<id>". `message` (optional)
// receives the failure sentence.
CoreResult receive_attachment_task(const uint8_t guid[16], uint8_t file_type, const TransportOps* transport,
                                   const char* mail_wallet_path, const EncryptionKeyCoin* identity,
                                   int64_t attachment_id, char* message, size_t message_size, bool automatic);
CoreResult receive_attachment_task_manual(const uint8_t guid[16], uint8_t file_type, const TransportOps* transport,
                                          const char* mail_wallet_path, const EncryptionKeyCoin* identity,
                                          int64_t attachment_id, char* message, size_t message_size);
CoreResult receive_attachment_task_auto(const uint8_t guid[16], uint8_t file_type, const TransportOps* transport,
                                        const char* mail_wallet_path, const EncryptionKeyCoin* identity,
                                        int64_t attachment_id, char* message, size_t message_size);

// The fetch itself. 0 also for an attachment that is a file already.
CoreResult receive_attachment_on_demand(const uint8_t guid[16], uint8_t file_type, const TransportOps* transport,
                                        const char* mail_wallet_path, const EncryptionKeyCoin* identity,
                                        int64_t attachment_id, char* message, size_t message_size);

// A legacy attachment page by page into its file (chunk p of the file is
// page p of every stripe). Fills the record's path, size and mode on success.
CoreResult receive_paged_attachments(const TellRecord* tell, const TransportOps* transport,
                                     const EncryptionKeyCoin* key, AttachmentRecord* record, uint8_t file_type,
                                     uint64_t original_size, bool crc_flag, uint32_t crc);

// Writes the bytes as the record's final file (through "<final>.tmp") and
// fills the record's path, size and mode.
CoreResult attachment_write_file(AttachmentRecord* record, const uint8_t* bytes, size_t length);
// "<data>/Ombrix_Attachments/<GUID hex>/<file type hex>.<extension>"; the
// folders are created. RESULT_FILE_ERROR when the path reaches 512 bytes or a folder fails.
CoreResult attachment_file_path(const AttachmentRecord* record, char path[ATTACHMENT_PATH_SIZE]);
CoreResult attachment_file_path_checked(const AttachmentRecord* record, char* path);
// The ASCII letters and digits of the extension (at most 31), else "bin".
void attachment_extension_sanitize(const char* extension, char out[ATTACHMENT_EXTENSION_SIZE]);
bool file_crc32_matches(const char* path, uint32_t crc);
// Pages of a legacy fetch for d data stripes (1 when d or the size is 0).
uint64_t attachment_page_count(uint64_t size, int data_stripes);
