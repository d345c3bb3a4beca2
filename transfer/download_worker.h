// The download and delete workers: fetch one stored object into a temporary
// file beside its destination, verify it and move it into place; remove one
// generation of a stored object. Both run on the transfer's worker thread and
// can be interrupted and resumed; a download's pinned size and hash bind all
// its later runs.
#pragma once

#include "core/result.h"
#include "transfer/transfer_manager.h"

CoreResult transfer_download_run(ObjectTransfer* record);
CoreResult transfer_delete_run(ObjectTransfer* record);
// Deletes the current generation named by a record without a worker.
// RESULT_SUCCESS when confirmed; RESULT_INVALID_PARAM for bad arguments;
// RESULT_BUSY while the operation is claimed; RESULT_KEY_UNCONFIRMED when no
// command failed but the deletion was not confirmed.
CoreResult transfer_delete_remote_object(const ObjectTransfer* record, bool* confirmed);

// The manager's runners.
CoreResult transfer_download_runner(ObjectTransfer* record, const SourceDigest* digest);
CoreResult transfer_delete_runner(ObjectTransfer* record, const SourceDigest* digest);
