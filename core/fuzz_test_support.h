// Shared by the libFuzzer targets (*_fuzz.cpp): one private scratch folder
// per process, memory-backed when /dev/shm is writable, removed with
// everything in it when the process ends; a property check; and silenced
// logging. Header-only:
// only the fuzz build includes it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/executor.h"
#include "core/log.h"
#include "core/platform.h"

namespace fuzz_scratch {

inline const std::string& folder() {
  static const std::string path = [] {
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp != nullptr && tmp[0] != '\0' ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/ombrix_fuzz_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    return pattern;
  }();
  static const bool cleanup = [] {
    return atexit([] {
             std::error_code ignored;
             std::filesystem::remove_all(folder(), ignored);
           }) == 0;
  }();
  (void)cleanup;
  return path;
}

// "<folder>/<name>", with the sub-folders of `name` created.
inline std::string path(const std::string& name) {
  std::string full = folder() + "/" + name;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ignored);
  return full;
}

// Replaces the file with the bytes; false when it cannot be written.
inline bool write(const std::string& full_path, const uint8_t* data, size_t size) {
  FILE* f = fopen(full_path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

// Stops the fuzzer with a crash (and the input kept) when a property fails.
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Drops every log line: the readers log each refusal, and the fuzzer makes
// millions of them.
inline void quiet_logs() {
  log_set_sink([](const LogRecord*, void*) {}, nullptr);
  log_set_level(LOG_ERROR + 1);
}

// LLVMFuzzerInitialize of the targets that need nothing but quiet logs.
inline int quiet_init() {
  quiet_logs();
  return 0;
}

// LLVMFuzzerInitialize of the targets whose readers resolve stored paths:
// quiet logs and the scratch folder as the data folder.
inline int quiet_init_in_scratch() {
  quiet_logs();
  platform_set_data_dir(folder().c_str());
  return 0;
}

// A 25-node run for reply readers: the first `answering` nodes answered
// `status` with the same body (borrowed: it must outlive the results), the
// others timed out. The results are cleared first.
inline void answer_nodes(ExecutorResults* results, uint8_t status, int answering, uint8_t* body, size_t length) {
  *results = ExecutorResults{};
  for (int n = 0; n < EXECUTOR_NODE_COUNT; n++) {
    NodeResult& r = results->nodes[n];
    r.node_index = (uint8_t)n;
    r.sent = 1;
    if (n >= answering) {
      r.timed_out = 1;
      continue;
    }
    r.answered = r.parsed = r.authenticated = r.response_held = 1;
    r.status = status;
    r.response.status = status;
    r.response.body = length == 0 ? nullptr : body;
    r.response.body_len = length;
  }
}

// Targets that fuzz several kinds of input: the first byte picks the kind,
// the rest is the input. An empty input tests nothing.
using Case = void (*)(const uint8_t* bytes, size_t size);
template <size_t N>
inline int dispatch(const Case (&cases)[N], const uint8_t* data, size_t size) {
  if (size >= 1) cases[data[0] % N](data + 1, size - 1);
  return 0;
}

}  // namespace fuzz_scratch
