// Test-only: the object-command requests the node and server send tests
// build over and over (an upload of a whole object at generation 1).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/crypto.h"
#include "transfer/object_cmd.h"

namespace object_test {

using Bytes = std::vector<uint8_t>;

// Bytes first, first + 1, ... (recognisable ids and hashes).
inline void seq(uint8_t* out, uint8_t first, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = (uint8_t)(first + i);
}

// A zeroed request with this id.
inline ObjectRequest fresh_request(uint64_t id) {
  ObjectRequest r;
  memset(&r, 0, sizeof r);
  r.request_id = id;
  return r;
}

// BEGIN of a new upload of `object` (generation 1, 1024-byte chunks).
inline ObjectRequest begin_request(uint64_t id, const Bytes& object, uint8_t file_type = 1) {
  ObjectRequest r = fresh_request(id);
  seq(r.begin.transfer_id, 0x40, 16);
  seq(r.begin.object_id, 0x60, 16);
  seq(r.begin.locker_code, 0x30, 16);
  r.begin.file_type = file_type;
  r.begin.hash_algorithm = OBJECT_HASH_SHA256;
  r.begin.preferred_chunk = 1024;
  r.begin.total_size = object.size();
  r.begin.target_generation = 1;
  crypto_sha256(object.data(), object.size(), r.begin.object_hash);
  return r;
}

// PUT_RANGE of `length` bytes of `object` from `offset` into begin's upload.
inline ObjectRequest put_request(uint64_t id, const ObjectRequest& begin, const Bytes& object, uint64_t offset,
                                 uint32_t length) {
  ObjectRequest r = fresh_request(id);
  memcpy(r.put_range.transfer_id, begin.begin.transfer_id, 16);
  r.put_range.range_offset = offset;
  r.put_range.range_length = length;
  r.put_range.hash_algorithm = OBJECT_HASH_SHA256;
  crypto_sha256(object.data() + offset, length, r.put_range.range_hash);
  return r;
}

inline ObjectRequest status_request(uint64_t id, const ObjectRequest& begin, uint8_t kind, uint16_t max,
                                    uint64_t cursor = 0) {
  ObjectRequest r = fresh_request(id);
  memcpy(r.status.transfer_id, begin.begin.transfer_id, 16);
  r.status.list_kind = kind;
  r.status.max_extents = max;
  r.status.cursor = cursor;
  return r;
}

// COMMIT of begin's whole object.
inline ObjectRequest commit_request(uint64_t id, const ObjectRequest& begin, uint8_t async) {
  ObjectRequest r = fresh_request(id);
  memcpy(r.commit.transfer_id, begin.begin.transfer_id, 16);
  r.commit.total_size = begin.begin.total_size;
  r.commit.hash_algorithm = OBJECT_HASH_SHA256;
  r.commit.async = async;
  memcpy(r.commit.object_hash, begin.begin.object_hash, 32);
  return r;
}

}  // namespace object_test
