// libFuzzer target: the small files of the data folder's "Updates" as a
// damaged folder or another program could leave them. The first byte picks
// the file: "current_update.txt", read into a status (every text field ends
// inside its buffer), or "failed_updates.txt", looked up with and without a hash and
// with output buffers of several sizes (the copy always ends inside the
// buffer). Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/fuzz_test_support.h"
#include "updates/update_check.h"
#include "updates/update_staging.h"

namespace {

using fuzz_scratch::check;

template <size_t N>
bool ends(const char (&text)[N]) {
  return memchr(text, 0, N) != nullptr;
}

std::string folder() { return fuzz_scratch::folder() + "/data"; }

void write_file(const char* name, const uint8_t* data, size_t size) {
  const std::string path = fuzz_scratch::path(std::string("data/" UPDATE_FOLDER_NAME "/") + name);
  if (!fuzz_scratch::write(path, data, size)) abort();
}

void current(const uint8_t* data, size_t size) {
  write_file(UPDATE_FAILED_FILE, nullptr, 0);
  write_file(UPDATE_CURRENT_FILE, data, size);
  UpdateStatus status;
  memset(&status, 0, sizeof status);
  current_update_read(folder().c_str(), &status);
  check(ends(status.staged_version) && ends(status.package_path) && ends(status.sha256));
  check(status.staged_update_available <= 1);
}

void failed(const uint8_t* data, size_t size) {
  write_file(UPDATE_FAILED_FILE, data, size);
  const std::string dir = folder();
  const char* sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const int any = failed_updates_lookup(dir.c_str(), "11.01.2026", nullptr, nullptr, 0);
  const int with_sha = failed_updates_lookup(dir.c_str(), "11.01.2026", sha, nullptr, 0);
  check((any == 0 || any == 1) && (with_sha == 0 || with_sha == 1) && with_sha <= any);
  for (size_t n : {1, 5, 32}) {
    char out[32];
    memset(out, 'x', sizeof out);
    out[0] = '\0';
    failed_updates_lookup(dir.c_str(), nullptr, nullptr, out, n);
    check(memchr(out, 0, n) != nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr fuzz_scratch::Case kCases[] = {current, failed};
  return fuzz_scratch::dispatch(kCases, data, size);
}
