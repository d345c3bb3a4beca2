/*
 * Both folder calls go to fs_mkdir_p with one shared mode, existence is tested with access(), and
 * the receipt hook gives a fixed refusal.
 */
#include "core/core_glue.h"

#include <unistd.h>

#include "core/fs_durable.h"

namespace {
// What callers historically passed; fs_mkdir_p makes every folder 0700.
constexpr int kRequestedMode = 0755;
}  // namespace

CoreResult core_ensure_dir(const char* path) { return fs_mkdir_p(path, kRequestedMode); }

CoreResult core_ensure_dir_send(const char* path) { return fs_mkdir_p(path, kRequestedMode); }

bool fs_path_accessible(const char* path) { return path != nullptr && access(path, F_OK) == 0; }

CoreResult core_receipt_write_unavailable(const char*, const char*, const char*, char* path_out,
                                          size_t path_out_size) {
  // The size test matters: with a size of 0, even the terminator would land outside the caller's
  // buffer.
  if (path_out != nullptr && path_out_size > 0) path_out[0] = '\0';
  return RESULT_NOT_SUPPORTED;
}
