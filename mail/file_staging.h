// The staging record of one file of a durable send, seen from the upload:
// written once the file's stripes are staged, and checked by later runs so
// that a file whose stripes are already on disk is not staged again. The
// record itself (slot 100 + file type of the parent job, its codec) lives in
// mail/send_progress; this file ties it to a FileUploadRequest, the staged
// stripe paths and a FileUploadStatus.
//
// Stored paths are kept relative to the data folder when the stripe lies
// inside it (path kind 1), else absolute (2). No lock of its own; any thread.
#pragma once

#include "core/result.h"
#include "mail/file_upload.h"

// Writes the file's staging record from the request, the n staged stripe
// paths and the status's staging facts. RESULT_INVALID_PARAM for n outside
// 2..25, d outside 1..n-1 or missing input; RESULT_FILE_ERROR when a stripe
// path cannot be normalised or stored or, when the status carries no stripe
// digests yet, a stripe's digest cannot be computed or its size differs;
// the path service's code when a stored path does not resolve back;
// RESULT_MEMORY_ERROR; else the checkpoint write's code.
CoreResult file_staging_record_write(const FileUploadRequest* request, const FileUploadPaths* paths,
                                     const FileUploadStatus* status);

// Reads the file's staging record and checks it against the request: on
// RESULT_SUCCESS `paths` holds the stripe paths and `status` the record's
// slot list, size, CRC-32, SHA-256, n, d, every stripe size and digest, with
// staged and digests_valid set. RESULT_INVALID_PARAM for bad arguments; the
// read's code when the slot cannot be read (RESULT_NOT_FOUND: no record);
// RESULT_FILE_ERROR when the record does not fit the request (digests_valid
// cleared). With `check_hashes`, every stripe file's SHA-256 and size must
// match too. file_staging_record_check is verify with hashes checked.
CoreResult file_staging_record_verify(const FileUploadRequest* request, FileUploadPaths* paths,
                                      FileUploadStatus* status, bool check_hashes);
CoreResult file_staging_record_check(const FileUploadRequest* request, FileUploadPaths* paths,
                                     FileUploadStatus* status);
