// Durable file operations: the careful file moves every writer of coin files
// uses. Copies that never replace, renames that are synced to disk before
// they count, moves that survive crossing file systems, publishing a finished
// temporary file under its final name, free temporary names, and the path
// rules that keep stored paths inside the data folder.
//
// Every operation marked "gated" enters the wallet write gate shared (no
// token) when one of its paths lies inside a registered wallet, answers the
// gate's refusal (RESULT_LOCKED or RESULT_CANCELLED) without touching
// anything, and leaves before
// returning.
//
// Results: RESULT_SUCCESS done; RESULT_INVALID_PARAM bad arguments;
// RESULT_MEMORY_ERROR no memory for a copy buffer; RESULT_FILE_ERROR nothing
// changed (could not read, write, create or sync); RESULT_NOT_SUPPORTED
// rename across file systems; RESULT_DURABILITY_UNCERTAIN the change took
// place but its sync could not be confirmed (a caller keeps every copy it
// still has); RESULT_PERMISSION_DENIED stored path outside the data folder;
// RESULT_LOCKED or RESULT_CANCELLED from the gate.
//
// A killed publish or move is redone by calling it again while the source
// still exists (a leftover marker or staging file of the killed run is
// removed first); once the source is gone, fs_confirm_move_durable finishes
// it. The functions keep no state except the set of markers this process is
// writing right now. Created files get mode 0600, folders 0700.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/result.h"

// Path buffers: at most 511 characters plus the terminator.
enum { FS_PATH_SIZE = 512 };

// On-disk names (a killed run leaves them behind; recovery looks for them).
#define FS_MOVE_STAGING_SUFFIX ".ombrix-move"  // beside the target of a cross-device move
#define FS_PUBLISH_MARKER_SUFFIX ".publish"    // beside the source of a publish

// Stored path kinds, kept in databases and journals (on disk: never renumber).
enum : int { FS_STORED_VERBATIM = 0, FS_STORED_DATA_RELATIVE = 1, FS_STORED_ABSOLUTE = 2 };

// Copies
CoreResult fs_copy_file(const char* source, const char* destination);  // replaces, not synced
CoreResult fs_copy_file_guarded(const char* source, const char* destination);
// Gated. Creates the destination exclusively; when it already exists answers
// RESULT_SUCCESS with *existed_out set and copies nothing. Synced before it
// answers RESULT_SUCCESS.
CoreResult fs_copy_file_noreplace(const char* source, const char* destination, bool* existed_out);
// Told after each chunk a watched copy wrote: the bytes copied so far and the
// source's size when the copy began. False stops the copy.
struct FsCopyWatch {
  bool (*chunk)(void* context, uint64_t done, uint64_t total);
  void* context;
};
// As fs_copy_file_noreplace, telling `watch` (may be null) between chunks; a
// copy the watch stopped removes the destination and answers
// RESULT_CANCELLED.
CoreResult fs_copy_file_noreplace_watched(const char* source, const char* destination, bool* existed_out,
                                          const FsCopyWatch* watch);

// Renames and moves
CoreResult fs_atomic_rename(const char* from, const char* to);  // gated, replaces, not synced
CoreResult fs_rename_durable(const char* from, const char* to);
CoreResult fs_rename_durable_guarded(const char* from, const char* to);
// Durable rename, or on RESULT_NOT_SUPPORTED a copy staged beside the target,
// renamed over it,
// then the source removed. fs_move_file is gated around its rename steps.
CoreResult fs_move_file(const char* from, const char* to);
CoreResult fs_move_file_guarded(const char* from, const char* to);
// Moves a regular file by hard link then unlink; never replaces another file.
// Repeating it after a crash between link and unlink completes the move.
CoreResult fs_link_move_durable(const char* from, const char* to);
CoreResult fs_link_move_guarded(const char* from, const char* to);
// Finishes a move whose source is already gone: RESULT_FILE_ERROR unless
// `from` is absent and
// `to` is a regular file; then syncs the target and both parents.
CoreResult fs_confirm_move_durable(const char* from, const char* to);
CoreResult fs_confirm_move_guarded(const char* from, const char* to);
// Gated kernel no-replace rename (no fallback): RESULT_FILE_ERROR when it
// fails or the target exists; RESULT_DURABILITY_UNCERTAIN when the parents
// cannot be synced afterwards.
CoreResult fs_rename_noreplace_guarded(const char* from, const char* to);

// Batches, for callers that keep a crash ordering per batch of files
// instead of per file (write every file, one sync pass, then the step that
// depends on their durability).
// Makes every named file or folder durable, and every parent folder of each
// up to the root. A few paths are synced one by one; more are synced by one
// whole-file-system sync per device (syncfs), which also covers their folder
// entries. RESULT_FILE_ERROR when a path cannot be opened or a sync fails.
CoreResult fs_sync_batch(const char* const* paths, size_t count);
// fs_link_move_durable for many files with two sync passes in all: every
// source is synced and linked under its target, the new names are synced in
// one pass, and only then are the sources unlinked and their folders synced
// in a second pass. A kill leaves each file under its source name, under
// both names (the same file; repeating the move finishes it), or under its
// target. results[i] is each move's answer as fs_link_move_durable gives it
// (RESULT_FILE_ERROR: that move changed nothing). Answers
// RESULT_DURABILITY_UNCERTAIN when a pass could not be confirmed (the moves
// it covers answer the same), else RESULT_SUCCESS. Gated once for the whole
// batch when any path is guarded.
CoreResult fs_link_move_batch(const char* const* from, const char* const* to, size_t count, CoreResult* results);
// fs_rename_noreplace_guarded for many files with one sync pass in all:
// each kernel no-replace rename is made, then the folders of every target
// and source are synced together. Each file is under one of its two names at
// any time. results[i]: RESULT_SUCCESS, RESULT_FILE_ERROR (that rename was
// refused or its target exists; nothing changed), RESULT_INVALID_PARAM, or
// RESULT_DURABILITY_UNCERTAIN when the pass could not be confirmed (then
// also the whole answer, else RESULT_SUCCESS). Gated once for the batch.
CoreResult fs_rename_noreplace_batch(const char* const* from, const char* const* to, size_t count,
                                     CoreResult* results);

// Publishing: copies `source` to "<source>.publish", renames that durably over
// `destination`, then removes `source`. RESULT_DURABILITY_UNCERTAIN:
// published, source kept.
CoreResult fs_publish_file(const char* source, const char* destination);
// The first free name among "<path>.<pid>.<ms>.tmp" and
// "<path>.<pid>.<ms>.<n>.tmp" for n = 1..1000; RESULT_FILE_ERROR when all are
// taken or a name does not fit.
CoreResult fs_unique_tmp_name(const char* path, char out[FS_PATH_SIZE]);

// Removal: the C library's remove, inside the gate for a guarded path. A
// refusal removes nothing, sets errno to EACCES and answers -1.
int fs_remove_guarded(const char* path);

// Whether a path lies inside a registered wallet. Both sides are compared in
// resolved form: the tested path as the real path of its existing parent
// plus its last component (a final link is not followed), so "..", "//" or a
// link in a parent cannot slip past. A path that cannot be resolved counts as
// guarded while any wallet is registered.
bool fs_path_in_wallet(const char* path);
bool fs_path_is_guarded(const char* path);

// Synchronisation and sizes
CoreResult fs_fflush_fsync(FILE* stream);
// fsync retried while interrupted: 0, or -1 with errno.
int fs_fsync_retry(int fd);
// Syncs every parent folder of the path, nearest first, up to the root.
CoreResult fs_fsync_parents(const char* path);
// Group commit of folder syncs: answers once a sync of `folder` that began
// after the call has ended, so every rename into the folder that finished
// before the call is on disk. Callers at the same time share one sync (one
// of them syncs, the others wait for it), so writers into one folder pay one
// folder sync per round instead of one each. RESULT_SUCCESS, or
// RESULT_FILE_ERROR when the covering sync failed.
CoreResult fs_fsync_folder_shared(const char* folder);
// Replaces `path` with the bytes as atomic_file_write does (a synced
// temporary file renamed over it; a reader sees the old file or the new one,
// never a part), but syncs the folder through fs_fsync_folder_shared. The
// target's folder must exist; the file gets exactly `mode`.
// RESULT_SUCCESS done; RESULT_INVALID_PARAM; RESULT_FILE_ERROR nothing
// changed (no temporary file stays); RESULT_DURABILITY_UNCERTAIN replaced
// but the folder sync failed.
CoreResult fs_replace_file_shared_sync(const char* path, const void* data, size_t length, int mode);
// Creates `path`, which must not exist yet, with mode 0600, writes the bytes
// and syncs the file (not its folder; not gated). RESULT_SUCCESS;
// RESULT_INVALID_PARAM; RESULT_FILE_ERROR when the path exists or the file
// could not be written (a file this call created is removed again).
CoreResult fs_create_exclusive(const char* path, const void* data, size_t length);
// Creates each missing folder with mode 0700 whatever `mode` says.
CoreResult fs_mkdir_p(const char* path, int mode);
bool fs_file_size(const char* path, uint64_t* size_out);
int64_t fs_file_size_or_neg(const char* path);
bool fs_free_space(const char* path, uint64_t* bytes_out);  // bytes an unprivileged user may use

// Path texts
// Absolute, '/'-separated, without empty, "." or ".." components; lexical
// (links are not resolved). RESULT_INVALID_PARAM when it does not fit (out
// emptied), RESULT_FILE_ERROR when the working folder cannot be read.
CoreResult fs_path_normalize(const char* path, char* out, size_t size);
const char* fs_basename(const char* path);  // points into path; "" for null
CoreResult fs_last_component(const char* path, char* out, size_t size);
bool fs_realpath_into(const char* path, char* out, size_t size);
bool fs_realpath_bounded(const char* path, char* out, size_t size);
// Real path of the longest leading part of the path that exists.
CoreResult fs_realpath_existing(const char* path, char out[FS_PATH_SIZE]);

// Data root checks (the data root is platform_data_dir). Inside means: the
// normalised path equals or continues the normalised data root, and its
// resolved form equals or continues the data root's real path.
CoreResult fs_path_check_in_data_root(const char* normalised_path, int* kind_out);  // kind 1 inside, 2 outside
CoreResult fs_normalize_in_data_root(const char* path, char* out, size_t size, int* kind_out);
bool fs_path_in_data_root(const char* path);
CoreResult fs_path_to_stored(const char* path, int kind, char* out, size_t size);
CoreResult fs_path_from_stored(const char* stored, int kind, char* out, size_t size);

#ifdef OMBRIX_FAILPOINTS
// Test builds only. Arms one named failpoint: the `hit`-th time the process
// reaches it, it _exit()s with FS_FAILPOINT_EXIT_CODE. Meant for a child
// process. nullptr disarms.
enum { FS_FAILPOINT_EXIT_CODE = 86 };
void fs_failpoint_arm(const char* name, int hit);
// Fixes the milliseconds fs_unique_tmp_name uses; 0 returns to the clock.
void fs_test_fix_tmp_clock(int64_t wall_ms);
// Failpoints of fs_replace_file_shared_sync: the temporary file is synced
// but not renamed; renamed but the folder not yet synced.
#define FS_FAILPOINT_SHARED_BEFORE_RENAME "shared_replace.before_rename"
#define FS_FAILPOINT_SHARED_BEFORE_FOLDER_SYNC "shared_replace.before_folder_sync"
// Failpoint of fs_link_move_batch, once a batch: every file is linked under
// its new name and synced, no source is unlinked yet (both names stand).
#define FS_FAILPOINT_LINK_MOVE_ALL_LINKED "link_move.all_linked"
// Overrides fs_free_space's answer for every path: `measurable` false makes
// it fail, else it reports `bytes`. fs_test_clear_free_space returns to the
// file system.
void fs_test_set_free_space(bool measurable, uint64_t bytes);
void fs_test_clear_free_space();
// Calls `observer` with the path of every file and folder the durable
// operations sync, in order, on the syncing thread; nullptr stops.
void fs_test_observe_syncs(void (*observer)(const char* path, void* context), void* context);
// The next `count` syncs made by path (every folder sync among them) fail
// with EIO after the observer has seen them; 0 stops.
void fs_test_fail_syncs(int count);
// Callers of fs_fsync_folder_shared now waiting on `folder` for a round
// another caller runs.
int fs_test_shared_sync_waiting(const char* folder);
#endif
