// The sent archive: every send keeps a local copy of what was sent under
// Client_Data/Ombrix_Sent/<send GUID as 32 lower-case hex digits>/: the
// plain body ("body.txt"), the encoded message document ("message.kwix"),
// durable snapshots of the attachments ("snapshots/<random hex>/file-<name>")
// and copies of attachments that are not snapshots ("attachments/NNN-<name>").
// Snapshots are taken before anything is uploaded, so a retried send uploads
// exactly the bytes the user attached even after the originals changed. Each
// archived attachment is also a row of ombrix_attachments (file type 9 + its
// 1-based number) so the Sent folder can show and open it.
//
// Also here: file-name cleaning, temporary names, atomic small-file writes
// and the UTF-8-safe truncating copy of body previews.
//
// Results: RESULT_SUCCESS; RESULT_INVALID_PARAM bad arguments or a path that
// does not fit in 512 bytes; RESULT_ERROR no data folder or no random bytes;
// RESULT_FILE_ERROR a folder, copy, measure or final check failed; else the
// code of the failing write, rename or row insert.
//
// Threads: any; no lock of its own. Snapshot folders and temporary names are
// fresh per call, so two sends (or a send and its retry) never write one file.
// Failures leave what earlier steps wrote; no temporary file stays behind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

struct FsCopyWatch;

// On disk: names inside the data folder.
#define SENT_ARCHIVE_FOLDER "Ombrix_Sent"
#define SENT_BODY_FILE "body.txt"
#define SENT_DOCUMENT_FILE "message.kwix"
#define SENT_SNAPSHOTS_FOLDER "snapshots"
#define SENT_ATTACHMENTS_FOLDER "attachments"
#define SENT_SNAPSHOT_PREFIX "file-"

enum {
  SENT_PATH_SIZE = 512,
  SENT_NAME_SIZE = 256,          // cleaned file name and its NUL
  SENT_MAX_ATTACHMENTS = 244,    // file types 10 to 253
  SENT_FILE_TYPE_BASE = 9,       // file type = 9 + 1-based attachment number
  SENT_ROW_NAME_MAX = 199,       // bytes of the row name
  SENT_ROW_EXTENSION_MAX = 31,   // bytes of the row extension
};

// Copies `source` into a new snapshot folder of the send and gives the
// snapshot's real path (empty on every failure). RESULT_INVALID_PARAM missing
// argument, path too long or no last component; RESULT_ERROR no data folder or
// no random bytes; RESULT_FILE_ERROR folder, copy, rename or final check failed;
// RESULT_CANCELLED `watch` (may be null; told between the copy's chunks)
// stopped the copy, and nothing of it is left.
CoreResult sent_snapshot_capture(const uint8_t guid[16], const char* source, char snapshot_out[SENT_PATH_SIZE],
                                 const FsCopyWatch* watch = nullptr);
// True when the path resolves to a file inside the send's "snapshots" folder
// and inside the data root (a removed snapshot is no snapshot).
bool sent_snapshot_path_check(const uint8_t guid[16], const char* path);
// Writes the send's archive: the folder, "body.txt" when a body is given,
// "message.kwix" when a document is given, and each of the 0 to 244
// attachments (a snapshot of this send recorded in place, any other source
// copied) with its row. Calling it again with the same snapshots writes the
// same rows.
CoreResult sent_archive(const uint8_t guid[16], const char* body, size_t body_length, const uint8_t* document,
                        size_t document_length, const char* const* attachment_paths, int attachment_count);

// Writes the bytes to an exclusively created temporary file beside the
// target, syncs it and renames it durably over the target; the temporary file
// never stays behind a failure.
CoreResult sent_file_write_atomic(const char* target, const void* bytes, size_t length);
// Cleans a file name: only its first 255 bytes count; control characters,
// DEL, '"', '*', '/', ':', '<', '>', '?', '\\' and '|' become '_'; an empty
// result is "attachment.bin".
CoreResult sent_file_name_sanitize(const char* name, char out[SENT_NAME_SIZE]);
// "<target>.<32 hex of 16 random bytes>.tmp".
CoreResult sent_temp_path_make(const char* target, char out[SENT_PATH_SIZE]);
// The archive folder of a send: <data folder>/Ombrix_Sent/<32 lower-case hex>.
CoreResult sent_archive_folder(const uint8_t guid[16], char out[SENT_PATH_SIZE]);

// Start-up sweep of what killed sends left behind, all of it last changed
// before `before` (UNIX seconds, the start of this instance, so nothing a
// send of this instance made is touched): the data folder's compression
// temporaries ("<temp_prefix><32 HEX>_<n>.tmp"), which only the call that
// made them reads, and the archive folders that no message row, parent job,
// sent intent or other message's attachment row names, with the send's own
// attachment rows into them. The number removed, or -1 when the database is
// closed or cannot answer.
int sent_archive_sweep_leftovers(const char* temp_prefix, int64_t before);

// Copies at most size - 1 bytes of text and a NUL without splitting a UTF-8
// character. Nothing is written for a null buffer or size 0.
void utf8_truncate_copy(const char* text, size_t length, char* out, size_t size);
