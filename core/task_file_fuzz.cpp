// libFuzzer target: task-file text through the record parser and the
// rewrite. Input: one flags byte, the file text, then (after the first NUL)
// a text used as the update's message and member text. Traps when a rewrite
// yields a record that does not read back as what was written, is not valid
// JSON, outgrows the file limit or changes when rewritten unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "core/fuzz_test_support.h"
#include "core/log.h"
#include "core/task_file.h"

namespace {

using fuzz_scratch::check;

const char* const kStatuses[8] = {nullptr, "running", "success", "failed", "cancelled", nullptr, nullptr, nullptr};

void check_fields(const TaskRecordFields& f) {
  check(memchr(f.status, 0, sizeof f.status) != nullptr);
  check(memchr(f.message, 0, sizeof f.message) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const char* body = reinterpret_cast<const char*>(data + 1);
  size_t body_size = size - 1;
  const void* nul = memchr(body, 0, body_size);
  size_t text_size = nul ? static_cast<size_t>(static_cast<const char*>(nul) - body) : body_size;
  std::string text(body, text_size);
  std::string extra = nul ? std::string(body + text_size + 1, body_size - text_size - 1) : std::string();
  extra = extra.c_str();  // up to a second NUL

  TaskRecordFields before;
  CoreResult parsed = task_record_parse(text.data(), text.size(), &before);
  check(parsed == RESULT_SUCCESS || parsed == RESULT_CORRUPT_FILE);
  if (parsed == RESULT_SUCCESS) check_fields(before);

  const char* status = kStatuses[flags & 7];
  const bool force = flags & 8;
  const char* message = (flags & 16) ? extra.c_str() : nullptr;
  const char* members = (flags & 32) ? extra.c_str() : nullptr;
  const int progress = (flags & 64) ? static_cast<int>(extra.size() % 250) - 50 : -1;

  char* out = nullptr;
  size_t out_length = 0;
  CoreResult r = task_record_apply("fuzz-1", text.data(), text.size(), status, progress, message, members, force, &out,
                                   &out_length);
  if (parsed != RESULT_SUCCESS) {
    check(r == RESULT_CORRUPT_FILE || r == RESULT_INVALID_PARAM);
    check(out == nullptr);
    return 0;
  }
  if (r == RESULT_NO_CHANGE) {
    // Only a finished task meets an unforced "running".
    check(status && strcmp(status, "running") == 0 && !force);
    check(strcmp(before.status, "success") == 0 || strcmp(before.status, "failed") == 0);
    check(out == nullptr);
    return 0;
  }
  if (r != RESULT_SUCCESS) {
    check(r == RESULT_INVALID_PARAM && members != nullptr && out == nullptr);
    return 0;
  }
  check(out != nullptr && out[out_length] == '\0' && strlen(out) == out_length);
  check(out_length <= TASK_FILE_MAX_BYTES);
  check(!nlohmann::json::parse(out, out + out_length, nullptr, false).is_discarded());

  TaskRecordFields after;
  check(task_record_parse(out, out_length, &after) == RESULT_SUCCESS);
  check_fields(after);
  if (status) {
    check(strcmp(after.status, status) == 0);
  } else {
    check(strcmp(after.status, before.status[0] ? before.status : "running") == 0);
  }
  check(after.progress == (progress >= 0 ? progress : before.progress));
  if (!message) check(strcmp(after.message, before.message) == 0);
  check(after.has_data == (before.has_data || members != nullptr));

  // A record the core wrote is stable under a rewrite that changes nothing.
  char* again = nullptr;
  size_t again_length = 0;
  check(task_record_apply("fuzz-1", out, out_length, nullptr, -1, nullptr, nullptr, false, &again, &again_length) ==
        RESULT_SUCCESS);
  check(again_length == out_length && memcmp(again, out, out_length) == 0);
  free(again);
  free(out);
  return 0;
}
