// File compression for attachments: a file becomes a zlib-format stream file
// (RFC 1950: header, deflate data, Adler-32) before upload, and is expanded
// after download. Both directions stream through two 1 MiB buffers, so a
// file of any size costs the same memory. The smart mode skips formats that
// are compressed already and gives up when compression saves less than a
// tenth.
#pragma once

#include <cstdint>

#include "core/result.h"

// Modes of file_compress (settings value): 0 off, 2 smart, any other value
// always compresses.
enum : int { FILE_COMPRESS_OFF = 0, FILE_COMPRESS_ALWAYS = 1, FILE_COMPRESS_SMART = 2 };

// Smart mode looks at the first 8 MiB before deciding to go on.
enum : uint64_t { FILE_COMPRESS_PROBE_BYTES = 8ull * 1024 * 1024 };

// Compresses `source` into `target`. The outputs start as not compressed with
// both sizes the source's size; RESULT_SUCCESS with nothing written when the
// mode is off,
// the source is empty, smart mode meets an already-compressed extension, no
// target is given, or smart mode found the saving too small (no target left).
// On success *compressed_out is 1 and *stored_size_out the target's size.
// `file_name` is the name whose extension smart mode reads (the source path's
// when null). RESULT_INVALID_PARAM missing source or output, or a target that
// names the source itself; RESULT_FILE_ERROR source unreadable or any read,
// write or deflate failure (target removed).
CoreResult file_compress(const char* source, const char* target, int mode, const char* file_name, int* compressed_out,
                         uint64_t* source_size_out, uint64_t* stored_size_out);

// Expands a zlib-format stream file; bytes after the stream's end are ignored.
// The output is bounded by the largest attachment the settings accept
// (core_settings_max_attachment_bytes): a sender's stream cannot fill the disk.
// RESULT_SUCCESS done; RESULT_INVALID_PARAM missing path or both name the
// same file; RESULT_MEMORY_ERROR no memory for the buffers; RESULT_FILE_ERROR
// a file cannot be opened, read or written; RESULT_ERROR the decompressor
// cannot start; RESULT_CORRUPT_FILE not a valid stream, cut short, or
// expanding beyond the bound. Every failure after the target was created
// removes it.
CoreResult file_decompress(const char* source, const char* target);

// The same with the output bounded by `max_output_bytes` (0: the settings'
// attachment limit as above); a stream that expands beyond it is refused with
// RESULT_CORRUPT_FILE and a log line, the target removed. `*written_out`
// (optional) gets the
// bytes written on success, 0 otherwise.
CoreResult file_decompress_bounded(const char* source, const char* target, uint64_t max_output_bytes,
                                   uint64_t* written_out);

// Whether smart mode skips this file name (extension compared without case).
bool file_compress_is_precompressed_name(const char* file_name);
