// The atomic fields of the core context (desktop_api_context.h) are plain
// 64-bit integers so the record can be zeroed; these read and write them
// through std::atomic_ref, the only way they are touched.
#pragma once

#include <atomic>
#include <cstdint>

#include "desktop_api/desktop_api_context.h"

inline uint64_t context_flag_load(uint64_t& field) { return std::atomic_ref<uint64_t>(field).load(); }
// The same for a reader holding the context as const: the record itself is
// never const, so the atomic load through it is sound.
inline uint64_t context_flag_load(const uint64_t& field) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(field)).load();
}
inline void context_flag_store(uint64_t& field, uint64_t value) { std::atomic_ref<uint64_t>(field).store(value); }
inline uint64_t context_flag_exchange(uint64_t& field, uint64_t value) {
  return std::atomic_ref<uint64_t>(field).exchange(value);
}
// Takes the flag 0 -> 1; true when this caller took it.
inline bool context_flag_take(uint64_t& field) {
  uint64_t expected = 0;
  return std::atomic_ref<uint64_t>(field).compare_exchange_strong(expected, 1);
}

inline bool desktop_api_is_shutting_down(DesktopApiContext* context) {
  return context_flag_load(context->shutting_down) != 0;
}
