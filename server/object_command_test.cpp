// Object commands on a temporary store, driven with bodies the client's own
// encoder builds and replies read by the client's decoder (transfer/
// object_cmd.h), so every answer is checked as a client would see it. Bytes
// the client encoder refuses to write (a bad head, reserved bytes) are
// patched in by hand.
#include "server/object_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/wire_codec.h"
#include "server/object_command_test_support.h"
#include "testing/fs_test_support.h"

namespace {

using namespace objcmd_test;

// Sends object commands to a store in a temporary folder and checks the status, the decoded reply
// and what the store holds afterwards. The helpers of the base class encode a request, pass it to
// the server and decode the answer; tests that need a body the encoder would not write change its
// bytes before running it. The commands of a test share one store, so their order matters: an
// upload is begun, filled and committed before its object can be read, replaced or deleted. Some
// tests also change the store's limits directly, or close and reopen it to see what was kept on
// disk.
class ObjectCommandTest : public ::testing::Test, public ObjectClient {
 protected:
  // The base class is constructed before the member store_, so it may only keep the address here.
  // The store is first usable after SetUp has opened it.
  ObjectCommandTest() : ObjectClient(&store_) {}
  void SetUp() override { ASSERT_EQ(object_store_open(&store_, dir_.path().c_str()), 0); }
  void TearDown() override { object_store_close(&store_); }

  TestDir dir_{"objcmd"};
  ObjectStore store_;
};

// ---------------------------------------------------------------------------
// Head, field and dispatch checks

TEST_F(ObjectCommandTest, BrokenHeadsGet240AndReservedBytes198) {
  ObjectRequest caps = request(9);
  const Bytes good = encode(OBJECT_CMD_CAPABILITIES, caps);
  // The unedited body must succeed first; otherwise the cases below could fail for a reason other
  // than their edit.
  ASSERT_EQ(run(OBJECT_CMD_CAPABILITIES, good).status, OBJECT_STATUS_SUCCESS);
  const Bytes abort_body = encode(OBJECT_CMD_ABORT, [] {
    ObjectRequest r = request(3);
    r.abort.transfer_id[0] = 1;
    return r;
  }());
  const Bytes put_body_ok = put_body(1, 0, (const uint8_t*)"abc", 3);

  // One edit applied to a good body, and the status it must give.
  struct Case {
    const char* what;
    uint8_t command;
    Bytes body;
    std::function<void(Bytes*)> edit;
    uint8_t want;
  };
  // Status 240 is for a head or length that cannot be read, INVALID_PARAMETER for a readable body
  // with a bad field. A surplus byte shows the difference: ABORT has a fixed length, so it gets
  // 240, while PUT_RANGE carries data after its fixed part, so the extra byte only disagrees with
  // the stated range length.
  const Case cases[] = {
      {"header length + 1", OBJECT_CMD_ABORT, abort_body, [](Bytes* b) { be_put16(b->data() + 2, 33); }, 240},
      {"header length of another command", OBJECT_CMD_CAPABILITIES, good,
       [](Bytes* b) { be_put16(b->data() + 2, 32); }, 240},
      {"flags", OBJECT_CMD_ABORT, abort_body, [](Bytes* b) { (*b)[7] = 1; }, 240},
      {"one extra byte", OBJECT_CMD_ABORT, abort_body, [](Bytes* b) { b->push_back(0); }, 240},
      {"one byte short", OBJECT_CMD_CAPABILITIES, good, [](Bytes* b) { b->pop_back(); }, 240},
      {"version 2", OBJECT_CMD_CAPABILITIES, good, [](Bytes* b) { be_put16(b->data(), 2); }, 240},
      {"put range below its fixed part", OBJECT_CMD_PUT_RANGE, put_body_ok, [](Bytes* b) { b->resize(79); }, 240},
      {"put range length not the data", OBJECT_CMD_PUT_RANGE, put_body_ok, [](Bytes* b) { b->push_back(0); },
       OBJECT_STATUS_INVALID_PARAMETER},
      {"put range reserved", OBJECT_CMD_PUT_RANGE, put_body_ok, [](Bytes* b) { (*b)[46] = 1; },
       OBJECT_STATUS_INVALID_PARAMETER},
      {"begin reserved 83", OBJECT_CMD_BEGIN,
       encode(OBJECT_CMD_BEGIN, begin_request(1, 1, 10, {}, 1)), [](Bytes* b) { (*b)[83] = 1; },
       OBJECT_STATUS_INVALID_PARAMETER},
      {"begin hash algorithm 2", OBJECT_CMD_BEGIN,
       encode(OBJECT_CMD_BEGIN, begin_request(1, 1, 10, {}, 1)), [](Bytes* b) { (*b)[73] = 2; },
       OBJECT_STATUS_INVALID_PARAMETER},
      {"begin size 0", OBJECT_CMD_BEGIN, encode(OBJECT_CMD_BEGIN, begin_request(1, 1, 10, {}, 1)),
       [](Bytes* b) { be_put64(b->data() + 88, 0); }, OBJECT_STATUS_INVALID_PARAMETER},
      {"begin zero object id", OBJECT_CMD_BEGIN, encode(OBJECT_CMD_BEGIN, begin_request(1, 1, 10, {}, 1)),
       [](Bytes* b) { memset(b->data() + 32, 0, 16); }, OBJECT_STATUS_INVALID_PARAMETER},
      {"info reserved", OBJECT_CMD_INFO, [] {
         // Built by hand: version 1 at offset 0 and a header length of 48, the full body size, at
         // offset 2. The head is thus readable, and byte 39 is what gets the body refused.
         Bytes b(48, 0);
         be_put16(b.data(), 1);
         be_put16(b.data() + 2, 48);
         b[16] = 1;
         return b;
       }(), [](Bytes* b) { (*b)[39] = 1; }, OBJECT_STATUS_INVALID_PARAMETER},
      {"get range byte 33", OBJECT_CMD_GET_RANGE, [] {
         // As for INFO, but with 64 as both the header length and the body size, so that byte 33
         // is the only thing wrong after the edit.
         Bytes b(64, 0);
         be_put16(b.data(), 1);
         be_put16(b.data() + 2, 64);
         b[16] = 1;
         be_put32(b.data() + 56, 10);
         return b;
       }(), [](Bytes* b) { (*b)[33] = 1; }, OBJECT_STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // The edit works on a copy, since several cases start from the same good body.
    Bytes body = c.body;
    c.edit(&body);
    EXPECT_EQ(run(c.command, body).status, c.want) << c.what;
  }
  {
    RecursiveMutexLock held(store_.lock);
    // Several cases were BEGINs with a single wrong field; none of them may leave an upload
    // behind.
    EXPECT_TRUE(store_.transfers.empty());
  }
}

TEST_F(ObjectCommandTest, DispatchOrder) {
  const Bytes caps = encode(OBJECT_CMD_CAPABILITIES, request(1));
  ServerObjectResult result;
  // Not an object command: no status at all, for the listener to refuse.
  for (uint8_t command : {uint8_t{75}, uint8_t{85}, uint8_t{0}}) {
    // 75 and 85 lie just outside the object commands 76..84. These results carry no body, so there
    // is nothing to free.
    server_object_command(&store_, command, &kOwner, caps.data(), caps.size(), &result);
    EXPECT_EQ(result.has_status, 0) << int(command);
  }
  // A store that is not writable, or no body: RESULT 194 first.
  server_object_command(&store_, OBJECT_CMD_CAPABILITIES, &kOwner, nullptr, 0, &result);
  EXPECT_EQ(result.status, OBJECT_STATUS_FILESYSTEM);
  store_.writable = 0;
  // The body is a good one that was only refused for the store's state: even a command that stores
  // nothing needs a writable store.
  server_object_command(&store_, OBJECT_CMD_CAPABILITIES, &kOwner, caps.data(), caps.size(), &result);
  EXPECT_EQ(result.status, OBJECT_STATUS_FILESYSTEM);
  store_.writable = 1;
  // Without a client identity the commands on own uploads and objects are
  // refused before the head is read; the reading ones are served.
  Bytes broken(5, 0xFF);
  for (uint8_t command : {OBJECT_CMD_BEGIN, OBJECT_CMD_PUT_RANGE, OBJECT_CMD_TRANSFER_STATUS, OBJECT_CMD_COMMIT,
                          OBJECT_CMD_ABORT, OBJECT_CMD_DELETE}) {
    // Five 0xFF bytes are no valid head, so NOT_OWNER instead of 240 proves that the identity is
    // checked first.
    EXPECT_EQ(run(command, broken, nullptr).status, OBJECT_STATUS_NOT_OWNER) << int(command);
  }
  // INFO needs no identity, so the same bytes get as far as the head check and are malformed.
  EXPECT_EQ(run(OBJECT_CMD_INFO, broken, nullptr).status, OBJECT_STATUS_MALFORMED);
  const Answer a = run(OBJECT_CMD_CAPABILITIES, caps, nullptr);
  ASSERT_EQ(a.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(a.reply.caps.protocol_min, 1);
  EXPECT_EQ(a.reply.caps.protocol_max, 1);
  // The limits in bytes: 256 KiB for the preferred chunk, 1 MiB for the largest chunk and the
  // largest read, and 64 MiB for an object. Other tests here rely on the same numbers and on the
  // 32 active transfers.
  EXPECT_EQ(a.reply.caps.preferred_chunk_bytes, 262144u);
  EXPECT_EQ(a.reply.caps.max_chunk_bytes, 1048576u);
  EXPECT_EQ(a.reply.caps.max_get_range, 1048576u);
  EXPECT_EQ(a.reply.caps.max_active_transfers, 32u);
  EXPECT_EQ(a.reply.caps.max_parallel, 1);
  EXPECT_EQ(a.reply.caps.class_count, 0);
  EXPECT_EQ(a.reply.caps.max_object_bytes, 67108864u);
  // The answer holds for 60 seconds, counted from the server's own clock in the same reply.
  EXPECT_EQ(a.reply.caps.valid_until, a.reply.caps.server_time + 60);
}

// ---------------------------------------------------------------------------
// OBJECT_BEGIN

TEST_F(ObjectCommandTest, RepeatedBeginGetsTheFirstReplyEvenWithAnotherLocker) {
  const Bytes bytes = pattern(5000, 1);
  const auto hash = sha(bytes.data(), bytes.size());
  const Answer first = run(OBJECT_CMD_BEGIN, encode(OBJECT_CMD_BEGIN, begin_request(1, 1, bytes.size(), hash)));
  ASSERT_EQ(first.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(first.reply.begin.accepted_chunk, 262144u);
  EXPECT_EQ(first.reply.begin.target_generation, 1u);
  EXPECT_EQ(first.reply.begin.expected_generation, 0u);

  // The same transfer, object, size and hash, but a chunk of 4096 and another locker. These two
  // may differ without making the repeat a conflict, and neither replaces what the first BEGIN
  // settled.
  ObjectRequest again = begin_request(1, 1, bytes.size(), hash, 1, 0, 0, 4096);
  memset(again.begin.locker_code, 0x3C, 16);
  const Answer second = run(OBJECT_CMD_BEGIN, encode(OBJECT_CMD_BEGIN, again));
  ASSERT_EQ(second.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(second.body, first.body) << "same chunk and expiry, byte for byte";
  {
    RecursiveMutexLock held(store_.lock);
    EXPECT_EQ(store_.transfers.size(), 1u);
  }
  // 0xA5 is the first byte of the locker code in the first request; the repeat carried 0x3C.
  EXPECT_EQ(upload(1)->locker_key[0], 0xA5) << "the first locker stays";

  // A repeat that names another size is a conflict.
  EXPECT_EQ(run(OBJECT_CMD_BEGIN, encode(OBJECT_CMD_BEGIN, begin_request(1, 1, bytes.size() + 1, hash))).status,
            OBJECT_STATUS_TRANSFER_CONFLICT);
  // Chunks above the largest are cut down to it.
  const Answer big = run(OBJECT_CMD_BEGIN,
                         encode(OBJECT_CMD_BEGIN, begin_request(2, 2, bytes.size(), hash, 1, 0, 0, 8 << 20)));
  // 8 << 20 asks for 8388608 bytes and gets 1048576. The request is granted with the smaller
  // chunk, not refused, so a client has to use the chunk from the reply.
  EXPECT_EQ(big.reply.begin.accepted_chunk, 1048576u);
}

TEST_F(ObjectCommandTest, BeginRules) {
  const Bytes bytes = pattern(100, 2);
  // Object 1 now stands at generation 4, owned by kOwner; the cases below are measured against
  // that.
  store_object(1, 1, bytes, 4);
  struct Case {
    const char* what;
    uint8_t object;
    uint64_t target;
    uint8_t replace;
    uint64_t current;
    const ObjectOwner* who;
    uint8_t want;
  };
  // A replacement needs an existing object, the same owner, a current generation equal to the
  // stored 4, and a target above it. So current 3 with target 6 fails on the current generation,
  // current 4 with target 4 fails on the target, and current 4 with target 5 passes.
  const Case cases[] = {
      {"create over a committed object", 1, 5, 0, 0, &kOwner, OBJECT_STATUS_INVALID_OBJECT_STATE},
      {"replace of an unknown object", 9, 2, 1, 1, &kOwner, OBJECT_STATUS_INVALID_OBJECT_STATE},
      {"replace by another client", 1, 5, 1, 4, &kOther, OBJECT_STATUS_NOT_OWNER},
      {"replace from another generation", 1, 6, 1, 3, &kOwner, OBJECT_STATUS_GENERATION_CONFLICT},
      {"replace to the same generation", 1, 4, 1, 4, &kOwner, OBJECT_STATUS_GENERATION_CONFLICT},
      {"replace to 5", 1, 5, 1, 4, &kOwner, OBJECT_STATUS_SUCCESS},
  };
  uint8_t t = 10;
  for (const Case& c : cases) {
    const auto hash = sha(bytes.data(), bytes.size());
    // The client encoder refuses a target not above the current generation:
    // the target is patched in.
    ObjectRequest r = begin_request(t++, c.object, bytes.size(), hash, c.current + 1, c.replace, c.current);
    Bytes body = encode(OBJECT_CMD_BEGIN, r);
    // The target is the eight bytes at offset 104. In the case of the same generation, the encoder
    // is given 4 + 1 = 5, which it accepts, and the 5 is then overwritten with 4.
    be_put64(body.data() + 104, c.target);
    EXPECT_EQ(run(OBJECT_CMD_BEGIN, body, c.who).status, c.want) << c.what;
  }
  // A create needs current generation 0 and a target: the client encoder
  // never sends these, so they are patched in.
  Bytes b = encode(OBJECT_CMD_BEGIN, begin_request(30, 30, 10, {}, 1));
  // A target of 0 would not be above the current generation 0, so it counts as a generation
  // conflict and not as a bad parameter.
  be_put64(b.data() + 104, 0);
  EXPECT_EQ(run(OBJECT_CMD_BEGIN, b).status, OBJECT_STATUS_GENERATION_CONFLICT);
  // Too large.
  EXPECT_EQ(run(OBJECT_CMD_BEGIN, encode(OBJECT_CMD_BEGIN, begin_request(31, 31, (64u << 20) + 1, {}))).status,
            OBJECT_STATUS_TOO_LARGE);
}

TEST_F(ObjectCommandTest, BeginForADeletedObjectGets231) {
  const Bytes bytes = pattern(64, 3);
  store_object(1, 1, bytes, 1);
  ASSERT_EQ(del(1, 0, 0).status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(begin(2, 1, bytes, 1).status, OBJECT_STATUS_INVALID_OBJECT_STATE);
  // The deletion left a tombstone of generation 2, so this replacement from 2 to 3 has fitting
  // numbers. It is refused because the object is deleted: neither a create nor a replacement
  // brings the id back.
  EXPECT_EQ(begin(3, 1, bytes, 3, 1, 2).status, OBJECT_STATUS_INVALID_OBJECT_STATE);
}

TEST_F(ObjectCommandTest, FinishedUploadsNeverBlockANewBegin) {
  // 32 committed uploads: a 33rd BEGIN succeeds and the oldest finished one
  // is dropped (aborted ones are finished too: see the next test).
  for (uint8_t i = 1; i <= 32; i++) store_object(i, i, pattern(16, i));
  // A committed upload keeps its place in the table so that a repeated COMMIT can be answered.
  // That place is given up only when a new BEGIN needs it.
  ASSERT_EQ(begin(33, 33, pattern(16, 33)).status, OBJECT_STATUS_SUCCESS);
  {
    RecursiveMutexLock held(store_.lock);
    EXPECT_LE(store_.transfers.size(), 32u);
  }
  // The repeat can no longer be answered from the upload. A client that comes back this late has
  // to ask INFO about the object.
  EXPECT_EQ(commit(1, pattern(16, 1)).status, OBJECT_STATUS_TRANSFER_NOT_FOUND) << "the oldest was dropped";
  EXPECT_EQ(status(1, 0).status, OBJECT_STATUS_TRANSFER_NOT_FOUND);
  EXPECT_EQ(commit(31, pattern(16, 31)).status, OBJECT_STATUS_SUCCESS) << "a later one still answers";
  EXPECT_EQ(info(1).status, OBJECT_STATUS_SUCCESS) << "its object stays";
}

TEST_F(ObjectCommandTest, ThirtyTwoOpenUploadsFillTheTable) {
  // None of these is committed or aborted, so there is no finished upload to drop and the 33rd
  // BEGIN has to be refused.
  for (uint8_t i = 1; i <= 32; i++) ASSERT_EQ(begin(i, i, pattern(16, i)).status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(begin(33, 33, pattern(16, 33)).status, OBJECT_STATUS_INVALID_OBJECT_STATE);
  // Aborting makes upload 5 a finished one, which the next BEGIN may push out.
  ASSERT_EQ(abort(5).status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(begin(33, 33, pattern(16, 33)).status, OBJECT_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// OBJECT_PUT_RANGE and OBJECT_TRANSFER_STATUS

TEST_F(ObjectCommandTest, RepeatedBytesSucceedWithoutCountingAndOtherBytesConflict) {
  Bytes bytes = pattern(300, 4);
  bytes.resize(400, 0);  // the last 100 bytes are zeros
  ASSERT_EQ(begin(1, 1, bytes).status, OBJECT_STATUS_SUCCESS);
  // Holds [0,200) of 400 bytes from here on.
  ASSERT_EQ(put(1, 0, bytes.data(), 200).reply.put_range.received_bytes, 200u);

  Answer a = put(1, 0, bytes.data(), 200);
  ASSERT_EQ(a.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(a.reply.put_range.received_bytes, 200u);
  EXPECT_EQ(a.reply.put_range.complete, 0u);

  Bytes other(bytes.begin(), bytes.begin() + 200);
  // One changed bit inside the held range. The range hash is right for these bytes, so it is the
  // comparison with the stored ones that finds the conflict.
  other[150] ^= 1;
  EXPECT_EQ(put(1, 0, other.data(), other.size()).status, OBJECT_STATUS_TRANSFER_CONFLICT);
  // A partial overlap is compared over its whole length: unwritten bytes
  // read as zeros.
  EXPECT_EQ(put(1, 150, bytes.data() + 150, 100).status, OBJECT_STATUS_TRANSFER_CONFLICT);
  // Covers [150,250): the first 50 bytes equal those held, and the other 50 are zeros, just as the
  // unwritten part reads. The comparison therefore succeeds.
  Bytes zeros_after(100, 0);
  memcpy(zeros_after.data(), bytes.data() + 150, 50);
  a = put(1, 150, zeros_after.data(), zeros_after.size());
  EXPECT_EQ(a.status, OBJECT_STATUS_SUCCESS);
  // Still 200, although [200,250) was part of a successful range. A range that overlaps held bytes
  // is only compared, so the client has to send the missing bytes in a range of their own.
  EXPECT_EQ(a.reply.put_range.received_bytes, 200u);
  EXPECT_EQ(upload(1)->received, 200u);
  // A range whose hash differs is refused before anything is looked at.
  Bytes body = put_body(1, 200, bytes.data() + 200, 100);
  // Byte 48 is the first of the range's hash; the data itself is unchanged.
  body[48] ^= 1;
  EXPECT_EQ(run(OBJECT_CMD_PUT_RANGE, body).status, OBJECT_STATUS_HASH_MISMATCH);

  // [200,400) touches the held run without overlapping it, so it is written and counted, and the
  // upload is complete.
  ASSERT_EQ(put(1, 200, bytes.data() + 200, 200).reply.put_range.complete, 1u);
  // Ranges outside the object or above the chunk.
  EXPECT_EQ(put(1, 350, bytes.data(), 51).status, OBJECT_STATUS_INVALID_RANGE);
  // Even a single byte is refused when its offset lies past the end of the 400 bytes.
  EXPECT_EQ(put(1, 401, bytes.data(), 1).status, OBJECT_STATUS_INVALID_RANGE);
  EXPECT_EQ(put(2, 0, bytes.data(), 1).status, OBJECT_STATUS_TRANSFER_NOT_FOUND);
}

TEST_F(ObjectCommandTest, RangesAboveTheChunkOrBeyondTheTable) {
  const Bytes bytes = pattern(100, 5);
  const auto hash = sha(bytes.data(), bytes.size());
  ASSERT_EQ(run(OBJECT_CMD_BEGIN, encode(OBJECT_CMD_BEGIN, begin_request(1, 1, 100, hash, 1, 0, 0, 10))).status,
            OBJECT_STATUS_SUCCESS);
  // One byte above the chunk of 10 that BEGIN settled for this upload. The limit is the upload's
  // own, far below the server's largest chunk.
  EXPECT_EQ(put(1, 0, bytes.data(), 11).status, OBJECT_STATUS_RANGE_TOO_LARGE);
  // Set after BEGIN and still effective, as the limit is read from the store when a range arrives.
  store_.max_ranges = 2;
  ASSERT_EQ(put(1, 0, bytes.data(), 10).status, OBJECT_STATUS_SUCCESS);
  ASSERT_EQ(put(1, 30, bytes.data() + 30, 10).status, OBJECT_STATUS_SUCCESS);
  // A third disjoint run: written but not counted.
  EXPECT_EQ(put(1, 60, bytes.data() + 60, 10).status, OBJECT_STATUS_RANGE_TOO_LARGE);
  // Only [0,10) and [30,40) count. The refused [60,70) must be sent again, which the loop below
  // does.
  EXPECT_EQ(upload(1)->received, 20u);
  // Touching runs join the ones held: no new entry is needed.
  EXPECT_EQ(put(1, 10, bytes.data() + 10, 10).status, OBJECT_STATUS_SUCCESS);
  // [10,20) has already grown the first run to [0,20). This range touches both that run and
  // [30,40), so the two become one.
  EXPECT_EQ(put(1, 20, bytes.data() + 20, 10).status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(upload(1)->ranges.size(), 1u) << "[0,40) as one run";
  // Each step extends the single run at its end, so the limit of two runs is never reached again.
  for (uint64_t at = 40; at < 100; at += 10) {
    ASSERT_EQ(put(1, at, bytes.data() + at, 10).status, OBJECT_STATUS_SUCCESS) << at;
  }
  EXPECT_EQ(upload(1)->state, TRANSFER_COMPLETE);
  EXPECT_EQ(commit(1, bytes).status, OBJECT_STATUS_SUCCESS);
}

TEST_F(ObjectCommandTest, StatusListsGapsAndReceivedRanges) {
  const Bytes bytes = pattern(1000, 6);
  ASSERT_EQ(begin(1, 1, bytes).status, OBJECT_STATUS_SUCCESS);
  // Before the first range arrives, the whole object is one gap of 1000 bytes at offset 0.
  Answer a = status(1, OBJECT_LIST_MISSING);
  ASSERT_EQ(a.status, OBJECT_STATUS_SUCCESS);
  ASSERT_EQ(a.reply.status.count, 1);
  uint64_t off = 0, len = 0;
  ASSERT_EQ(object_status_extent_get(a.reply.data, a.reply.data_length, 0, &off, &len), RESULT_SUCCESS);
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(len, 1000u);
  EXPECT_EQ(a.reply.status.upload_state, OBJECT_UPLOAD_RECEIVING);

  ASSERT_EQ(put(1, 100, bytes.data() + 100, 100).status, OBJECT_STATUS_SUCCESS);
  ASSERT_EQ(put(1, 500, bytes.data() + 500, 100).status, OBJECT_STATUS_SUCCESS);
  ASSERT_EQ(put(1, 900, bytes.data() + 900, 100).status, OBJECT_STATUS_SUCCESS);
  // Starts at entry 0 and asks for at most 2 entries, so the third gap is left for a second call.
  a = status(1, OBJECT_LIST_MISSING, 0, 2);
  ASSERT_EQ(a.reply.status.count, 2);
  EXPECT_EQ(a.reply.status.more, 1);
  // The cursor counts list entries, not bytes: 2 is the index of the first gap not yet listed.
  EXPECT_EQ(a.reply.status.next_cursor, 2u);
  EXPECT_EQ(a.reply.status.received_bytes, 300u);
  // As offset and length. The received runs are [100,200), [500,600) and [900,1000); the last one
  // ends with the object, so no gap follows it.
  const std::pair<uint64_t, uint64_t> gaps[] = {{0, 100}, {200, 300}, {600, 300}};
  for (size_t i = 0; i < 2; i++) {
    ASSERT_EQ(object_status_extent_get(a.reply.data, a.reply.data_length, i, &off, &len), RESULT_SUCCESS);
    EXPECT_EQ(std::make_pair(off, len), gaps[i]);
  }
  a = status(1, OBJECT_LIST_MISSING, 2, 2);
  ASSERT_EQ(a.reply.status.count, 1);
  EXPECT_EQ(a.reply.status.more, 0);
  // Zero goes with more = 0 and ends the listing. A client should go by the more flag, since 0 is
  // also the cursor of the first entry.
  EXPECT_EQ(a.reply.status.next_cursor, 0u);
  ASSERT_EQ(object_status_extent_get(a.reply.data, a.reply.data_length, 0, &off, &len), RESULT_SUCCESS);
  EXPECT_EQ(std::make_pair(off, len), gaps[2]);
  // The cursor at the number of entries: none and no more; beyond it: 198.
  a = status(1, OBJECT_LIST_MISSING, 3);
  EXPECT_EQ(a.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(a.reply.status.count, 0);
  EXPECT_EQ(a.reply.status.more, 0);
  EXPECT_EQ(status(1, OBJECT_LIST_MISSING, 4).status, OBJECT_STATUS_INVALID_PARAMETER);

  a = status(1, OBJECT_LIST_RECEIVED);
  ASSERT_EQ(a.reply.status.count, 3);
  ASSERT_EQ(object_status_extent_get(a.reply.data, a.reply.data_length, 1, &off, &len), RESULT_SUCCESS);
  // Entry 1 is the second received run; this list is in offset order, like the gaps.
  EXPECT_EQ(std::make_pair(off, len), std::make_pair(uint64_t{500}, uint64_t{100}));
}

TEST_F(ObjectCommandTest, SixtyFourMiBIn1024ByteRangesCompletes) {
  const Bytes bytes = pattern(64u << 20, 7);
  ASSERT_EQ(begin(1, 1, bytes).status, OBJECT_STATUS_SUCCESS);
  // One request and one body buffer serve all 65536 ranges (64 MiB / 1024); only the offset, hash
  // and data change.
  ObjectRequest r = request(1);
  memcpy(r.put_range.transfer_id, id16(1).data(), 16);
  r.put_range.range_length = 1024;
  r.put_range.hash_algorithm = OBJECT_HASH_SHA256;
  Bytes body(OBJECT_PUT_RANGE_REQUEST_SIZE + 1024);
  ServerObjectResult result;
  for (uint64_t at = 0; at < bytes.size(); at += 1024) {
    r.put_range.range_offset = at;
    ASSERT_EQ(crypto_sha256(bytes.data() + at, 1024, r.put_range.range_hash), RESULT_SUCCESS);
    // Offset and hash have to be set before the encoding, which writes the fixed part only. The
    // data is copied in behind it.
    ASSERT_EQ(object_request_encode(OBJECT_CMD_PUT_RANGE, &r, body.data(), body.size()), RESULT_SUCCESS);
    memcpy(body.data() + OBJECT_PUT_RANGE_REQUEST_SIZE, bytes.data() + at, 1024);
    server_object_command(&store_, OBJECT_CMD_PUT_RANGE, &kOwner, body.data(), body.size(), &result);
    ASSERT_EQ(result.status, OBJECT_STATUS_SUCCESS) << at;
    // The next command clears the result without freeing it, so the reply body has to be released
    // in every round.
    object_command_result_free(&result);
  }
  EXPECT_EQ(upload(1)->state, TRANSFER_COMPLETE);
  // Ranges sent in order keep joining the run before them, so 65536 ranges never take more than
  // one entry.
  EXPECT_EQ(upload(1)->ranges.size(), 1u);
  EXPECT_EQ(status(1, OBJECT_LIST_MISSING).reply.status.count, 0);
  const Answer c = commit(1, bytes);
  ASSERT_EQ(c.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(c.reply.commit.size, bytes.size());
  // Asks for 4096 bytes where only the last 1000 remain, reading across the end of the largest
  // allowed object.
  const Answer g = get(1, bytes.size() - 1000, 4096);
  ASSERT_EQ(g.status, OBJECT_STATUS_SUCCESS);
  ASSERT_EQ(g.reply.data_length, 1000u);
  EXPECT_EQ(memcmp(g.reply.data, bytes.data() + bytes.size() - 1000, 1000), 0);
}

// ---------------------------------------------------------------------------
// OBJECT_COMMIT and OBJECT_ABORT

TEST_F(ObjectCommandTest, SecondCommitReturnsTheSameDescriptionWithoutHashing) {
  const Bytes bytes = pattern(3000, 8);
  ASSERT_EQ(begin(1, 1, bytes, 1).status, OBJECT_STATUS_SUCCESS);
  // Refused while bytes are missing, but the upload stays open and can still be filled.
  EXPECT_EQ(commit(1, bytes).status, OBJECT_STATUS_TRANSFER_INCOMPLETE);
  ASSERT_EQ(put(1, 0, bytes.data(), bytes.size()).status, OBJECT_STATUS_SUCCESS);
  // Copied now, because the path is needed after the commit to check that the file is gone.
  const std::string part = upload(1)->part_path;
  Bytes wrong = bytes;
  wrong[0] ^= 1;
  // The hash in the request is held against BEGIN's. This differs from HASH_MISMATCH, where the
  // request agrees with BEGIN but the received bytes do not. The upload survives it, and the next
  // commit succeeds.
  EXPECT_EQ(commit(1, wrong).status, OBJECT_STATUS_TRANSFER_CONFLICT) << "another hash than BEGIN's";

  const Answer first = commit(1, bytes);
  ASSERT_EQ(first.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(first.reply.commit.object_state, OBJECT_STATE_STORED);
  EXPECT_EQ(first.reply.commit.generation, 1u);
  EXPECT_EQ(first.reply.commit.size, 3000u);
  EXPECT_EQ(memcmp(first.reply.commit.object_hash, sha(bytes.data(), bytes.size()).data(), 32), 0);
  EXPECT_EQ(access(part.c_str(), F_OK), -1) << "the part file is gone";
  EXPECT_EQ(upload(1)->state, TRANSFER_COMMITTED);

  // Nothing is left to hash: the answer comes from the stored object.
  const Answer second = commit(1, bytes);
  ASSERT_EQ(second.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(second.body, first.body);
  {
    RecursiveMutexLock held(store_.lock);
    // The repeated commit must not add a second entry for the object.
    EXPECT_EQ(store_.objects.size(), 1u);
  }
}

TEST_F(ObjectCommandTest, CommitHashMismatchAndAbortedUpload) {
  const Bytes bytes = pattern(500, 9);
  ASSERT_EQ(begin(1, 1, bytes).status, OBJECT_STATUS_SUCCESS);
  Bytes other = bytes;
  // Changes the last byte only. The put below hashes the bytes it sends, so the range check passes
  // and the difference shows only when the whole object is hashed.
  other[499] ^= 0x80;
  // Whole ranges with their own right hashes, but not the object BEGIN named.
  ASSERT_EQ(put(1, 0, other.data(), other.size()).status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(commit(1, bytes).status, OBJECT_STATUS_HASH_MISMATCH);
  // The mismatch is found before an object entry is made.
  EXPECT_EQ(entry(1), nullptr);

  // An upload whose commit failed on the hash can still be aborted.
  ASSERT_EQ(abort(1).reply.abort.upload_state, OBJECT_UPLOAD_ABORTED);
  EXPECT_EQ(commit(1, bytes).status, OBJECT_STATUS_TRANSFER_INCOMPLETE);
  // An aborted upload is still found, so the answer is its wrong state and not TRANSFER_NOT_FOUND.
  // COMMIT reports the same situation as an incomplete transfer.
  EXPECT_EQ(put(1, 0, bytes.data(), 10).status, OBJECT_STATUS_INVALID_OBJECT_STATE);
  EXPECT_EQ(abort(1).status, OBJECT_STATUS_SUCCESS) << "a second abort";
  EXPECT_EQ(status(1, 0).reply.status.upload_state, OBJECT_UPLOAD_ABORTED);

  store_object(2, 2, bytes);
  // Once committed, the bytes belong to an object; DELETE is the way to remove them.
  EXPECT_EQ(abort(2).status, OBJECT_STATUS_INVALID_OBJECT_STATE);
}

TEST_F(ObjectCommandTest, ReplacementKeepsOneEntryAndRemovesTheOldFiles) {
  const Bytes v1 = pattern(100, 10), v2 = pattern(200, 11);
  store_object(1, 1, v1, 1);
  // A data file is named by the object id in hex, with the generation as the last number before
  // the extension: here generation 1, the one to be replaced.
  const std::string old_data = store_.objects_dir + "/" + [] {
    char hex[33];
    hex_encode_lower(id16(1).data(), 16, hex);
    return std::string(hex);
  }() + ".3.1.dat";
  ASSERT_EQ(access(old_data.c_str(), F_OK), 0);
  // Upload 2 replaces generation 1 of object 1 with generation 2.
  store_object(2, 1, v2, 2, 1, 1);
  {
    RecursiveMutexLock held(store_.lock);
    EXPECT_EQ(store_.objects.size(), 1u);
  }
  EXPECT_EQ(access(old_data.c_str(), F_OK), -1);
  const Answer i = info(1);
  EXPECT_EQ(i.reply.info.generation, 2u);
  EXPECT_EQ(i.reply.info.size, 200u);
  // Asking for a particular generation finds only the current one; the replaced one is not kept.
  EXPECT_EQ(info(1, 1).status, OBJECT_STATUS_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// Reading and deleting

TEST_F(ObjectCommandTest, GetRangeBounds) {
  const Bytes bytes = pattern(5000, 12);
  store_object(1, 1, bytes);
  Answer g = get(1, 4000, 2000);
  ASSERT_EQ(g.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(g.reply.get_range.returned_length, 1000u) << "only the bytes that remain";
  EXPECT_EQ(g.reply.get_range.object_size, 5000u);
  EXPECT_EQ(memcmp(g.reply.data, bytes.data() + 4000, 1000), 0);
  // Offset 5000 is just past the last byte. With no bytes to return, the answer is an error and
  // not an empty success.
  EXPECT_EQ(get(1, 5000, 1).status, OBJECT_STATUS_INVALID_RANGE);
  // One byte above 1 MiB. The length asked for is what counts, although the object has only 5000
  // bytes to give.
  EXPECT_EQ(get(1, 0, 1048577).status, OBJECT_STATUS_RANGE_TOO_LARGE);
  EXPECT_EQ(get(1, 0, 10, 2).status, OBJECT_STATUS_NOT_FOUND);
  EXPECT_EQ(get(2, 0, 10).status, OBJECT_STATUS_NOT_FOUND);
}

TEST_F(ObjectCommandTest, ExpiredObjectIsNotReadButCanBeDeleted) {
  const Bytes bytes = pattern(100, 13);
  store_object(1, 1, bytes);
  const Answer i = info(1, 0, &kOther);
  ASSERT_EQ(i.status, OBJECT_STATUS_SUCCESS) << "any session may read";
  EXPECT_EQ(i.reply.info.server_flag, 0) << "not paid";
  EXPECT_EQ(i.reply.info.server_byte, 1);
  EXPECT_EQ(i.reply.info.max_range, 1048576u);
  {
    RecursiveMutexLock guard(store_.lock);
    // Moves the expiry far into the past, so the test need not wait for it.
    entry(1)->expires_at = 1;
  }
  EXPECT_EQ(info(1).status, OBJECT_STATUS_NOT_FOUND);
  EXPECT_EQ(get(1, 0, 10).status, OBJECT_STATUS_NOT_FOUND);
  EXPECT_EQ(del(1, 0, 0, &kOther).status, OBJECT_STATUS_NOT_OWNER);
  // Names generation 2 while 1 is stored. Neither this nor the other client's refused delete
  // changes the object, so the delete below still finds generation 1.
  EXPECT_EQ(del(1, 2, 0).status, OBJECT_STATUS_GENERATION_CONFLICT);
  const Answer d = del(1, 1, 0);
  ASSERT_EQ(d.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(d.reply.del.object_state, OBJECT_STATE_DELETED);
  EXPECT_EQ(del(1, 0, 0).status, OBJECT_STATUS_NOT_FOUND) << "a tombstone is not deleted again";
}

TEST_F(ObjectCommandTest, DeleteWithNewGenerationZeroLeavesTombstoneOfTheNext) {
  const Bytes bytes = pattern(100, 14);
  store_object(1, 1, bytes, 7);
  const Answer d = del(1, 0, 0);
  ASSERT_EQ(d.status, OBJECT_STATUS_SUCCESS);
  // A new generation of 0 asks for the next one: 7 + 1 = 8. The expected generation of 0 matches
  // whichever is stored.
  EXPECT_EQ(d.reply.del.generation, 8u);
  const StoredObject* e = entry(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, OBJECT_DELETED);
  EXPECT_EQ(e->generation, 8u);
  EXPECT_EQ(e->size, 0u);
  // A tombstone has no commit of its own; the field holds the time of the deletion.
  EXPECT_EQ(e->committed_at, d.reply.del.deleted_at);
  // The tombstone survives a restart; the deleted generation does not.
  object_store_close(&store_);
  ASSERT_EQ(object_store_open(&store_, dir_.path().c_str()), 0);
  // Looked up again, because the earlier pointer belonged to the store that was just closed.
  e = entry(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, OBJECT_DELETED);
  EXPECT_EQ(e->generation, 8u);
  EXPECT_EQ(begin(2, 1, bytes).status, OBJECT_STATUS_INVALID_OBJECT_STATE);
}

TEST_F(ObjectCommandTest, TombstoneGenerationMustBeAboveTheDeletedOne) {
  // Named like the generation it deletes, the tombstone's record would be
  // removed with that generation's files, and the deletion forgotten at the
  // next restart; a lower one would take generations backwards.
  const Bytes bytes = pattern(100, 15);
  store_object(1, 1, bytes, 7);
  // The same generation and two lower ones. 0 is left out because it asks for the next generation.
  for (uint64_t tombstone : {7ull, 3ull, 1ull}) {
    EXPECT_EQ(del(1, 0, tombstone).status, OBJECT_STATUS_GENERATION_CONFLICT) << tombstone;
    // A refused delete must leave the object as it was, so the next value is tried against
    // generation 7 again.
    EXPECT_EQ(entry(1)->state, OBJECT_COMMITTED);
  }
  EXPECT_EQ(info(1).status, OBJECT_STATUS_SUCCESS);
  // A higher generation is taken as given.
  ASSERT_EQ(del(1, 7, 9).status, OBJECT_STATUS_SUCCESS);
  // Reopening reads the state back from disk, which shows that the tombstone's record outlived the
  // removal of generation 7's files.
  object_store_close(&store_);
  ASSERT_EQ(object_store_open(&store_, dir_.path().c_str()), 0);
  ASSERT_NE(entry(1), nullptr);
  EXPECT_EQ(entry(1)->state, OBJECT_DELETED);
  EXPECT_EQ(entry(1)->generation, 9u);
}

TEST_F(ObjectCommandTest, TheLastGenerationHasNoTombstoneAfterIt) {
  // Generation 2^64 - 1 plus one would wrap the tombstone to 0.
  store_object(1, 1, pattern(100, 18), UINT64_MAX);
  // Asking for the next generation has no valid answer here: 18446744073709551615 + 1 is 0 in 64
  // bits, which is below the deleted generation. The object therefore stays committed.
  EXPECT_EQ(del(1, 0, 0).status, OBJECT_STATUS_GENERATION_CONFLICT);
  EXPECT_EQ(entry(1)->state, OBJECT_COMMITTED);
  EXPECT_EQ(entry(1)->generation, UINT64_MAX);
}

TEST_F(ObjectCommandTest, FullObjectTableRefusesANewObject) {
  store_.max_objects = 1;
  store_object(1, 1, pattern(10, 16));
  const Bytes second = pattern(10, 17);
  // The limit is not applied at BEGIN, so a client may send a whole object before it learns that
  // there is no room.
  ASSERT_EQ(begin(2, 2, second).status, OBJECT_STATUS_SUCCESS);
  ASSERT_EQ(put(2, 0, second.data(), second.size()).status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(commit(2, second).status, OBJECT_STATUS_INVALID_OBJECT_STATE);
  EXPECT_EQ(entry(2), nullptr);
  // Tombstones are not counted.
  ASSERT_EQ(del(1, 0, 0).status, OBJECT_STATUS_SUCCESS);
  // The refused commit left the upload complete. Once the deletion has made room, the same commit
  // goes through without any bytes being sent again.
  EXPECT_EQ(commit(2, second).status, OBJECT_STATUS_SUCCESS);
}

}  // namespace
