// Shared by the REST reply fuzz targets (rest_reply_*_fuzz.cpp): each target
// runs one group of reply readers, and the tree target the JSON tree and its
// writers. Header-only: only the fuzz build includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/fuzz_test_support.h"

namespace rest_reply_fuzz {

using fuzz_scratch::check;

// A text field holds its terminator; the records are filled with a pattern
// first, so a missing one shows.
template <size_t N>
bool terminated(const char (&text)[N]) {
  return memchr(text, '\0', N) != nullptr;
}

// Every reader parses the reply on its own: the readers see the input's
// first kReaderBytes (the tree target takes inputs whole, deep nesting
// included), and a reply text ends at its first NUL.
constexpr size_t kReaderBytes = 1024;

inline std::string reply_text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size < kReaderBytes ? size : kReaderBytes);
}

constexpr int64_t kNow = 1700000000;

// The target's records, filled with the pattern afresh for each input. One
// set per target, kept between runs: they are large to allocate each time.
template <class Records>
Records* patterned_records() {
  static Records records;
  memset(&records, 0x5A, sizeof records);
  return &records;
}

}  // namespace rest_reply_fuzz

// Every reader allocates and frees a tree per input: with the default 256 MB
// quarantine of freed blocks the allocator keeps touching fresh pages, and
// page faults and cache misses took most of a run. 16 MB still holds the
// blocks of many whole runs, so a use after free within one run shows.
// ASAN_OPTIONS in the environment still overrides this. Each target includes
// this header from its one source file.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "quarantine_size_mb=16";
}
