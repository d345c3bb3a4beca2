// Resuming one file of a durable send: which of the send's stored object
// transfers belong to which slot of the file (adoption, so that a later
// attempt or run continues an upload instead of starting another), and the
// file's placement status merged into its upload status.
//
// A transfer counts for a slot only when it is the slot's upload of this
// very stripe: same server (stored endpoint form, or node index for a node
// plan), source path, wallet, locker, size, retention and storage class.
// Transfers retired for a parent relocation or retry are ignored.
//
// No lock of its own; any thread. Reads the parent job's checkpoints and the
// transfer store.
#pragma once

#include "core/result.h"
#include "mail/file_upload.h"
#include "transfer/transfer_store.h"

// Texts a retired transfer carries (on disk, written by the transfer store).
#define FILE_RESUME_RETIRED_RELOCATION "Retired for parent relocation"
#define FILE_RESUME_RETIRED_RETRY "Retired for parent retry"

// Finds the upload of every stripe of the request's file among the
// transfers of its task. `paths` are the file's staged stripe paths;
// `transfers` (n records) and `adopted` (25 bytes) receive, for each slot in
// the pending mask (all slots without one), the slot's transfer and 1.
// RESULT_SUCCESS when every upload of the task is accounted for;
// RESULT_ERROR when one is not (another send's object, not an upload, a
// transfer of this file that fits no slot or whose facts differ from the
// slot's); RESULT_INVALID_PARAM for bad arguments; the listing's code.
CoreResult file_transfers_adopt(const FileUploadRequest* request, const FileUploadPaths* paths,
                                ObjectTransfer* transfers, uint8_t* adopted);

// The placement status of the request's file type merged into `status`:
// per-slot committed flags and the committed count always; when at least d
// servers hold the file, also the staging facts of its staging record
// (checked without hashes). RESULT_ERROR when the placement's server count
// or need differ from the request's n and d; the placement's code.
CoreResult file_resume_status(const FileUploadRequest* request, FileUploadStatus* status);
