// File and folder basics every module uses: whole reads and writes on a
// descriptor, reading a whole small file, existence tests, and the one call
// that makes folders.
//
// Folder mode rule: every folder this program makes gets mode 0700 (all of
// them live under the data folder or hold private files). Files written here
// get 0600. Nothing here syncs; the durable moves live in core/fs_durable.
//
// Descriptor calls retry EINTR and keep errno from the failing call. No
// function keeps state; all may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

enum : unsigned { FILE_IO_DIR_MODE = 0700, FILE_IO_FILE_MODE = 0600 };

// ---------------------------------------------------------------------------
// Descriptors

// Reads until `size` bytes or the end of the file. The count read (less than
// `size` only at the end), or -1 on an error.
ssize_t file_io_read_upto(int fd, void* buffer, size_t size);
// True when exactly `size` bytes were read; false on an error or an early end.
bool file_io_read_exact(int fd, void* buffer, size_t size);
// True when all `size` bytes were written.
bool file_io_write_all(int fd, const void* data, size_t size);
// The same at a file offset (pread / pwrite); the descriptor's position stays.
bool file_io_pread_exact(int fd, void* buffer, size_t size, uint64_t offset);
bool file_io_pwrite_all(int fd, const void* data, size_t size, uint64_t offset);
// Opens a file or folder read-only (close-on-exec). The descriptor, or -1.
int file_io_open_read(const char* path);

// ---------------------------------------------------------------------------
// Whole files

// Reads the whole regular file into `out` (replaced). RESULT_SUCCESS;
// RESULT_INVALID_PARAM for a null argument; RESULT_NOT_FOUND when nothing is
// at the path; RESULT_CORRUPT_FILE when it is longer than `max_size` bytes
// (nothing kept); RESULT_FILE_ERROR when it cannot be opened or read.
CoreResult file_io_read_file(const char* path, std::string* out, size_t max_size);
CoreResult file_io_read_file(const char* path, std::vector<uint8_t>* out, size_t max_size);
// Creates or truncates the file (mode 0600 when created) and writes `data`.
// Not synced. RESULT_SUCCESS, RESULT_INVALID_PARAM, or RESULT_FILE_ERROR
// (a partly written file is left for the caller to remove or rewrite).
CoreResult file_io_write_file(const char* path, const void* data, size_t size);

// ---------------------------------------------------------------------------
// Tests on paths (links are followed; false for a null or empty path)

bool file_io_exists(const char* path);
bool file_io_is_dir(const char* path);
bool file_io_is_file(const char* path);  // a regular file
// The same without following a final link: a dangling link exists, and a link
// to a file is no regular file.
bool file_io_exists_nofollow(const char* path);
bool file_io_is_file_nofollow(const char* path);

// ---------------------------------------------------------------------------
// Folders

// Makes the folder, with its missing parents when `parents` is set, each
// with FILE_IO_DIR_MODE. RESULT_SUCCESS when a folder (or a link to one) is
// at the path afterwards; `created_out`, when given, tells whether this call
// made the last component (callers that need a fresh folder check it).
// RESULT_INVALID_PARAM for a null, empty or over-long path; RESULT_FILE_ERROR
// otherwise (errno from the failing mkdir).
CoreResult file_io_make_dir(const char* path, bool parents, bool* created_out = nullptr);

// ---------------------------------------------------------------------------
// Named folder makers other modules call

// Make the folder with its missing parents (file_io_make_dir). The first
// serves lockers, the server registry and the desktop facade; the second the
// send side (receipts, sent archive, send log). RESULT_SUCCESS when the
// folder exists at the end; RESULT_INVALID_PARAM for a missing path;
// RESULT_FILE_ERROR otherwise.
CoreResult core_ensure_dir(const char* path);
CoreResult core_ensure_dir_send(const char* path);
