// Atomic whole-file replacement for small files (settings, lists, receipts,
// statistics): the new content is written to a temporary file beside the
// target, synced, renamed over the target and the folder synced. A reader
// sees either the old file or the new one, never a part of either; a crash
// can at worst leave a stray "<target>.<8 hex>.tmp" beside it.
//
// Re-entrant. Two writers of one target race only as "last rename wins".
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "core/result.h"

// Replaces `path` with the `length` bytes of `data` (null only with length 0).
// The file gets exactly `mode` (e.g. 0600), whatever the umask. The target's
// folder must exist.
//
// RESULT_SUCCESS done; RESULT_INVALID_PARAM missing path or data;
// RESULT_FILE_ERROR nothing changed (the target is as it was and the
// temporary file is removed); RESULT_DURABILITY_UNCERTAIN the target was
// replaced but the folder sync failed, so the change may not survive a power
// loss.
// `message` (optional, `message_size` bytes) receives a one-line reason on
// failure and is emptied on success.
CoreResult atomic_file_write(const char* path, const void* data, size_t length, mode_t mode, char* message,
                             size_t message_size);

#ifdef OMBRIX_FAILPOINTS
// Test builds: when set, the next writer ends the process (_exit with this
// code) after syncing its temporary file and before the rename, as a crash.
void atomic_file_test_exit_before_rename(int exit_code);
#endif
