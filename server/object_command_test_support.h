// Test support of the object-command tests: a client of one object store
// that builds request bodies with the client's own encoder and reads the
// answers with the client's decoder (transfer/object_cmd.h), so every answer
// is checked as a client would see it. Included by *_test.cpp files only.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/crypto.h"
#include "core/wire_codec.h"
#include "server/object_command.h"
#include "testing/hash_test_support.h"

namespace objcmd_test {

using Bytes = std::vector<uint8_t>;

// The two owners share the first field and differ in the second, so passing kOther where a helper
// defaults to kOwner changes nothing but that one number.
inline const ObjectOwner kOwner = {2, 4242};
inline const ObjectOwner kOther = {2, 777};

// Each byte is seed + 3 * i + 1 cut to eight bits: seed 1 gives 2, 5, 8 and so on up to 47. The
// first byte is seed + 1, so different seeds always give different ids, while a transfer and an
// object made from the same seed carry identical bytes.
inline std::array<uint8_t, 16> id16(uint8_t seed) {
  std::array<uint8_t, 16> id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed + i * 3 + 1);
  return id;
}

inline Bytes pattern(size_t n, uint32_t seed) { return test_pattern_bytes(n, seed); }

// EXPECT_EQ records a hashing failure but does not stop, so the test goes on to return `h` and is
// already marked failed.
inline std::array<uint8_t, 32> sha(const uint8_t* p, size_t n) {
  std::array<uint8_t, 32> h;
  EXPECT_EQ(crypto_sha256(p, n, h.data()), RESULT_SUCCESS);
  return h;
}

// One answer as the client sees it.
struct Answer {
  // After a refusal only `status` is filled in; `body` stays empty and `reply` stays zeroed.
  uint8_t status = 0;
  Bytes body;
  ObjectReply reply{};
};

// Sends commands to one store, by default as kOwner (`who` null: a session
// without a client identity). The store must stay open while it is used.
class ObjectClient {
 public:
  // The store is borrowed, and nothing in this class opens or closes it.
  explicit ObjectClient(ObjectStore* store) : target_(store) { memset(locker, 0xA5, sizeof locker); }

  // The payment locker every BEGIN names.
  uint8_t locker[16];

  // The encoder fills only the fixed part, whose length depends on the command. `data` is appended
  // raw behind it, which is how PUT_RANGE carries its payload.
  Bytes encode(uint8_t command, const ObjectRequest& r, const Bytes& data = {}) {
    Bytes b(object_request_length(command));
    EXPECT_EQ(object_request_encode(command, &r, b.data(), b.size()), RESULT_SUCCESS);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }

  // Every command helper ends here, so the checks on status, body and echoed id apply to each of
  // them. `body` is sent as given, which lets a test alter encoded bytes first.
  Answer run(uint8_t command, const Bytes& body, const ObjectOwner* who = &kOwner) {
    ServerObjectResult result;
    server_object_command(target_, command, who, body.data(), body.size(), &result);
    Answer a;
    EXPECT_EQ(result.has_status, 1);
    a.status = result.status;
    if (result.status == OBJECT_STATUS_SUCCESS) {
      EXPECT_NE(result.body, nullptr);
      // The body is copied out because the result is released below, and the Answer has to outlive
      // it.
      a.body.assign(result.body, result.body + result.body_length);
      EXPECT_EQ(object_reply_decode(command, a.body.data(), a.body.size(), &a.reply), RESULT_SUCCESS);
      // The request id is read back from byte 8 of the request as sent, big-endian, so a body
      // edited by hand is compared with its edited id.
      EXPECT_EQ(a.reply.request_id, be_get64(body.data() + 8)) << "the request id is echoed";
    } else {
      EXPECT_EQ(result.body, nullptr) << "a refusal has no body";
    }
    // Refusals are released as well, and the pointer must be null afterwards in both cases.
    object_command_result_free(&result);
    EXPECT_EQ(result.body, nullptr);
    return a;
  }

  static ObjectRequest request(uint64_t id) {
    ObjectRequest r;
    // Zeroing first means that any field a helper leaves unset is encoded as zero and not as stack
    // garbage.
    memset(&r, 0, sizeof r);
    r.request_id = id;
    return r;
  }

  // BEGIN of `size` bytes of hash `hash` as transfer `t` for object `o`.
  ObjectRequest begin_request(uint8_t t, uint8_t o, uint64_t size, const std::array<uint8_t, 32>& hash,
                              uint64_t target = 1, uint8_t replace = 0, uint64_t current = 0, uint32_t chunk = 0) {
    ObjectRequest r = request(1000 + t);
    memcpy(r.begin.transfer_id, id16(t).data(), 16);
    memcpy(r.begin.object_id, id16(o).data(), 16);
    memcpy(r.begin.locker_code, locker, 16);
    r.begin.file_type = 3;
    r.begin.hash_algorithm = OBJECT_HASH_SHA256;
    // `replace` goes into the operation field unchanged. With the defaults, the request expects
    // generation 0 and targets generation 1.
    r.begin.operation = replace;
    r.begin.requested_storage_class = 2;
    r.begin.preferred_chunk = chunk;
    r.begin.total_size = size;
    r.begin.expected_generation = current;
    r.begin.target_generation = target;
    memcpy(r.begin.object_hash, hash.data(), 32);
    return r;
  }
  Answer begin(uint8_t t, uint8_t o, const Bytes& bytes, uint64_t target = 1, uint8_t replace = 0,
               uint64_t current = 0, const ObjectOwner* who = &kOwner) {
    // Size and hash both come from `bytes`, so this BEGIN is consistent with itself; for a
    // mismatch, build the request with begin_request and run it directly.
    const auto hash = sha(bytes.data(), bytes.size());
    return run(OBJECT_CMD_BEGIN,
               encode(OBJECT_CMD_BEGIN, begin_request(t, o, bytes.size(), hash, target, replace, current)), who);
  }
  Bytes put_body(uint8_t t, uint64_t offset, const uint8_t* data, size_t n) {
    ObjectRequest r = request(2000 + offset);
    memcpy(r.put_range.transfer_id, id16(t).data(), 16);
    r.put_range.range_offset = offset;
    r.put_range.range_length = (uint32_t)n;
    r.put_range.hash_algorithm = OBJECT_HASH_SHA256;
    // The hash covers just the `n` bytes of this range, unlike the whole-object hash in BEGIN and
    // COMMIT.
    memcpy(r.put_range.range_hash, sha(data, n).data(), 32);
    return encode(OBJECT_CMD_PUT_RANGE, r, Bytes(data, data + n));
  }
  Answer put(uint8_t t, uint64_t offset, const uint8_t* data, size_t n) {
    return run(OBJECT_CMD_PUT_RANGE, put_body(t, offset, data, n));
  }
  Answer status(uint8_t t, uint8_t kind, uint64_t cursor = 0, uint16_t max = 256) {
    ObjectRequest r = request(3000);
    memcpy(r.status.transfer_id, id16(t).data(), 16);
    r.status.cursor = cursor;
    r.status.list_kind = kind;
    r.status.max_extents = max;
    return run(OBJECT_CMD_TRANSFER_STATUS, encode(OBJECT_CMD_TRANSFER_STATUS, r));
  }
  // `bytes` is the complete object, not the last range, since both the total size and the hash are
  // taken from it.
  Bytes commit_body(uint8_t t, const Bytes& bytes) {
    ObjectRequest r = request(4000 + t);
    memcpy(r.commit.transfer_id, id16(t).data(), 16);
    r.commit.total_size = bytes.size();
    r.commit.hash_algorithm = OBJECT_HASH_SHA256;
    memcpy(r.commit.object_hash, sha(bytes.data(), bytes.size()).data(), 32);
    return encode(OBJECT_CMD_COMMIT, r);
  }
  Answer commit(uint8_t t, const Bytes& bytes) { return run(OBJECT_CMD_COMMIT, commit_body(t, bytes)); }
  Answer abort(uint8_t t, const ObjectOwner* who = &kOwner) {
    ObjectRequest r = request(5000);
    memcpy(r.abort.transfer_id, id16(t).data(), 16);
    return run(OBJECT_CMD_ABORT, encode(OBJECT_CMD_ABORT, r), who);
  }
  Answer info(uint8_t o, uint64_t generation = 0, const ObjectOwner* who = &kOwner) {
    ObjectRequest r = request(6000);
    memcpy(r.info.object_id, id16(o).data(), 16);
    // The file type has to stay the 3 that begin_request sends, as it does in get, del and entry.
    r.info.file_type = 3;
    r.info.generation = generation;
    return run(OBJECT_CMD_INFO, encode(OBJECT_CMD_INFO, r), who);
  }
  Answer get(uint8_t o, uint64_t offset, uint32_t length, uint64_t generation = 0) {
    ObjectRequest r = request(7000);
    memcpy(r.get_range.object_id, id16(o).data(), 16);
    r.get_range.file_type = 3;
    r.get_range.generation = generation;
    r.get_range.range_offset = offset;
    r.get_range.range_length = length;
    return run(OBJECT_CMD_GET_RANGE, encode(OBJECT_CMD_GET_RANGE, r));
  }
  // DELETE with the raw generation fields (the client encoder insists on a
  // new generation above the expected one; the server does not).
  Answer del(uint8_t o, uint64_t expected, uint64_t generation, const ObjectOwner* who = &kOwner) {
    ObjectRequest r = request(8000);
    memcpy(r.del.object_id, id16(o).data(), 16);
    r.del.file_type = 3;
    // Generations 0 and 1 are there to satisfy the encoder, and both are overwritten below.
    r.del.expected_generation = 0;
    r.del.tombstone_generation = 1;
    Bytes b = encode(OBJECT_CMD_DELETE, r);
    // The expected generation occupies bytes 40 to 47 and the new one bytes 48 to 55, both
    // big-endian. A call with 5 and 5 therefore reaches the server as an equal pair. These offsets
    // must follow the DELETE layout if it changes.
    be_put64(b.data() + 40, expected);
    be_put64(b.data() + 48, generation);
    return run(OBJECT_CMD_DELETE, b, who);
  }

  // A whole upload: BEGIN, one PUT_RANGE, COMMIT.
  void store_object(uint8_t t, uint8_t o, const Bytes& bytes, uint64_t target = 1, uint8_t replace = 0,
                    uint64_t current = 0) {
    // A failed ASSERT_EQ leaves this function only, so later steps are skipped but the calling
    // test carries on unless it checks for a fatal failure.
    ASSERT_EQ(begin(t, o, bytes, target, replace, current).status, OBJECT_STATUS_SUCCESS);
    ASSERT_EQ(put(t, 0, bytes.data(), bytes.size()).status, OBJECT_STATUS_SUCCESS);
    ASSERT_EQ(commit(t, bytes).status, OBJECT_STATUS_SUCCESS);
  }

  // The lock covers the lookup alone and is released on return, so read the entry before sending a
  // command that may change it.
  StoredObject* entry(uint8_t o) {
    RecursiveMutexLock held(target_->lock);
    return object_store_find_object(target_, id16(o).data(), 3);
  }
  // The search is made under kOwner, whichever owner was passed to begin.
  UploadTransfer* upload(uint8_t t) {
    RecursiveMutexLock held(target_->lock);
    return object_store_find_transfer(target_, &kOwner, id16(t).data());
  }

 protected:
  ObjectStore* target_;
};

}  // namespace objcmd_test
