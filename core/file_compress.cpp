/*
 * Compresses a file into a zlib stream and expands it again, one block at a time, so memory use
 * does not grow with file size. Both directions open their files and stream through
 * open_pair_with_stream, loop over read, convert and write, then close everything and remove the
 * target unless its content is to be kept. Compression may also succeed without compressing: the
 * caller learns from *compressed_out whether the target or the source holds the data. Expansion is
 * limited by an output bound checked before each write.
 */
#include "core/file_compress.h"

#include <strings.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/core_settings.h"
#include "core/log.h"
#include "core/log_report.h"
#include "core/platform.h"

namespace {

constexpr size_t kBlock = 1024 * 1024;  // each of the two stream buffers

// Written without the dot and matched ignoring case, so "jpg" covers "JPG" too.
const char* const kPrecompressed[] = {
    "jpg",  "jpeg", "png", "gif", "webp", "bmp", "mp4", "mov", "mkv", "avi", "webm", "mp3",  "aac",  "ogg",
    "flac", "zip",  "gz",  "tgz", "bz2",  "xz",  "7z",  "rar", "zst", "pdf", "docx", "xlsx", "pptx",
};

// Saving rule of smart mode: output above 9/10 of input is not worth it.
bool saves_too_little(uint64_t out_bytes, uint64_t in_bytes) { return out_bytes * 10 > in_bytes * 9; }
// Differs from saves_too_little only at the exact tie: 900 of 1000 bytes gives 9000 >= 9000, but
// not 9000 > 9000. The probe lets a tie go on; the final check drops it.
bool at_least_nine_tenths(uint64_t out_bytes, uint64_t in_bytes) { return out_bytes * 10 >= in_bytes * 9; }

// Allocation does not throw, so ok() must be checked before either buffer is used. Both are freed
// on every return path.
struct Buffers {
  std::unique_ptr<uint8_t[]> in{new (std::nothrow) uint8_t[kBlock]};
  std::unique_ptr<uint8_t[]> out{new (std::nothrow) uint8_t[kBlock]};
  bool ok() const { return in && out; }
};

// Compares device and inode rather than paths, so a link to the source is recognised too. A target
// that does not exist yet fails stat and counts as different.
bool same_file(const char* a, FILE* opened_a, const char* b) {
  (void)a;
  struct stat sa, sb;
  return fstat(fileno(opened_a), &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool write_block(FILE* f, const uint8_t* data, size_t n) { return n == 0 || fwrite(data, 1, n, f) == n; }

// Opens the source for reading and the target for writing, refusing a target
// that names the source itself. RESULT_SUCCESS with both open,
// RESULT_INVALID_PARAM for the same file, RESULT_FILE_ERROR when either
// cannot be opened (nothing left open).
CoreResult open_pair(const char* source, const char* target, FILE** in, FILE** out) {
  *in = os_fopen(source, "rb");
  if (!*in) return RESULT_FILE_ERROR;
  // Must come before the target is opened: "wb" truncates, which would empty the source if both
  // were one file.
  if (same_file(source, *in, target)) {
    fclose(*in);
    return RESULT_INVALID_PARAM;
  }
  *out = os_fopen(target, "wb");
  if (!*out) {
    fclose(*in);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

// open_pair, then a zeroed zlib stream started by `start` (deflateInit or
// inflateInit). When the stream cannot start: `start_failed`, with both files
// closed and the target removed.
CoreResult open_pair_with_stream(const char* source, const char* target, FILE** in, FILE** out, z_stream* z,
                                 int (*start)(z_stream*), CoreResult start_failed) {
  CoreResult opened = open_pair(source, target, in, out);
  if (opened != RESULT_SUCCESS) return opened;
  // Null allocator fields make zlib use its own default allocation functions.
  memset(z, 0, sizeof *z);
  if (start(z) != Z_OK) {
    fclose(*in);
    fclose(*out);
    os_unlink(target);
    return start_failed;
  }
  return RESULT_SUCCESS;
}

}  // namespace

// Looks only at the last extension of the last path component: "a.zip/notes" has none, and
// "x.tar.gz" is judged by "gz". A name ending in a dot gives false.
bool file_compress_is_precompressed_name(const char* file_name) {
  if (!file_name) return false;
  const char* base = strrchr(file_name, '/');
  base = base ? base + 1 : file_name;
  const char* dot = strrchr(base, '.');
  if (!dot || !dot[1]) return false;
  for (const char* ext : kPrecompressed)
    if (strcasecmp(dot + 1, ext) == 0) return true;
  return false;
}

// The sizes are preset to "stored as is", so each early success below reports the source size with
// *compressed_out at 0. Only a finished stream that is kept changes them.
CoreResult file_compress(const char* source, const char* target, int mode, const char* file_name, int* compressed_out,
                         uint64_t* source_size_out, uint64_t* stored_size_out) {
  if (!source || !compressed_out || !source_size_out || !stored_size_out) return RESULT_INVALID_PARAM;
  *compressed_out = 0;
  struct stat st;
  if (stat(source, &st) != 0) return RESULT_FILE_ERROR;
  uint64_t source_size = (uint64_t)st.st_size;
  *source_size_out = source_size;
  *stored_size_out = source_size;
  const bool smart = mode == FILE_COMPRESS_SMART;
  if (mode == FILE_COMPRESS_OFF || source_size == 0 || !target) return RESULT_SUCCESS;
  // A given file_name takes precedence over the source path, whose extension may differ.
  if (smart && file_compress_is_precompressed_name(file_name ? file_name : source)) return RESULT_SUCCESS;

  Buffers buf;
  if (!buf.ok()) return RESULT_FILE_ERROR;
  FILE* in = nullptr;
  FILE* out = nullptr;
  z_stream z;
  // deflateInit is a macro, so its address cannot be passed; a lambda without captures converts to
  // the function pointer needed.
  const auto start = [](z_stream* stream) { return deflateInit(stream, Z_DEFAULT_COMPRESSION); };
  CoreResult opened = open_pair_with_stream(source, target, &in, &out, &z, start, RESULT_FILE_ERROR);
  if (opened != RESULT_SUCCESS) return opened;

  uint64_t consumed = 0, written = 0;
  // Outside smart mode the probe counts as already done, so it never stops the loop.
  bool failed = false, gave_up = false, probed = !smart;
  for (bool finished = false; !finished && !failed && !gave_up;) {
    size_t got = upload_timing_fread(buf.in.get(), 1, kBlock, in);
    if (ferror(in)) {
      failed = true;
      break;
    }
    // Valid only after the read. If a read ends exactly at the file's end without setting the
    // flag, the next one gets 0 bytes, and Z_FINISH with no input still completes the stream.
    int flush = feof(in) ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = buf.in.get();
    z.avail_in = (uInt)got;
    do {
      z.next_out = buf.out.get();
      z.avail_out = (uInt)kBlock;
      int zr = deflate(&z, flush);
      // Z_BUF_ERROR is not a failure here: it only means no progress was possible, as when the
      // previous call exactly filled the output and nothing was left.
      if (zr == Z_STREAM_ERROR) {
        failed = true;
        break;
      }
      size_t produced = kBlock - z.avail_out;
      if (!write_block(out, buf.out.get(), produced)) {
        failed = true;
        break;
      }
      written += produced;
      if (zr == Z_STREAM_END) finished = true;
    } while (z.avail_out == 0 && !finished);
    consumed += got;
    // Runs once, at the first block boundary past the threshold. Output still held inside deflate
    // is not in `written`, so the estimate leans towards going on.
    if (!probed && !failed && consumed >= FILE_COMPRESS_PROBE_BYTES) {
      probed = true;
      if (saves_too_little(written, consumed)) gave_up = true;
    }
    if (flush == Z_FINISH && !finished && !failed) failed = true;  // deflate must end at the source's end
  }
  deflateEnd(&z);
  fclose(in);
  // Closing flushes buffered output, so a full disk may show up only here.
  if (fclose(out) != 0) failed = true;
  if (failed || gave_up) {
    os_unlink(target);
    return failed ? RESULT_FILE_ERROR : RESULT_SUCCESS;
  }
  // Covers sources too short for the probe and those that compress worse later on. Other modes
  // keep the result whatever its size.
  if (smart && at_least_nine_tenths(written, source_size)) {
    os_unlink(target);
    return RESULT_SUCCESS;
  }
  *compressed_out = 1;
  *stored_size_out = written;
  // The name never reaches the log: its place holds "[FILENAME]".
  log_info(LOG_CMD, "compress: [FILENAME] %llu -> %llu bytes (%.1f%%)", (unsigned long long)source_size,
           (unsigned long long)written, source_size ? 100.0 * (double)written / (double)source_size : 0.0);
  return RESULT_SUCCESS;
}

CoreResult file_decompress(const char* source, const char* target) {
  // Passing 0 selects the configured attachment limit, so this form is bounded as well.
  return file_decompress_bounded(source, target, 0, nullptr);
}

// *written_out is nonzero only after success; a failure during expansion removes the partial
// target.
CoreResult file_decompress_bounded(const char* source, const char* target, uint64_t max_output_bytes,
                                   uint64_t* written_out) {
  if (written_out) *written_out = 0;
  if (!source || !target) return RESULT_INVALID_PARAM;
  const uint64_t limit = max_output_bytes ? max_output_bytes : core_settings_max_attachment_bytes();
  Buffers buf;
  if (!buf.ok()) return RESULT_MEMORY_ERROR;
  FILE* in = nullptr;
  FILE* out = nullptr;
  z_stream z;
  const auto start = [](z_stream* stream) { return inflateInit(stream); };
  CoreResult opened = open_pair_with_stream(source, target, &in, &out, &z, start, RESULT_ERROR);
  if (opened != RESULT_SUCCESS) return opened;

  CoreResult result = RESULT_SUCCESS;
  bool ended = false;
  uint64_t written = 0;
  while (!ended && result == RESULT_SUCCESS) {
    size_t got = upload_timing_fread(buf.in.get(), 1, kBlock, in);
    if (ferror(in)) {
      result = RESULT_FILE_ERROR;
      break;
    }
    if (got == 0) {
      result = RESULT_CORRUPT_FILE;  // the source ended before the stream did
      break;
    }
    z.next_in = buf.in.get();
    z.avail_in = (uInt)got;
    // Inflate until this block is used up (output not filled) or the stream ends.
    do {
      z.next_out = buf.out.get();
      z.avail_out = (uInt)kBlock;
      int zr = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR is left out on purpose: it comes when the input ran out just as the output
      // filled, and the next block continues the stream.
      if (zr == Z_NEED_DICT || zr == Z_DATA_ERROR || zr == Z_STREAM_ERROR || zr == Z_MEM_ERROR) {
        result = RESULT_CORRUPT_FILE;
        break;
      }
      size_t produced = kBlock - z.avail_out;
      // `written` never exceeds `limit`, so the subtraction cannot wrap. With limit 100 and 90
      // written, 10 more bytes pass and 11 are refused.
      if (produced > limit - written) {
        // A stream that expands past what it may be is refused before its
        // excess reaches the disk.
        log_warn(LOG_CMD, "decompress: output exceeds %llu bytes; refused", (unsigned long long)limit);
        result = RESULT_CORRUPT_FILE;
        break;
      }
      if (!write_block(out, buf.out.get(), produced)) {
        result = RESULT_FILE_ERROR;
        break;
      }
      written += produced;
      if (zr == Z_STREAM_END) ended = true;
    } while (!ended && z.avail_out == 0);
  }
  inflateEnd(&z);
  fclose(in);
  // An earlier error is kept; a failed close replaces only success.
  if (fclose(out) != 0 && result == RESULT_SUCCESS) result = RESULT_FILE_ERROR;
  if (result != RESULT_SUCCESS)
    os_unlink(target);
  else if (written_out)
    *written_out = written;
  return result;
}
