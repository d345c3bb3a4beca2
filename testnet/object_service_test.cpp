// The simulated object store, driven with raw command bodies over the real
// transport (TCP, encryption type 1), so that its rules are checked without
// the client codec: identity checks, repeated and conflicting BEGINs, range
// checks, verification at COMMIT, generations, tombstones and ownership.
#include "testnet/object_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/node_frame.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/wire_codec.h"
#include "testing/coin_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/net_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Coin = CoinRecord;

using Answer = TestNodeAnswer;

// Request bodies, written at their offsets.
struct Body {
  Bytes b;
  Body(uint8_t command, uint64_t request_id) {
    static const uint16_t kLength[] = {144, 80, 48, 80, 32, 48, 64, 16, 56};
    b.assign(kLength[command - 76], 0);
    be_put16(b.data(), 1);
    be_put16(b.data() + 2, (uint16_t)b.size());
    be_put64(b.data() + 8, request_id);
  }
  Body& id(size_t o, uint8_t first) {
    for (int i = 0; i < 16; i++) b[o + i] = (uint8_t)(first + i);
    return *this;
  }
  Body& u8(size_t o, uint8_t v) {
    b[o] = v;
    return *this;
  }
  Body& u32(size_t o, uint32_t v) {
    be_put32(b.data() + o, v);
    return *this;
  }
  Body& u64(size_t o, uint64_t v) {
    be_put64(b.data() + o, v);
    return *this;
  }
  Body& raw(size_t o, const uint8_t* p, size_t n) {
    memcpy(b.data() + o, p, n);
    return *this;
  }
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test_start_tcp_net_in(&sim_, dir_), RESULT_SUCCESS);
    net_ = sim_.net();
    ASSERT_EQ(object_service_start(net_, (dir_ + "/nodes").c_str(), &svc_), RESULT_SUCCESS);
    owner_ = test_coin(2, 5001, 0x21);
    other_ = test_coin(2, 5002, 0x42);
    key_ = test_coin(1, 6001, 0x63);
    ASSERT_EQ(test_net_register_coins(net_, {&owner_, &other_, &key_}), RESULT_SUCCESS);
  }
  void TearDown() override {
    sim_.stop();
    transport_shutdown();
    object_service_stop(svc_);
    platform_set_data_dir(nullptr);
  }
  // The network and the service stopped and started again on the same folders.
  void restart() {
    TearDown();
    svc_ = nullptr;
    SetUp();
  }

  // Sends prefix + body + data to `node` as `who`; the reply's status and body.
  Answer call(int node, uint8_t command, const Body& body, const Bytes& data = {}, const Coin* who = nullptr,
              const uint8_t* an_override = nullptr) {
    const Coin& id = who ? *who : owner_;
    Bytes payload(32, 0);
    be_put16(payload.data() + 8, 6);
    payload[10] = (uint8_t)id.denomination;
    be_put32(payload.data() + 11, id.serial_number);
    payload[15] = 1;
    memcpy(payload.data() + 16, an_override ? an_override : id.an[node], 16);
    payload.insert(payload.end(), body.b.begin(), body.b.end());
    payload.insert(payload.end(), data.begin(), data.end());

    KeyMaterial key = test_coin_key_material(key_, node);
    Answer a = test_node_call(net_, node, 6, command, payload, &key);
    if (a.rc == RESULT_SUCCESS) {
      EXPECT_EQ(a.proof_result, KALDU_PROOF_AUTHENTICATED);
    }
    return a;
  }

  // BEGIN of `object` as transfer `tid`, object id `oid`.
  Body begin(uint8_t tid, uint8_t oid, const Bytes& object, uint8_t operation = 0, uint64_t expected = 0,
             uint64_t target = 1) {
    uint8_t h[32];
    crypto_sha256(object.data(), object.size(), h);
    Body b(76, ++rid_);
    b.id(16, tid).id(32, oid).id(48, 0x30).u8(64, 1).u8(73, 1).u8(74, operation).u32(84, 4096);
    b.u64(88, object.size()).u64(96, expected).u64(104, target).raw(112, h, 32);
    return b;
  }
  Body put(uint8_t tid, const Bytes& object, uint64_t offset, uint32_t length, Bytes* data) {
    data->assign(object.begin() + (long)offset, object.begin() + (long)(offset + length));
    uint8_t h[32];
    crypto_sha256(data->data(), data->size(), h);
    Body b(77, ++rid_);
    b.id(16, tid).u64(32, offset).u32(40, length).u8(44, 1).raw(48, h, 32);
    return b;
  }
  Body commit(uint8_t tid, const Bytes& object, uint8_t async = 0) {
    uint8_t h[32];
    crypto_sha256(object.data(), object.size(), h);
    Body b(79, ++rid_);
    b.id(16, tid).u64(32, object.size()).u8(40, 1).u8(41, async).raw(48, h, 32);
    return b;
  }
  // BEGIN, every byte in one range, COMMIT; the COMMIT's answer.
  Answer upload(int node, uint8_t tid, uint8_t oid, const Bytes& object, uint8_t operation = 0, uint64_t expected = 0,
                uint64_t target = 1, const Coin* who = nullptr) {
    Answer a = call(node, 76, begin(tid, oid, object, operation, expected, target), {}, who);
    if (a.status != 250) return a;
    Bytes data;
    a = call(node, 77, put(tid, object, 0, (uint32_t)object.size(), &data), data, who);
    if (a.status != 250) return a;
    return call(node, 79, commit(tid, object), {}, who);
  }
  Body info(uint8_t oid, uint64_t generation = 0) { return Body(81, ++rid_).id(16, oid).u8(32, 1).u64(40, generation); }
  Body del(uint8_t oid, uint64_t expected, uint64_t tombstone) {
    return Body(84, ++rid_).id(16, oid).u8(32, 1).u64(40, expected).u64(48, tombstone);
  }

  TestDir tmp_{"objsvc"};
  const std::string dir_ = tmp_.path();
  SimNet sim_;
  Testnet* net_ = nullptr;
  ObjectService* svc_ = nullptr;
  Coin owner_{}, other_{}, key_{};
  uint64_t rid_ = 100;
};

Bytes object_of(size_t n, uint8_t salt = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(i * 7 + salt);
  return b;
}

TEST_F(Service, IdentityAndHeadChecks) {
  const Bytes obj = object_of(100);
  uint8_t wrong[16] = {1};
  EXPECT_EQ(call(4, 76, begin(0x10, 0x20, obj), {}, nullptr, wrong).status, 200);  // Invalid AN
  Body v2 = begin(0x10, 0x20, obj);
  v2.b[1] = 2;
  EXPECT_EQ(call(4, 76, v2).status, 219);
  Body flags = begin(0x10, 0x20, obj);
  flags.b[7] = 1;
  EXPECT_EQ(call(4, 76, flags).status, 198);
  Body extra = Body(80, 1).id(16, 0x10);
  EXPECT_EQ(call(4, 80, extra, Bytes(3, 0)).status, 198);  // trailing bytes on ABORT
  // The request id is echoed in every reply head.
  const Answer a = call(4, 83, Body(83, 0xABCDEF));
  ASSERT_EQ(a.status, 250);
  ASSERT_GE(a.body.size(), 16u);
  EXPECT_EQ(be_get64(a.body.data() + 8), 0xABCDEFu);
  EXPECT_EQ(be_get16(a.body.data() + 2), 80);
}

TEST_F(Service, BeginRules) {
  const Bytes obj = object_of(10000);
  const Answer a = call(1, 76, begin(0x10, 0x20, obj));
  ASSERT_EQ(a.status, 250);
  EXPECT_EQ(be_get32(a.body.data() + 32), 4096u);  // asked 4096, below the node's maximum
  // Same transfer id, same request: the same upload. Different object: conflict.
  EXPECT_EQ(call(1, 76, begin(0x10, 0x20, obj)).status, 250);
  EXPECT_EQ(call(1, 76, begin(0x10, 0x21, obj)).status, 234);
  // Without a locker: free by default, payment required where the node asks for it. Too large: 220.
  Body no_locker = begin(0x11, 0x22, obj);
  memset(no_locker.b.data() + 48, 0, 16);
  EXPECT_EQ(call(2, 76, no_locker).status, 250);
  ObjectServiceKnobs k;
  object_service_knobs_init(&k);
  k.payment_required = 1;
  ASSERT_EQ(object_service_set_knobs(svc_, 1, &k), RESULT_SUCCESS);
  EXPECT_EQ(call(1, 76, no_locker).status, 169);
  object_service_knobs_init(&k);
  k.max_object_bytes = 9999;
  ASSERT_EQ(object_service_set_knobs(svc_, 1, &k), RESULT_SUCCESS);
  EXPECT_EQ(call(1, 76, begin(0x12, 0x23, obj)).status, 220);
  // Replace of nothing, create with an expected generation: refused.
  EXPECT_EQ(call(2, 76, begin(0x13, 0x24, obj, 1, 1, 2)).status, 233);
  EXPECT_EQ(call(2, 76, begin(0x13, 0x24, obj, 0, 1, 2)).status, 198);
}

TEST_F(Service, RangeChecks) {
  const int node = 9;
  const Bytes obj = object_of(10000);
  ASSERT_EQ(call(node, 76, begin(0x10, 0x20, obj)).status, 250);
  Bytes data;
  EXPECT_EQ(call(node, 77, put(0x11, obj, 0, 100, &data), data).status, 222);  // unknown transfer
  Body bad_hash = put(0x10, obj, 0, 100, &data);
  bad_hash.b[50] ^= 1;
  EXPECT_EQ(call(node, 77, bad_hash, data).status, 226);
  EXPECT_EQ(call(node, 77, put(0x10, obj, 0, 4097, &data), data).status, 221);  // above the accepted chunk
  Body beyond = put(0x10, obj, 9000, 1000, &data);
  be_put64(beyond.b.data() + 32, 9001);
  EXPECT_EQ(call(node, 77, beyond, data).status, 229);
  Body short_data = put(0x10, obj, 0, 100, &data);
  data.pop_back();
  EXPECT_EQ(call(node, 77, short_data, data).status, 198);

  // A range, the same range again (nothing new written), then an overlap that
  // contradicts the held bytes.
  ASSERT_EQ(call(node, 77, put(0x10, obj, 0, 4000, &data), data).status, 250);
  ObjectServiceUpload u;
  uint8_t tid[16];
  for (int i = 0; i < 16; i++) tid[i] = (uint8_t)(0x10 + i);
  ASSERT_EQ(object_service_upload(svc_, node, tid, &u), RESULT_SUCCESS);
  EXPECT_EQ(u.ranges_written, 1u);
  ASSERT_EQ(call(node, 77, put(0x10, obj, 0, 4000, &data), data).status, 250);
  ASSERT_EQ(object_service_upload(svc_, node, tid, &u), RESULT_SUCCESS);
  EXPECT_EQ(u.ranges_written, 1u);
  EXPECT_EQ(u.received_bytes, 4000u);
  const Bytes changed = object_of(10000, 1);
  EXPECT_EQ(call(node, 77, put(0x10, changed, 3000, 2000, &data), data).status, 224);
  // An overlap with the same bytes extends the held extent.
  ASSERT_EQ(call(node, 77, put(0x10, obj, 3000, 2000, &data), data).status, 250);
  ASSERT_EQ(object_service_upload(svc_, node, tid, &u), RESULT_SUCCESS);
  EXPECT_EQ(u.received_bytes, 5000u);

  // Missing extents page: [5000, 10000) is one gap.
  Body st = Body(78, ++rid_).id(16, 0x10).u8(40, 0);
  be_put16(st.b.data() + 42, 10);
  const Answer a = call(node, 78, st);
  ASSERT_EQ(a.status, 250);
  ASSERT_EQ(be_get16(a.body.data() + 68), 1);
  EXPECT_EQ(be_get64(a.body.data() + 72), 5000u);
  EXPECT_EQ(be_get64(a.body.data() + 80), 5000u);
}

TEST_F(Service, CommitVerifiesTheStoredBytes) {
  const int node = 14;
  const Bytes obj = object_of(3000);
  ASSERT_EQ(call(node, 76, begin(0x10, 0x20, obj)).status, 250);
  Bytes data;
  ASSERT_EQ(call(node, 77, put(0x10, obj, 0, 3000, &data), data).status, 250);
  // The bytes on the node's disk get damaged before the commit.
  char path[700];
  snprintf(path, sizeof path, "%s/nodes/node_%02d/up-101112131415161718191a1b1c1d1e1f.part", dir_.c_str(), node);
  FILE* f = fopen(path, "r+b");
  ASSERT_NE(f, nullptr);
  fseek(f, 1500, SEEK_SET);
  fputc(0x5A ^ obj[1500], f);
  fclose(f);
  EXPECT_EQ(call(node, 79, commit(0x10, obj)).status, 226);
  // The node forgot the bytes: everything is missing again, and a new send commits.
  uint8_t tid[16];
  for (int i = 0; i < 16; i++) tid[i] = (uint8_t)(0x10 + i);
  ObjectServiceUpload u;
  ASSERT_EQ(object_service_upload(svc_, node, tid, &u), RESULT_SUCCESS);
  EXPECT_EQ(u.received_bytes, 0u);
  ASSERT_EQ(call(node, 77, put(0x10, obj, 0, 3000, &data), data).status, 250);
  EXPECT_EQ(call(node, 79, commit(0x10, obj)).status, 250);
  // Asynchronous verification of a damaged upload: 246, then 226 at the next COMMIT.
  const Bytes two = object_of(2000, 9);
  ASSERT_EQ(call(node, 76, begin(0x40, 0x50, two)).status, 250);
  ASSERT_EQ(call(node, 77, put(0x40, two, 0, 2000, &data), data).status, 250);
  snprintf(path, sizeof path, "%s/nodes/node_%02d/up-404142434445464748494a4b4c4d4e4f.part", dir_.c_str(), node);
  f = fopen(path, "r+b");
  ASSERT_NE(f, nullptr);
  fputc(0x5A ^ two[0], f);
  fclose(f);
  EXPECT_EQ(call(node, 79, commit(0x40, two, 1)).status, 246);
  EXPECT_EQ(call(node, 79, commit(0x40, two, 1)).status, 226);
}

TEST_F(Service, GenerationsTombstonesAndOwnership) {
  const int node = 6;
  const Bytes v1 = object_of(500, 1), v2 = object_of(700, 2), v3 = object_of(300, 3);
  ASSERT_EQ(upload(node, 0x10, 0x20, v1).status, 250);
  // A second create of the same object conflicts; a replace of generation 1 works.
  EXPECT_EQ(call(node, 76, begin(0x11, 0x20, v2)).status, 233);
  EXPECT_EQ(call(node, 76, begin(0x12, 0x20, v2, 1, 2, 3)).status, 233);  // expects a generation it does not have
  const Answer r = upload(node, 0x13, 0x20, v2, 1, 1, 2);
  ASSERT_EQ(r.status, 250);
  EXPECT_EQ(be_get64(r.body.data() + 36), 2u);
  Answer a = call(node, 81, info(0x20));
  ASSERT_EQ(a.status, 250);
  EXPECT_EQ(be_get64(a.body.data() + 40), 2u);
  EXPECT_EQ(be_get64(a.body.data() + 48), 700u);
  EXPECT_EQ(call(node, 81, info(0x20, 1)).status, 202);  // the old generation is gone

  // Only the owner deletes, and only the generation it names.
  EXPECT_EQ(call(node, 84, del(0x20, 0, 3), {}, &other_).status, 232);
  EXPECT_EQ(call(node, 84, del(0x20, 1, 3)).status, 233);
  EXPECT_EQ(call(node, 84, del(0x20, 2, 2)).status, 198);
  a = call(node, 84, del(0x20, 2, 5));
  ASSERT_EQ(a.status, 250);
  EXPECT_EQ(a.body[33], 2);
  EXPECT_EQ(be_get64(a.body.data() + 40), 5u);
  EXPECT_EQ(call(node, 84, del(0x20, 2, 5)).status, 250);  // a repeat answers as the first
  EXPECT_EQ(call(node, 84, del(0x20, 0, 6)).status, 233);
  EXPECT_EQ(call(node, 81, info(0x20)).status, 202);
  ObjectServiceObject o;
  uint8_t oid[16];
  for (int i = 0; i < 16; i++) oid[i] = (uint8_t)(0x20 + i);
  ASSERT_EQ(object_service_object(svc_, node, oid, 1, &o), RESULT_SUCCESS);
  EXPECT_EQ(o.state, 2);
  EXPECT_EQ(o.path[0], '\0');

  // After the tombstone a new object needs a later generation.
  EXPECT_EQ(call(node, 76, begin(0x14, 0x20, v3, 0, 0, 5)).status, 233);
  EXPECT_EQ(upload(node, 0x15, 0x20, v3, 0, 0, 6).status, 250);
  // A read of an object still being uploaded: not committed.
  ASSERT_EQ(call(node, 76, begin(0x16, 0x70, v3)).status, 250);
  Body get = Body(82, ++rid_).id(16, 0x70).u8(32, 1).u64(48, 0).u32(56, 100);
  EXPECT_EQ(call(node, 82, get).status, 228);
  EXPECT_EQ(call(node, 81, info(0x71)).status, 202);
}

// A node set to answer reads as absent keeps what it committed but answers
// INFO and GET_RANGE with 202; set back, it serves the same bytes again.
TEST_F(Service, ReadsAbsentAnswers202ToReadsOfCommittedObjects) {
  const int node = 9;
  const Bytes obj = object_of(900, 4);
  ASSERT_EQ(upload(node, 0x10, 0x20, obj).status, 250);
  ObjectServiceKnobs k;
  object_service_knobs_init(&k);
  k.reads_absent = 1;
  ASSERT_EQ(object_service_set_knobs(svc_, node, &k), RESULT_SUCCESS);
  const Body get = Body(82, ++rid_).id(16, 0x20).u8(32, 1).u64(48, 0).u32(56, 900);
  EXPECT_EQ(call(node, 81, info(0x20)).status, 202);
  EXPECT_EQ(call(node, 82, get).status, 202);
  object_service_knobs_init(&k);
  ASSERT_EQ(object_service_set_knobs(svc_, node, &k), RESULT_SUCCESS);
  EXPECT_EQ(call(node, 81, info(0x20)).status, 250);
  const Answer a = call(node, 82, get);
  ASSERT_EQ(a.status, 250);
  ASSERT_EQ(a.body.size(), 104u + 900u);
  EXPECT_TRUE(std::equal(obj.begin(), obj.end(), a.body.begin() + 104));
}

// A service started again on the same folder serves what was committed and
// remembers tombstones; an upload left unfinished is gone with its file.
TEST_F(Service, ObjectsOutliveARestartOnTheSameFolder) {
  const Bytes kept = object_of(3000, 4), dropped = object_of(400, 5), partial = object_of(900, 6);
  ASSERT_EQ(upload(3, 0x10, 0x20, kept).status, 250);
  ASSERT_EQ(upload(3, 0x11, 0x30, dropped).status, 250);
  ASSERT_EQ(call(3, 84, del(0x30, 1, 4)).status, 250);
  ASSERT_EQ(call(9, 76, begin(0x12, 0x40, partial)).status, 250);
  const std::string part = dir_ + "/nodes/node_09/up-12131415161718191a1b1c1d1e1f2021.part";
  ASSERT_TRUE(std::filesystem::exists(part));

  restart();
  if (HasFatalFailure()) return;
  Answer a = call(3, 81, info(0x20));
  ASSERT_EQ(a.status, 250);
  EXPECT_EQ(be_get64(a.body.data() + 40), 1u);
  EXPECT_EQ(be_get64(a.body.data() + 48), 3000u);
  a = call(3, 82, Body(82, ++rid_).id(16, 0x20).u8(32, 1).u64(48, 1000).u32(56, 50));
  ASSERT_EQ(a.status, 250);
  ASSERT_EQ(a.body.size(), 104u + 50u);
  EXPECT_EQ(0, memcmp(a.body.data() + 104, kept.data() + 1000, 50));
  // The owner stays the owner, and the tombstone keeps its generation.
  EXPECT_EQ(call(3, 76, begin(0x13, 0x20, kept, 1, 1, 2), {}, &other_).status, 232);
  EXPECT_EQ(call(3, 81, info(0x30)).status, 202);
  EXPECT_EQ(call(3, 76, begin(0x14, 0x30, dropped, 0, 0, 4)).status, 233);
  EXPECT_EQ(upload(3, 0x15, 0x30, dropped, 0, 0, 5).status, 250);
  // Another node never held it; the unfinished upload is forgotten.
  EXPECT_EQ(call(4, 81, info(0x20)).status, 202);
  EXPECT_EQ(call(9, 81, info(0x40)).status, 202);
  EXPECT_FALSE(std::filesystem::exists(part));
}

}  // namespace

namespace {

// The content server's store: requests without a prefix, the owner named by
// the caller, a store of its own beside the nodes'.
TEST_F(Service, ServerStoreServesRequestsWithoutPrefix) {
  const Bytes object = object_of(700);
  auto run = [&](uint8_t command, const Body& body, const Bytes& data = {}, int8_t dn = 2, uint32_t sn = 5001) {
    Bytes request = body.b;
    request.insert(request.end(), data.begin(), data.end());
    Answer a;
    uint8_t* reply = nullptr;
    size_t reply_len = 0;
    a.rc = object_service_serve_server(svc_, command, dn, sn, request.data(), request.size(), &a.status, &reply,
                                       &reply_len);
    if (reply) a.body.assign(reply, reply + reply_len);
    free(reply);
    return a;
  };
  Answer a = run(76, begin(0x40, 0x60, object));
  ASSERT_EQ(a.rc, RESULT_SUCCESS);
  ASSERT_EQ(a.status, 250);
  EXPECT_EQ(a.body.size(), 80u);
  Bytes data;
  a = run(77, put(0x40, object, 0, 700, &data), data);
  ASSERT_EQ(a.status, 250);
  a = run(79, commit(0x40, object));
  ASSERT_EQ(a.status, 250);
  ObjectServiceObject stored;
  uint8_t oid[16];
  for (int i = 0; i < 16; i++) oid[i] = (uint8_t)(0x60 + i);
  ASSERT_EQ(object_service_object(svc_, OBJECT_SERVICE_SERVER_STORE, oid, 1, &stored), RESULT_SUCCESS);
  EXPECT_EQ(stored.size, 700u);
  EXPECT_EQ(object_service_object(svc_, 0, oid, 1, &stored), RESULT_NOT_FOUND);  // not a node's
  EXPECT_EQ(object_service_served(svc_, OBJECT_SERVICE_SERVER_STORE, 76), 1u);

  // Another owner may not replace it; a rejection has no body.
  a = run(76, begin(0x41, 0x60, object, 1, 1, 2), {}, 2, 5002);
  EXPECT_EQ(a.status, 232);
  EXPECT_TRUE(a.body.empty());
  // A broken head is refused as on a node.
  Body bad = info(0x60);
  bad.b[0] = 2;
  EXPECT_EQ(run(81, bad).status, 219);
  uint8_t status = 0;
  uint8_t* reply = nullptr;
  size_t reply_len = 0;
  EXPECT_EQ(object_service_serve_server(svc_, 75, 2, 5001, bad.b.data(), bad.b.size(), &status, &reply, &reply_len),
            RESULT_INVALID_PARAM);
}

}  // namespace
