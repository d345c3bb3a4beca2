// Object Transfer commands: golden vectors of the nine request and reply
// bodies (written here byte by byte, independently of the codec), their
// refusals, and sends over the real transport to the simulated nodes'
// object store. Every test runs in its own process (ctest): the transport
// is process-wide.
#include "transfer/object_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/core_settings.h"
#include "core/crypto.h"
#include "core/platform.h"
#include "core/telemetry.h"
#include "core/transport.h"
#include "core/wallet_gate.h"
#include "directory/server_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/hash_test_support.h"
#include "testnet/object_service.h"
#include "testnet/testnet.h"
#include "transfer/object_cmd_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian writer for expected bodies.
struct W {
  // Bytes nobody writes keep the constructor's zeros, and the vectors lean on that: reserved gaps
  // in a body are left out of the chains and still compare as zero.
  Bytes b;
  explicit W(size_t n) : b(n, 0) {}
  // Writes go straight through operator[] with no range check, so an offset must lie below the
  // size given to the constructor. Returning *this lets a whole body be built as one chained
  // expression.
  W& u8(size_t o, uint8_t v) {
    b[o] = v;
    return *this;
  }
  // Puts the most significant byte first: the shift for byte i is 8 * (n - 1 - i). be(75, 0x0203,
  // 2) shifts by 8 and then by 0, so b[75] is 0x02 and b[76] is 0x03. Bits of v above n bytes are
  // dropped without notice.
  W& be(size_t o, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b[o + i] = (uint8_t)(v >> (8 * (n - 1 - i)));
    return *this;
  }
  W& u16(size_t o, uint64_t v) { return be(o, v, 2); }
  W& u32(size_t o, uint64_t v) { return be(o, v, 4); }
  W& u64(size_t o, uint64_t v) { return be(o, v, 8); }
  // Writes an ascending run, so fill(16, 0x10, 16) gives 0x10 up to 0x1F. Since neighbouring bytes
  // differ, a field copied one byte off, reversed or cut short no longer matches, which a constant
  // fill would hide.
  W& fill(size_t o, uint8_t first, size_t n) {
    for (size_t i = 0; i < n; i++) b[o + i] = (uint8_t)(first + i);
    return *this;
  }
  // The head takes 16 bytes: version 1 at 0, length at 2, request id at 8. Bytes 4 to 7 are the
  // flags and stay zero, as a body with one of them set is refused. The length counts the fixed
  // part alone, so a STATUS reply with 32 bytes of extents still says 72.
  W& head(uint16_t length, uint64_t request_id) { return u16(0, 1).u16(2, length).u64(8, request_id); }
};

using object_test::seq;

// Eight different bytes, so a wrong byte order or a shortened copy of the id is noticed. On the
// wire its last byte, at offset 15, is 0x08.
constexpr uint64_t kRid = 0x0102030405060708ull;

// Gives a request that passes the encoder's field rules for each command. It is the twin of
// expected_request: the two must be changed together, value by value. CAPABILITIES has no fields
// of its own and takes the default branch with just the id.
ObjectRequest make_request(uint8_t command) {
  ObjectRequest r;
  // Flags and reserved fields must be zero for the encoder to accept the request, and the switch
  // below does not set them.
  memset(&r, 0, sizeof r);
  r.request_id = kRid;
  switch (command) {
    case OBJECT_CMD_BEGIN:
      seq(r.begin.transfer_id, 0x10, 16);
      seq(r.begin.object_id, 0x20, 16);
      seq(r.begin.locker_code, 0x30, 16);
      r.begin.file_type = 3;
      r.begin.requested_retention = 86400;
      r.begin.hash_algorithm = 1;
      // Operation 1 needs an expected generation below the target, here 4 and 5. With operation 0,
      // a create, the expected generation of 4 would be refused.
      r.begin.operation = 1;
      r.begin.requested_storage_class = 0x0203;
      r.begin.preferred_chunk = 0x00100000;
      // Needs more than 32 bits, so a size squeezed through a 32-bit variable would lose its
      // leading 1 and fail the comparison.
      r.begin.total_size = 0x123456789ull;
      r.begin.expected_generation = 4;
      r.begin.target_generation = 5;
      seq(r.begin.object_hash, 0xA0, 32);
      break;
    case OBJECT_CMD_PUT_RANGE:
      seq(r.put_range.transfer_id, 0x10, 16);
      r.put_range.range_offset = 0x100000;
      r.put_range.range_length = 0x8000;
      r.put_range.hash_algorithm = 1;
      seq(r.put_range.range_hash, 0xB0, 32);
      break;
    case OBJECT_CMD_TRANSFER_STATUS:
      seq(r.status.transfer_id, 0x10, 16);
      r.status.cursor = 7;
      r.status.list_kind = 1;
      // The largest count the encoder takes; 257 is refused in RequestFieldRulesRefused.
      r.status.max_extents = 256;
      break;
    case OBJECT_CMD_COMMIT:
      seq(r.commit.transfer_id, 0x10, 16);
      r.commit.total_size = 0x123456789ull;
      r.commit.hash_algorithm = 1;
      r.commit.async = 1;
      seq(r.commit.object_hash, 0xA0, 32);
      break;
    case OBJECT_CMD_ABORT:
      seq(r.abort.transfer_id, 0x10, 16);
      break;
    case OBJECT_CMD_INFO:
      seq(r.info.object_id, 0x20, 16);
      r.info.file_type = 3;
      r.info.generation = 9;
      break;
    case OBJECT_CMD_GET_RANGE:
      seq(r.get_range.object_id, 0x20, 16);
      r.get_range.file_type = 3;
      r.get_range.generation = 9;
      r.get_range.range_offset = 0x200000;
      r.get_range.range_length = 0x4000;
      break;
    case OBJECT_CMD_DELETE:
      seq(r.del.object_id, 0x20, 16);
      r.del.file_type = 3;
      r.del.expected_generation = 9;
      // The tombstone generation has to lie above the expected one: 10 over 9 passes, while 9 over
      // 9 is refused.
      r.del.tombstone_generation = 10;
      break;
    default:
      break;
  }
  return r;
}

// Offsets are spelled out by hand and never taken from the codec's own constants, so a layout slip
// in the codec cannot repeat itself here. Data that follows PUT_RANGE is not part of this body.
Bytes expected_request(uint8_t command) {
  switch (command) {
    case OBJECT_CMD_BEGIN:
      // Fields are packed without alignment: the file type is one byte at 64, which puts the
      // eight-byte retention at 65 to 72. After the storage class at 75 and 76, bytes 77 to 83 are
      // reserved and stay zero until the chunk size at 84.
      return W(144)
          .head(144, kRid)
          .fill(16, 0x10, 16)
          .fill(32, 0x20, 16)
          .fill(48, 0x30, 16)
          .u8(64, 3)
          .u64(65, 86400)
          .u8(73, 1)
          .u8(74, 1)
          .u16(75, 0x0203)
          .u32(84, 0x00100000)
          .u64(88, 0x123456789ull)
          .u64(96, 4)
          .u64(104, 5)
          .fill(112, 0xA0, 32)
          .b;
    case OBJECT_CMD_PUT_RANGE:
      return W(80).head(80, kRid).fill(16, 0x10, 16).u64(32, 0x100000).u32(40, 0x8000).u8(44, 1).fill(48, 0xB0, 32).b;
    case OBJECT_CMD_TRANSFER_STATUS:
      return W(48).head(48, kRid).fill(16, 0x10, 16).u64(32, 7).u8(40, 1).u16(42, 256).b;
    case OBJECT_CMD_COMMIT:
      return W(80).head(80, kRid).fill(16, 0x10, 16).u64(32, 0x123456789ull).u8(40, 1).u8(41, 1).fill(48, 0xA0, 32).b;
    case OBJECT_CMD_ABORT:
      return W(32).head(32, kRid).fill(16, 0x10, 16).b;
    case OBJECT_CMD_INFO:
      return W(48).head(48, kRid).fill(16, 0x20, 16).u8(32, 3).u64(40, 9).b;
    case OBJECT_CMD_GET_RANGE:
      // Two gaps stay zero here, 33 to 39 after the file type and 60 to 63 after the range length.
      // ServerDecodeRefusesHeadsAndFlagsReservedBytes sets each of those bytes in turn.
      return W(64).head(64, kRid).fill(16, 0x20, 16).u8(32, 3).u64(40, 9).u64(48, 0x200000).u32(56, 0x4000).b;
    case OBJECT_CMD_CAPABILITIES:
      return W(16).head(16, kRid).b;
    case OBJECT_CMD_DELETE:
      return W(56).head(56, kRid).fill(16, 0x20, 16).u8(32, 3).u64(40, 9).u64(48, 10).b;
  }
  // An unknown command gives an empty body, whose size of 0 agrees with what object_request_length
  // returns for one.
  return {};
}

TEST(ObjectCodec, RequestGoldenVectors) {
  // The loop needs the command codes to be consecutive. BEGIN is 76, as the journal key test
  // shows, and 75 and 85 are refused below as no command.
  for (uint8_t cmd = OBJECT_CMD_BEGIN; cmd <= OBJECT_CMD_DELETE; cmd++) {
    const ObjectRequest r = make_request(cmd);
    const Bytes want = expected_request(cmd);
    // Stops the test on a mismatch, because the buffer and the comparisons below are sized by want
    // and would say little about a body of another length.
    ASSERT_EQ(object_request_length(cmd), want.size()) << object_command_name(cmd);
    // Eight spare bytes of 0xEE follow the body. The first of them must survive the encoding,
    // which shows a write running past the fixed part.
    Bytes got(want.size() + 8, 0xEE);
    ASSERT_EQ(object_request_encode(cmd, &r, got.data(), got.size()), RESULT_SUCCESS) << object_command_name(cmd);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + (long)want.size()), want) << object_command_name(cmd);
    EXPECT_EQ(got[want.size()], 0xEE) << "wrote past the fixed part";
    // Too small a buffer is refused.
    EXPECT_EQ(object_request_encode(cmd, &r, got.data(), want.size() - 1), RESULT_INVALID_PARAM);
  }
  EXPECT_STREQ(object_command_name(OBJECT_CMD_TRANSFER_STATUS), "OBJECT_TRANSFER_STATUS");
  EXPECT_EQ(object_request_length(75), 0);
  ObjectRequest r = make_request(OBJECT_CMD_ABORT);
  // Larger than the longest fixed request, 144 bytes, so the refusals below come from the command
  // code and the null request and not from lack of room.
  uint8_t buf[256];
  EXPECT_EQ(object_request_encode(85, &r, buf, sizeof buf), RESULT_INVALID_PARAM);
  EXPECT_EQ(object_request_encode(OBJECT_CMD_ABORT, nullptr, buf, sizeof buf), RESULT_INVALID_PARAM);
}

// Each case takes a request the encoder accepts and spoils it in one respect, so a refusal can be
// tied to the rule named in the case. A new rule needs its own row here and a make_request that
// still satisfies it.
TEST(ObjectCodec, RequestFieldRulesRefused) {
  struct Case {
    const char* what;
    uint8_t command;
    std::function<void(ObjectRequest*)> edit;
  };
  // The two overflow rows start from a range length that is legal by itself: UINT64_MAX - 10 plus
  // 0x8000 wraps past 64 bits, as does UINT64_MAX plus 0x4000. The encoder has to judge the end of
  // the range, not just its two fields.
  const Case cases[] = {
      {"flags", OBJECT_CMD_ABORT, [](ObjectRequest* r) { r->flags = 1; }},
      {"zero transfer id", OBJECT_CMD_BEGIN, [](ObjectRequest* r) { memset(r->begin.transfer_id, 0, 16); }},
      {"hash algorithm", OBJECT_CMD_BEGIN, [](ObjectRequest* r) { r->begin.hash_algorithm = 2; }},
      {"operation 2", OBJECT_CMD_BEGIN, [](ObjectRequest* r) { r->begin.operation = 2; }},
      {"size 0", OBJECT_CMD_BEGIN, [](ObjectRequest* r) { r->begin.total_size = 0; }},
      {"target 0", OBJECT_CMD_BEGIN,
       [](ObjectRequest* r) {
         // Operation and expected generation are changed as well, since a create with an expected
         // generation of 4 is refused for that reason. With both at 0, the target of 0 is the one
         // rule left to break.
         r->begin.operation = 0;
         r->begin.expected_generation = 0;
         r->begin.target_generation = 0;
       }},
      {"create with expected", OBJECT_CMD_BEGIN, [](ObjectRequest* r) { r->begin.operation = 0; }},
      {"replace not below", OBJECT_CMD_BEGIN, [](ObjectRequest* r) { r->begin.expected_generation = 5; }},
      {"reserved 77", OBJECT_CMD_BEGIN, [](ObjectRequest* r) { r->begin.reserved = 77; }},
      {"put length 0", OBJECT_CMD_PUT_RANGE, [](ObjectRequest* r) { r->put_range.range_length = 0; }},
      {"put overflow", OBJECT_CMD_PUT_RANGE, [](ObjectRequest* r) { r->put_range.range_offset = UINT64_MAX - 10; }},
      {"put hash", OBJECT_CMD_PUT_RANGE, [](ObjectRequest* r) { r->put_range.hash_algorithm = 0; }},
      {"status kind", OBJECT_CMD_TRANSFER_STATUS, [](ObjectRequest* r) { r->status.list_kind = 2; }},
      {"status max 0", OBJECT_CMD_TRANSFER_STATUS, [](ObjectRequest* r) { r->status.max_extents = 0; }},
      {"status max 257", OBJECT_CMD_TRANSFER_STATUS, [](ObjectRequest* r) { r->status.max_extents = 257; }},
      {"commit size 0", OBJECT_CMD_COMMIT, [](ObjectRequest* r) { r->commit.total_size = 0; }},
      {"commit async 2", OBJECT_CMD_COMMIT, [](ObjectRequest* r) { r->commit.async = 2; }},
      {"info zero id", OBJECT_CMD_INFO, [](ObjectRequest* r) { memset(r->info.object_id, 0, 16); }},
      {"get mode", OBJECT_CMD_GET_RANGE, [](ObjectRequest* r) { r->get_range.mode = 1; }},
      {"get length 0", OBJECT_CMD_GET_RANGE, [](ObjectRequest* r) { r->get_range.range_length = 0; }},
      {"get overflow", OBJECT_CMD_GET_RANGE, [](ObjectRequest* r) { r->get_range.range_offset = UINT64_MAX; }},
      {"delete tombstone", OBJECT_CMD_DELETE, [](ObjectRequest* r) { r->del.tombstone_generation = 9; }},
  };
  uint8_t buf[256];
  for (const Case& c : cases) {
    // Starts again from a valid request, so the edit of one case cannot leak into the next.
    ObjectRequest r = make_request(c.command);
    c.edit(&r);
    EXPECT_EQ(object_request_encode(c.command, &r, buf, sizeof buf), RESULT_INVALID_PARAM) << c.what;
  }
  // The reserved byte of BEGIN is accepted up to 76; a create may leave expected at 0.
  ObjectRequest r = make_request(OBJECT_CMD_BEGIN);
  r.begin.reserved = 76;
  EXPECT_EQ(object_request_encode(OBJECT_CMD_BEGIN, &r, buf, sizeof buf), RESULT_SUCCESS);
  // Both fields must change for this to pass: operation 0 with the expected generation still at 4
  // is the refused case "create with expected". The target generation stays at 5.
  r.begin.operation = 0;
  r.begin.expected_generation = 0;
  EXPECT_EQ(object_request_encode(OBJECT_CMD_BEGIN, &r, buf, sizeof buf), RESULT_SUCCESS);
}

// A valid reply of each command with distinct values, and its trailing data.
Bytes golden_reply(uint8_t command) {
  switch (command) {
    case OBJECT_CMD_BEGIN:
      // The two single bytes at 40 and 41 leave the four 64-bit fields unaligned at 42, 50, 58 and
      // 66. They end at 74, and bytes 74 to 79 must be zero; ReplyRulesRefused sets byte 79 to
      // prove it.
      return W(80)
          .head(80, kRid)
          .fill(16, 0x10, 16)
          .u32(32, 0x80000)
          .u16(36, 4)
          .u16(38, 2)
          .u8(40, 1)
          .u8(41, 1)
          .u64(42, 1700000000)
          .u64(50, 4)
          .u64(58, 5)
          .u64(66, 86400)
          .b;
    case OBJECT_CMD_PUT_RANGE:
      // The completion flag is a whole 32-bit field at 44, so its value sits in byte 47. That is
      // the byte the case "put complete 2" changes.
      return W(64).head(64, kRid).fill(16, 0x10, 16).u64(32, 0x100000).u32(40, 0x8000).u32(44, 1).u64(48, 0x200000).b;
    case OBJECT_CMD_TRANSFER_STATUS: {
      // The fixed 72 bytes are followed by two extents of 16 bytes each, an offset and a length of
      // 64 bits.
      W w(72 + 32);
      w.head(72, kRid).fill(16, 0x10, 16).u8(32, 0).u8(33, 0).u16(34, 1).u64(36, 5).u64(44, 1000).u64(52, 400);
      // The count of 2 at offset 68 has to agree with the bytes that follow. The extents start at
      // 72 and 88 and read as offset 0 with length 100, then offset 500 with length 500.
      w.u64(60, 2).u16(68, 2).u64(72, 0).u64(80, 100).u64(88, 500).u64(96, 500);
      return w.b;
    }
    case OBJECT_CMD_COMMIT:
      return W(96)
          .head(96, kRid)
          .fill(16, 0x20, 16)
          .u8(32, 3)
          .u8(33, 1)
          .u16(34, 2)
          .u64(36, 5)
          .u64(44, 1000)
          .u8(52, 1)
          .fill(56, 0xA0, 32)
          .u64(88, 1700000100)
          .b;
    case OBJECT_CMD_ABORT:
      return W(48).head(48, kRid).fill(16, 0x10, 16).u8(32, 3).b;
    case OBJECT_CMD_INFO:
      return W(112)
          .head(112, kRid)
          .fill(16, 0x20, 16)
          .u8(32, 3)
          .u8(33, 1)
          .u16(34, 2)
          .u8(36, 1)
          .u8(37, 0x77)
          .u16(38, 1)
          .u64(40, 5)
          .u64(48, 1000)
          .u32(56, 0x400000)
          .u64(64, 1700000100)
          .u64(72, 1800000000)
          .fill(80, 0xA0, 32)
          .b;
    case OBJECT_CMD_GET_RANGE: {
      // Five data bytes follow the fixed 104. The returned length at 52 must equal that number,
      // and the run from 'v' makes the data readable as "vwxyz".
      W w(104 + 5);
      w.head(104, kRid).fill(16, 0x20, 16).u8(32, 3).u8(33, 3).u8(34, 1).u64(36, 5).u64(44, 995).u32(52, 5);
      w.u32(56, 0x400000).u64(60, 1000).fill(68, 0xA0, 32).fill(104, 'v', 5);
      return w.b;
    }
    case OBJECT_CMD_CAPABILITIES: {
      // Two class entries of 64 bytes follow the fixed 80, matching the count of 2 written at
      // offset 46.
      W w(80 + 128);
      // The feature word 0x1F has its five low bits set, and the decoder takes it. A word of 32,
      // the next bit up, is refused in ReplyRulesRefused.
      w.head(80, kRid).u16(16, 1).u16(18, 1).u16(20, 2).u16(22, 1).u32(24, 0x1F).u32(28, 0x100000);
      w.u32(32, 0x800000).u32(36, 0x400000).u32(40, 64).u16(44, 8).u16(46, 2).u64(48, 1ull << 30);
      w.u64(56, 1700000000).u64(64, 1700000060).u16(72, 3);
      // The first entry begins at 80, so an offset inside it is the written offset less 80: the id
      // at 0, the media type at 2, the flag at 3.
      w.u16(80, 1).u8(82, 2).u8(83, 1).u64(84, 1ull << 30).u64(92, 11).u64(100, 1ull << 40).u64(108, 12).u32(116, 13);
      // The second entry begins at 80 + 64 = 144. Its flag is 0, the other legal value, and the
      // counters it leaves out read as zero.
      w.u16(144, 2).u8(146, 4).u8(147, 0).u64(148, 1ull << 20);
      return w.b;
    }
    case OBJECT_CMD_DELETE:
      return W(64).head(64, kRid).fill(16, 0x20, 16).u8(32, 3).u8(33, 2).u64(40, 10).u64(48, 1700000200).b;
  }
  // No reply exists for an unknown command; the loops over the command range never get here.
  return {};
}

// Decodes each golden reply and then looks at single fields of several of them. The loop proves
// the head and the split between fixed part and trailing data; the blocks after it prove that the
// fields come from the right offsets.
TEST(ObjectCodec, ReplyGoldenVectorsDecode) {
  ObjectReply r;
  for (uint8_t cmd = OBJECT_CMD_BEGIN; cmd <= OBJECT_CMD_DELETE; cmd++) {
    const Bytes b = golden_reply(cmd);
    ASSERT_EQ(object_reply_decode(cmd, b.data(), b.size(), &r), RESULT_SUCCESS) << object_command_name(cmd);
    EXPECT_EQ(r.request_id, kRid);
    EXPECT_EQ(r.version, 1);
    // The length field covers the fixed part and data_length the rest. For STATUS the body has 104
    // bytes, of which 72 are fixed and 32 are data.
    EXPECT_EQ(r.length, object_reply_length(cmd));
    EXPECT_EQ(r.data_length, b.size() - object_reply_length(cmd));
  }
  Bytes b = golden_reply(OBJECT_CMD_BEGIN);
  ASSERT_EQ(object_reply_decode(OBJECT_CMD_BEGIN, b.data(), b.size(), &r), RESULT_SUCCESS);
  // The last byte of the run that starts at 0x10: 0x10 + 15 = 0x1F, so the id was copied to its
  // end.
  EXPECT_EQ(r.begin.transfer_id[15], 0x1F);
  EXPECT_EQ(r.begin.accepted_chunk, 0x80000u);
  EXPECT_EQ(r.begin.max_parallel, 4);
  EXPECT_EQ(r.begin.storage_class, 2);
  EXPECT_EQ(r.begin.expires_at, 1700000000u);
  EXPECT_EQ(r.begin.expected_generation, 4u);
  EXPECT_EQ(r.begin.target_generation, 5u);
  EXPECT_EQ(r.begin.accepted_retention, 86400u);
  // The same r has just been through replies that carry trailing data, so null here means decoding
  // clears the pointer when nothing trails.
  EXPECT_EQ(r.data, nullptr);

  b = golden_reply(OBJECT_CMD_TRANSFER_STATUS);
  ASSERT_EQ(object_reply_decode(OBJECT_CMD_TRANSFER_STATUS, b.data(), b.size(), &r), RESULT_SUCCESS);
  EXPECT_EQ(r.status.more, 1);
  EXPECT_EQ(r.status.total_size, 1000u);
  EXPECT_EQ(r.status.received_bytes, 400u);
  EXPECT_EQ(r.status.next_cursor, 2u);
  ASSERT_EQ(r.status.count, 2);
  uint64_t off = 0, len = 0;
  // Index 1 is the second extent, bytes 16 to 31 of the data. The index counts from zero, so 2
  // lies past the two extents present and is refused below.
  ASSERT_EQ(object_status_extent_get(r.data, r.data_length, 1, &off, &len), RESULT_SUCCESS);
  EXPECT_EQ(off, 500u);
  EXPECT_EQ(len, 500u);
  EXPECT_EQ(object_status_extent_get(r.data, r.data_length, 2, &off, &len), RESULT_INVALID_PARAM);

  b = golden_reply(OBJECT_CMD_INFO);
  ASSERT_EQ(object_reply_decode(OBJECT_CMD_INFO, b.data(), b.size(), &r), RESULT_SUCCESS);
  EXPECT_EQ(r.info.server_byte, 0x77);  // carried as received
  EXPECT_EQ(r.info.max_range, 0x400000u);
  EXPECT_EQ(r.info.expires_at, 1800000000u);
  // The hash run starts at 0xA0, so its 32nd byte is 0xA0 + 31 = 0xBF.
  EXPECT_EQ(r.info.object_hash[31], 0xA0 + 31);

  b = golden_reply(OBJECT_CMD_GET_RANGE);
  ASSERT_EQ(object_reply_decode(OBJECT_CMD_GET_RANGE, b.data(), b.size(), &r), RESULT_SUCCESS);
  EXPECT_EQ(r.get_range.returned_length, 5u);
  EXPECT_EQ(std::string((const char*)r.data, r.data_length), "vwxyz");

  b = golden_reply(OBJECT_CMD_CAPABILITIES);
  ASSERT_EQ(object_reply_decode(OBJECT_CMD_CAPABILITIES, b.data(), b.size(), &r), RESULT_SUCCESS);
  EXPECT_EQ(r.caps.protocol_max, 2);
  EXPECT_EQ(r.caps.features, 0x1Fu);
  EXPECT_EQ(r.caps.max_parallel, 8);
  EXPECT_EQ(r.caps.payment_mode, 3);
  ObjectCapsClass c;
  ASSERT_EQ(object_caps_class_get(r.data, r.data_length, 0, &c), RESULT_SUCCESS);
  EXPECT_EQ(c.class_id, 1);
  EXPECT_EQ(c.media_type, 2);
  EXPECT_EQ(c.available_bytes, 1ull << 40);
  // The numbers in these three names are the offsets inside the entry: 92 - 80 = 12, 108 - 80 = 28
  // and 116 - 80 = 36.
  EXPECT_EQ(c.count_12, 11u);
  EXPECT_EQ(c.count_28, 12u);
  EXPECT_EQ(c.value_36, 13u);
  ASSERT_EQ(object_caps_class_get(r.data, r.data_length, 1, &c), RESULT_SUCCESS);
  EXPECT_EQ(c.class_id, 2);
  EXPECT_EQ(object_caps_class_get(r.data, r.data_length, 2, &c), RESULT_INVALID_PARAM);
  // Holds the entries without the 80-byte head, in the form object_caps_class_get expects.
  // object_reply_decode does not take part in these two refusals; the entry's own rules are
  // applied when it is read.
  Bytes bad_class(b.begin() + 80, b.end());
  bad_class[3] = 2;  // flag above 1
  EXPECT_EQ(object_caps_class_get(bad_class.data(), bad_class.size(), 0, &c), RESULT_ERROR);
  // Puts a legal flag back, so the reserved byte set next is the one thing wrong with the entry.
  bad_class[3] = 0;
  // The last byte of the first 64-byte entry.
  bad_class[63] = 1;  // reserved byte
  EXPECT_EQ(object_caps_class_get(bad_class.data(), bad_class.size(), 0, &c), RESULT_ERROR);

  b = golden_reply(OBJECT_CMD_DELETE);
  ASSERT_EQ(object_reply_decode(OBJECT_CMD_DELETE, b.data(), b.size(), &r), RESULT_SUCCESS);
  EXPECT_EQ(r.del.object_state, 2);
  EXPECT_EQ(r.del.generation, 10u);
  EXPECT_EQ(r.del.deleted_at, 1700000200u);
}

// The server's halves read and write the same golden bodies: a request the
// client encodes decodes to fields that encode to it again, and a reply the
// client decodes encodes to the same bytes.
TEST(ObjectCodec, ServerDecodesEveryGoldenRequest) {
  // Runs the round trip from the wire: decode the hand-written body, encode the result and compare
  // the bytes. A field the decoder dropped or misread would come back different, without a check
  // per field.
  for (uint8_t cmd = OBJECT_CMD_BEGIN; cmd <= OBJECT_CMD_DELETE; cmd++) {
    const Bytes body = expected_request(cmd);
    ObjectRequest r;
    ObjectRequestExtra extra;
    ASSERT_EQ(object_request_decode(cmd, body.data(), body.size(), &r, &extra), RESULT_SUCCESS)
        << object_command_name(cmd);
    EXPECT_EQ(r.request_id, kRid);
    EXPECT_EQ(extra.reserved_set, 0) << object_command_name(cmd);
    EXPECT_EQ(extra.data_length, 0u);
    Bytes again(body.size());
    ASSERT_EQ(object_request_encode(cmd, &r, again.data(), again.size()), RESULT_SUCCESS) << object_command_name(cmd);
    EXPECT_EQ(again, body) << object_command_name(cmd);
  }
  // PUT_RANGE's data follows the fixed part and is handed back in place.
  Bytes put = expected_request(OBJECT_CMD_PUT_RANGE);
  // PUT_RANGE may be longer than its 80 fixed bytes, and what follows is handed over as its data.
  // For ABORT a single byte too many is refused, as the next test shows.
  put.insert(put.end(), {'a', 'b', 'c'});
  ObjectRequest r;
  ObjectRequestExtra extra;
  ASSERT_EQ(object_request_decode(OBJECT_CMD_PUT_RANGE, put.data(), put.size(), &r, &extra), RESULT_SUCCESS);
  // The pointer must lie inside the caller's buffer. Nothing is copied, so the body has to stay
  // alive and unmoved for as long as extra.data is used.
  EXPECT_EQ(extra.data, put.data() + 80);
  EXPECT_EQ(extra.data_length, 3u);
  EXPECT_EQ(r.put_range.range_length, 0x8000u) << "the announced length is the server's to judge";
  // The extra result is optional; with null the request is decoded all the same.
  EXPECT_EQ(object_request_decode(OBJECT_CMD_PUT_RANGE, put.data(), put.size(), &r, nullptr), RESULT_SUCCESS);
}

TEST(ObjectCodec, ServerDecodeRefusesHeadsAndFlagsReservedBytes) {
  struct Head {
    const char* what;
    uint8_t command;
    std::function<void(Bytes*)> edit;
  };
  // Each edit spoils one property of a good body: byte 1 is the low byte of the version, byte 3
  // the low byte of the length, byte 4 the first flags byte. The last three rows cut bodies below
  // their fixed size, down to 15 bytes where the head alone needs 16.
  const Head heads[] = {
      {"version 2", OBJECT_CMD_ABORT, [](Bytes* b) { (*b)[1] = 2; }},
      {"header length", OBJECT_CMD_ABORT, [](Bytes* b) { (*b)[3] = 33; }},
      {"flags", OBJECT_CMD_ABORT, [](Bytes* b) { (*b)[4] = 0x80; }},
      {"extra byte", OBJECT_CMD_ABORT, [](Bytes* b) { b->push_back(0); }},
      {"short", OBJECT_CMD_INFO, [](Bytes* b) { b->pop_back(); }},
      {"below the head", OBJECT_CMD_CAPABILITIES, [](Bytes* b) { b->resize(15); }},
      {"put range short", OBJECT_CMD_PUT_RANGE, [](Bytes* b) { b->pop_back(); }},
  };
  ObjectRequest r;
  for (const Head& h : heads) {
    Bytes b = expected_request(h.command);
    h.edit(&b);
    // A malformed body gives RESULT_ERROR, while the two calls below, with an unknown command and
    // a null body, give RESULT_INVALID_PARAM. That keeps bad input from the wire apart from a
    // wrong call.
    EXPECT_EQ(object_request_decode(h.command, b.data(), b.size(), &r, nullptr), RESULT_ERROR) << h.what;
  }
  const Bytes abort_body = expected_request(OBJECT_CMD_ABORT);
  EXPECT_EQ(object_request_decode(85, abort_body.data(), abort_body.size(), &r, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(object_request_decode(OBJECT_CMD_ABORT, nullptr, 32, &r, nullptr), RESULT_INVALID_PARAM);

  // Every reserved byte of every layout, one at a time.
  const std::pair<uint8_t, std::vector<size_t>> reserved[] = {
      {OBJECT_CMD_BEGIN, {77, 78, 79, 80, 81, 82, 83}},
      {OBJECT_CMD_PUT_RANGE, {45, 46, 47}},
      {OBJECT_CMD_TRANSFER_STATUS, {41, 44, 45, 46, 47}},
      {OBJECT_CMD_COMMIT, {42, 43, 44, 45, 46, 47}},
      {OBJECT_CMD_INFO, {33, 34, 35, 36, 37, 38, 39}},
      {OBJECT_CMD_GET_RANGE, {33, 34, 35, 36, 37, 38, 39, 60, 61, 62, 63}},
      {OBJECT_CMD_DELETE, {33, 34, 35, 36, 37, 38, 39}},
  };
  // Reserved bytes do not make the decoder refuse: it succeeds and sets reserved_set, leaving the
  // decision to its caller. ABORT and CAPABILITIES have no row because their layouts, 32 and 16
  // bytes, have no gap.
  for (const auto& [cmd, offsets] : reserved) {
    for (size_t at : offsets) {
      // A new body for each offset keeps exactly one reserved byte set, so a byte the decoder
      // overlooks cannot hide behind another.
      Bytes b = expected_request(cmd);
      b[at] = 1;
      ObjectRequestExtra extra;
      ASSERT_EQ(object_request_decode(cmd, b.data(), b.size(), &r, &extra), RESULT_SUCCESS);
      EXPECT_EQ(extra.reserved_set, 1) << object_command_name(cmd) << " byte " << at;
    }
  }
}

TEST(ObjectCodec, ServerEncodesEveryGoldenReply) {
  // The golden bytes are decoded first and the result encoded, so this test relies on
  // ReplyGoldenVectorsDecode for the decoder's side. Equal bytes then show that the encoder places
  // each field and the trailing data where the layout wants them.
  for (uint8_t cmd = OBJECT_CMD_BEGIN; cmd <= OBJECT_CMD_DELETE; cmd++) {
    const Bytes golden = golden_reply(cmd);
    ObjectReply r;
    ASSERT_EQ(object_reply_decode(cmd, golden.data(), golden.size(), &r), RESULT_SUCCESS);
    // Four spare bytes of 0xEE; the first one after the reply must still be there when the encoder
    // is done.
    Bytes out(golden.size() + 4, 0xEE);
    size_t length = 0;
    ASSERT_EQ(object_reply_encode(cmd, &r, out.data(), out.size(), &length), RESULT_SUCCESS)
        << object_command_name(cmd);
    ASSERT_EQ(length, golden.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + (long)length), golden) << object_command_name(cmd);
    EXPECT_EQ(out[length], 0xEE) << "wrote past the reply";
    // One byte less than the reply needs is refused, trailing data included in the count.
    EXPECT_EQ(object_reply_encode(cmd, &r, out.data(), golden.size() - 1, &length), RESULT_INVALID_PARAM);
  }
  // A reply made with object_reply_init echoes the request and decodes.
  const ObjectRequest request = make_request(OBJECT_CMD_ABORT);
  ObjectReply r;
  // r is not zeroed before this call, so the initialiser has to set the head and whatever else the
  // encoder reads. It takes the request id from the request, which is why kRid comes back below.
  object_reply_init(&r, OBJECT_ABORT_REPLY_SIZE, &request);
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.length, OBJECT_ABORT_REPLY_SIZE);
  r.abort.upload_state = OBJECT_UPLOAD_ABORTED;
  uint8_t out[OBJECT_ABORT_REPLY_SIZE];
  size_t length = 0;
  ASSERT_EQ(object_reply_encode(OBJECT_CMD_ABORT, &r, out, sizeof out, &length), RESULT_SUCCESS);
  ObjectReply back;
  ASSERT_EQ(object_reply_decode(OBJECT_CMD_ABORT, out, length, &back), RESULT_SUCCESS);
  EXPECT_EQ(back.request_id, kRid);
  EXPECT_EQ(back.abort.upload_state, OBJECT_UPLOAD_ABORTED);
}

// The fixed part alone, for a sender whose data follows from elsewhere:
// the golden reply's head, its data left out.
TEST(ObjectCodec, ServerEncodesAReplyHeadWithoutItsData) {
  const Bytes golden = golden_reply(OBJECT_CMD_GET_RANGE);
  ObjectReply r;
  ASSERT_EQ(object_reply_decode(OBJECT_CMD_GET_RANGE, golden.data(), golden.size(), &r), RESULT_SUCCESS);
  ASSERT_GT(r.data_length, 0u);
  // data_length stays at 5 while the pointer is null. The head encoder must therefore neither read
  // the data nor refuse the reply for lacking it.
  r.data = nullptr;
  // Exactly the 104 bytes of the fixed part, with no room for the five data bytes, so success
  // shows that they are not counted.
  Bytes head(OBJECT_GET_RANGE_REPLY_SIZE, 0xEE);
  size_t length = 0;
  ASSERT_EQ(object_reply_encode_head(OBJECT_CMD_GET_RANGE, &r, head.data(), head.size(), &length), RESULT_SUCCESS);
  EXPECT_EQ(length, (size_t)OBJECT_GET_RANGE_REPLY_SIZE);
  // Compares as many bytes as head holds; the golden reply is longer by its data, which this call
  // leaves out.
  EXPECT_TRUE(std::equal(head.begin(), head.end(), golden.begin()));
  EXPECT_EQ(object_reply_encode_head(OBJECT_CMD_GET_RANGE, &r, head.data(), head.size() - 1, &length),
            RESULT_INVALID_PARAM);
}

TEST(ObjectCodec, ServerEncodeRefusesDataTheFieldsDoNotCount) {
  const Bytes golden = golden_reply(OBJECT_CMD_GET_RANGE);
  ObjectReply r;
  ASSERT_EQ(object_reply_decode(OBJECT_CMD_GET_RANGE, golden.data(), golden.size(), &r), RESULT_SUCCESS);
  // Data already in place after the fixed part stays where it is.
  Bytes out(golden.size(), 0);
  // The data is put where the encoder would copy it and r.data is pointed at it, so source and
  // destination are the same bytes. A sender can thus read its data straight into the reply buffer
  // and encode the fixed part around it.
  memcpy(out.data() + 104, r.data, r.data_length);
  r.data = out.data() + 104;
  size_t length = 0;
  ASSERT_EQ(object_reply_encode(OBJECT_CMD_GET_RANGE, &r, out.data(), out.size(), &length), RESULT_SUCCESS);
  EXPECT_EQ(out, golden);

  // Four announced against a data_length that is still 5: the encoder compares the two and refuses
  // to send a reply that contradicts itself.
  r.get_range.returned_length = 4;
  EXPECT_EQ(object_reply_encode(OBJECT_CMD_GET_RANGE, &r, out.data(), out.size(), &length), RESULT_INVALID_PARAM);
  ObjectReply s;
  const Bytes status = golden_reply(OBJECT_CMD_TRANSFER_STATUS);
  ASSERT_EQ(object_reply_decode(OBJECT_CMD_TRANSFER_STATUS, status.data(), status.size(), &s), RESULT_SUCCESS);
  // Three extents would need 48 bytes, and the decoded reply carries 32.
  s.status.count = 3;
  // Room for far more than 72 + 48 bytes, so the refusal comes from the count and not from the
  // buffer size.
  Bytes big(512);
  EXPECT_EQ(object_reply_encode(OBJECT_CMD_TRANSFER_STATUS, &s, big.data(), big.size(), &length),
            RESULT_INVALID_PARAM);
  ObjectReply a;
  // The initialiser also takes a null request, for a reply that has none to echo.
  object_reply_init(&a, OBJECT_ABORT_REPLY_SIZE, nullptr);
  a.data = big.data();
  a.data_length = 1;
  // An ABORT reply has no trailing data, so a single byte of it is refused. The output starts 100
  // bytes into the buffer to keep it clear of the data byte at the front.
  EXPECT_EQ(object_reply_encode(OBJECT_CMD_ABORT, &a, big.data() + 100, 200, &length), RESULT_INVALID_PARAM);
  EXPECT_EQ(object_reply_encode(86, &a, big.data(), big.size(), &length), RESULT_INVALID_PARAM);
}

TEST(ObjectCodec, ReplyRulesRefused) {
  // Every row names its result because one differs: a body too short for the 16-byte head is
  // RESULT_INVALID_PARAM, while a body with a head that breaks a rule is RESULT_ERROR.
  struct Case {
    const char* what;
    uint8_t command;
    std::function<void(Bytes*)> edit;
    CoreResult want;
  };
  // Fields are big-endian, so a row that gives a field a small illegal value edits its last byte:
  // 35 for the 16-bit flag at 34, 47 for the 32-bit one at 44. The rows on zero bytes set a byte
  // in a gap or in the tail.
  const Case cases[] = {
      {"version", OBJECT_CMD_ABORT, [](Bytes* b) { (*b)[1] = 2; }, RESULT_ERROR},
      {"length field", OBJECT_CMD_ABORT, [](Bytes* b) { (*b)[3] = 47; }, RESULT_ERROR},
      {"flags", OBJECT_CMD_ABORT, [](Bytes* b) { (*b)[7] = 1; }, RESULT_ERROR},
      {"short body", OBJECT_CMD_ABORT, [](Bytes* b) { b->resize(40); }, RESULT_ERROR},
      {"below the head", OBJECT_CMD_ABORT, [](Bytes* b) { b->resize(15); }, RESULT_INVALID_PARAM},
      {"abort zero bytes", OBJECT_CMD_ABORT, [](Bytes* b) { (*b)[47] = 1; }, RESULT_ERROR},
      {"trailing where none", OBJECT_CMD_ABORT, [](Bytes* b) { b->push_back(0); }, RESULT_ERROR},
      {"begin zero bytes", OBJECT_CMD_BEGIN, [](Bytes* b) { (*b)[79] = 1; }, RESULT_ERROR},
      {"put complete 2", OBJECT_CMD_PUT_RANGE, [](Bytes* b) { (*b)[47] = 2; }, RESULT_ERROR},
      {"put zero bytes", OBJECT_CMD_PUT_RANGE, [](Bytes* b) { (*b)[60] = 1; }, RESULT_ERROR},
      {"status more 2", OBJECT_CMD_TRANSFER_STATUS, [](Bytes* b) { (*b)[35] = 2; }, RESULT_ERROR},
      {"status extents short", OBJECT_CMD_TRANSFER_STATUS, [](Bytes* b) { b->pop_back(); }, RESULT_ERROR},
      {"status extents long", OBJECT_CMD_TRANSFER_STATUS, [](Bytes* b) { b->resize(b->size() + 16); }, RESULT_ERROR},
      {"status count 257", OBJECT_CMD_TRANSFER_STATUS,
       [](Bytes* b) {
         (*b)[68] = 1;
         (*b)[69] = 1;
         // Bytes 68 and 69 both at 1 make the count 0x0101 = 257. The body grows to 72 + 257 * 16
         // = 4184 bytes to match, so the size rule holds and the limit of 256 is what refuses it.
         b->resize(72 + 257 * 16);
       },
       RESULT_ERROR},
      {"status zero bytes", OBJECT_CMD_TRANSFER_STATUS, [](Bytes* b) { (*b)[70] = 1; }, RESULT_ERROR},
      {"commit zero bytes", OBJECT_CMD_COMMIT, [](Bytes* b) { (*b)[54] = 1; }, RESULT_ERROR},
      {"info flag 2", OBJECT_CMD_INFO, [](Bytes* b) { (*b)[39] = 2; }, RESULT_ERROR},
      {"info zero bytes", OBJECT_CMD_INFO, [](Bytes* b) { (*b)[61] = 1; }, RESULT_ERROR},
      {"get mode 4", OBJECT_CMD_GET_RANGE, [](Bytes* b) { (*b)[33] = 4; }, RESULT_ERROR},
      {"get zero byte 35", OBJECT_CMD_GET_RANGE, [](Bytes* b) { (*b)[35] = 1; }, RESULT_ERROR},
      {"get data short", OBJECT_CMD_GET_RANGE, [](Bytes* b) { b->pop_back(); }, RESULT_ERROR},
      {"get zero bytes", OBJECT_CMD_GET_RANGE, [](Bytes* b) { (*b)[103] = 1; }, RESULT_ERROR},
      {"caps offer 2", OBJECT_CMD_CAPABILITIES, [](Bytes* b) { (*b)[23] = 2; }, RESULT_ERROR},
      {"caps features 32", OBJECT_CMD_CAPABILITIES, [](Bytes* b) { (*b)[27] = 32; }, RESULT_ERROR},
      {"caps classes 65", OBJECT_CMD_CAPABILITIES,
       [](Bytes* b) {
         (*b)[47] = 65;
         // Resized to 80 + 65 * 64 = 4240 bytes, so the count of 65 agrees with the body and only
         // the limit of 64 is broken.
         b->resize(80 + 65 * 64);
       },
       RESULT_ERROR},
      {"caps classes short", OBJECT_CMD_CAPABILITIES, [](Bytes* b) { b->resize(b->size() - 64); }, RESULT_ERROR},
      {"caps zero bytes", OBJECT_CMD_CAPABILITIES, [](Bytes* b) { (*b)[79] = 1; }, RESULT_ERROR},
      {"delete zero bytes", OBJECT_CMD_DELETE, [](Bytes* b) { (*b)[34] = 1; }, RESULT_ERROR},
      {"delete zero tail", OBJECT_CMD_DELETE, [](Bytes* b) { (*b)[63] = 1; }, RESULT_ERROR},
  };
  ObjectReply r;
  for (const Case& c : cases) {
    // Every edit works on a new copy of the golden reply, which the decoder accepts as it stands.
    Bytes b = golden_reply(c.command);
    c.edit(&b);
    EXPECT_EQ(object_reply_decode(c.command, b.data(), b.size(), &r), c.want) << c.what;
  }
  const Bytes b = golden_reply(OBJECT_CMD_ABORT);
  EXPECT_EQ(object_reply_decode(75, b.data(), b.size(), &r), RESULT_INVALID_PARAM);
  EXPECT_EQ(object_reply_decode(OBJECT_CMD_ABORT, nullptr, 48, &r), RESULT_INVALID_PARAM);
  // The largest legal extent list and class list decode.
  Bytes s = golden_reply(OBJECT_CMD_TRANSFER_STATUS);
  // The count becomes 0x0100 = 256, the limit itself. The extents that resize adds are zero, so
  // the decoder checks their number here and not their contents.
  s[68] = 1;
  s[69] = 0;
  s.resize(72 + 256 * 16);
  EXPECT_EQ(object_reply_decode(OBJECT_CMD_TRANSFER_STATUS, s.data(), s.size(), &r), RESULT_SUCCESS);
  Bytes k = golden_reply(OBJECT_CMD_CAPABILITIES);
  // The count's high byte at 46 is already 0, so this makes it 64. The body becomes 80 + 64 * 64 =
  // 4176 bytes.
  k[47] = 64;
  k.resize(80 + 64 * 64);
  EXPECT_EQ(object_reply_decode(OBJECT_CMD_CAPABILITIES, k.data(), k.size(), &r), RESULT_SUCCESS);
}

TEST(ObjectCodec, ManifestEntry) {
  ObjectManifestEntry e;
  // Needed for more than the fields: the entry is compared with memcmp further down, which also
  // sees any padding bytes of the struct.
  memset(&e, 0, sizeof e);
  e.file_type = 2;
  // The two flags combine to 5, the value expected in byte 1 of the encoded entry.
  e.flags = OBJECT_MANIFEST_FLAG_BODY | OBJECT_MANIFEST_FLAG_PRIVATE_META;
  e.storage_protocol = 1;
  e.hash_algorithm = 1;
  seq(e.object_id, 0x20, 16);
  e.generation = 0x0102;
  e.size_bytes = 0x030405;
  seq(e.object_hash, 0xA0, 32);
  uint8_t out[72];
  ASSERT_EQ(object_manifest_entry_encode(&e, out), RESULT_SUCCESS);
  // The fields end at 36 + 32 = 68, and the last four bytes stay zero. The decoder insists on
  // that, as the pair {70, 1} shows.
  const Bytes want = W(72)
                         .u8(0, 2)
                         .u8(1, 5)
                         .u8(2, 1)
                         .u8(3, 1)
                         .fill(4, 0x20, 16)
                         .u64(20, 0x0102)
                         .u64(28, 0x030405)
                         .fill(36, 0xA0, 32)
                         .b;
  EXPECT_EQ(Bytes(out, out + 72), want);
  ObjectManifestEntry back;
  ASSERT_EQ(object_manifest_entry_decode(out, &back), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(&back, &e, sizeof e), 0);

  // Pairs of offset and value, each applied alone to a good entry: a flag bit of 8, storage
  // protocol 2, hash algorithm 0 and a set byte in the zero tail.
  const std::pair<size_t, uint8_t> bad[] = {{1, 8}, {2, 2}, {3, 0}, {70, 1}};
  for (const auto& [offset, value] : bad) {
    uint8_t x[72];
    memcpy(x, out, 72);
    x[offset] = value;
    EXPECT_EQ(object_manifest_entry_decode(x, &back), RESULT_INVALID_PARAM) << offset;
  }
  e.flags = 8;
  EXPECT_EQ(object_manifest_entry_encode(&e, out), RESULT_INVALID_PARAM);
  // Returns to a legal flag first, so the zero object id is the only reason left for the encoder
  // to refuse.
  e.flags = 1;
  memset(e.object_id, 0, 16);
  EXPECT_EQ(object_manifest_entry_encode(&e, out), RESULT_INVALID_PARAM);
  // The decoder does not check the object id.
  uint8_t zero_id[72];
  memcpy(zero_id, want.data(), 72);
  memset(zero_id + 4, 0, 16);
  EXPECT_EQ(object_manifest_entry_decode(zero_id, &back), RESULT_SUCCESS);
}

TEST(ObjectCodec, SessionRequestIdentityIsStableForJournalledCommands) {
  uint8_t a[144], b[144];
  ObjectRequest r = make_request(OBJECT_CMD_BEGIN);
  ASSERT_EQ(object_request_encode(OBJECT_CMD_BEGIN, &r, a, sizeof a), RESULT_SUCCESS);
  r.request_id = 0xFFFFu;  // another caller-chosen id: replaced all the same
  ASSERT_EQ(object_request_encode(OBJECT_CMD_BEGIN, &r, b, sizeof b), RESULT_SUCCESS);
  uint8_t da[32], db[32];
  // The body is passed in to be changed: the call computes a digest and writes its first eight
  // bytes over the request id. Two BEGINs that differ in the caller's id thus become the same
  // bytes with the same digest, so a repeat can be recognised.
  ASSERT_EQ(object_session_request_identity(OBJECT_CMD_BEGIN, a, sizeof a, da), RESULT_SUCCESS);
  ASSERT_EQ(object_session_request_identity(OBJECT_CMD_BEGIN, b, sizeof b, db), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(memcmp(da, db, 32), 0);
  // The wire id is the start of the digest, at offset 8 of the head. Changing how it is derived
  // would make repeated requests miss their journal entries, whose key holds the same digest.
  EXPECT_EQ(memcmp(a + 8, da, 8), 0);
  // A read-only command keeps its id and is digested as it stands.
  uint8_t s[48];
  ObjectRequest st = make_request(OBJECT_CMD_TRANSFER_STATUS);
  ASSERT_EQ(object_request_encode(OBJECT_CMD_TRANSFER_STATUS, &st, s, sizeof s), RESULT_SUCCESS);
  uint8_t ds[32], plain[32];
  ASSERT_EQ(object_session_request_identity(OBJECT_CMD_TRANSFER_STATUS, s, sizeof s, ds), RESULT_SUCCESS);
  crypto_sha256(s, sizeof s, plain);
  EXPECT_EQ(memcmp(ds, plain, 32), 0);
  // The low byte of kRid is still in place, so the read-only request was not rewritten.
  EXPECT_EQ(s[15], 0x08);

  char key[200];
  ASSERT_EQ(object_session_journal_key("00AB", OBJECT_CMD_BEGIN, da, key, sizeof key), RESULT_SUCCESS);
  // The key is the owner, the command in decimal and the digest, joined by colons. "00AB:76:"
  // takes 8 characters, and the 32-byte digest adds 64.
  EXPECT_EQ(std::string(key).substr(0, 8), "00AB:76:");
  EXPECT_EQ(strlen(key), 8u + 64u);
  uint8_t dig[32] = {0x3C};
  // Range commands get a lane that depends on the digest, and the same digest gives PUT and GET
  // the same one. COMMIT goes to lane 0.
  EXPECT_EQ(object_session_lane(OBJECT_CMD_PUT_RANGE, dig), 13);
  EXPECT_EQ(object_session_lane(OBJECT_CMD_GET_RANGE, dig), 13);
  EXPECT_EQ(object_session_lane(OBJECT_CMD_COMMIT, dig), 0);
}

TEST(ObjectSessionAddress, ServersFromATellStayOffPrivateAddresses) {
  struct Case {
    const char* literal;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", false},
      {"127.255.1.2", false},
      {"10.20.30.40", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.0.10", false},
      {"169.254.1.1", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"::1", false},
      {"::", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"fd12::7", false},
      {"example.org", false},
      {"", false},
      {"172.15.255.255", true},
      {"172.32.0.1", true},
      {"192.169.0.1", true},
      {"169.253.1.1", true},
      {"11.0.0.1", true},
      {"2001:db8::1", true},
      {"::ffff:8.8.4.4", true},
  };
  ServerEndpoint e;
  endpoint_clear(&e);
  e.kind = ENDPOINT_KIND_SERVER;
  for (const Case& c : cases) {
    str_copy_trunc(e.literal, c.literal, sizeof e.literal);
    // Each literal is tried under both sources with nothing else changed, which shows that the
    // source decides whether the address rule applies at all.
    e.source = ENDPOINT_SOURCE_STORED_TARGET;
    EXPECT_EQ(object_session_endpoint_allowed(&e), c.allowed) << c.literal;
    e.source = ENDPOINT_SOURCE_USER;  // only servers from a tell are held back
    EXPECT_TRUE(object_session_endpoint_allowed(&e)) << c.literal;
  }
  // The setting belongs to the whole process. The table above needs it off, so it is switched on
  // just for one private address and off again afterwards.
  core_settings_set_allow_private_content_servers(true);
  e.source = ENDPOINT_SOURCE_STORED_TARGET;
  str_copy_trunc(e.literal, "192.168.0.10", sizeof e.literal);
  EXPECT_TRUE(object_session_endpoint_allowed(&e));
  core_settings_set_allow_private_content_servers(false);
  EXPECT_FALSE(object_session_endpoint_allowed(&e));
  // Without an endpoint the answer is no, so a caller cannot take a null pointer for permission.
  EXPECT_FALSE(object_session_endpoint_allowed(nullptr));
}

// Over the transport ----------------------------------------------------------

using server_test::make_key_coin;

// Wallets without encrypted coin files: the write gate lets node commands
// pass. The locked form holds encrypted files and no key: the gate refuses.
int plain_state() { return 0; }
bool plain_cache_valid() { return true; }
CoreResult plain_refresh() { return RESULT_SUCCESS; }
bool plain_has_encrypted() { return false; }
// The single answer that differs between the two hook sets: encrypted files are present while
// plain_authority still grants nothing, and the gate then returns RESULT_LOCKED.
bool locked_has_encrypted() { return true; }
bool plain_authority(const T10Authority*) { return false; }
// Initialised by position, so the order must follow the members of WalletGateSessionHooks. Two
// bool functions without arguments sit in it and could be swapped without a compiler error.
const WalletGateSessionHooks kPlainWallet = {plain_state, plain_cache_valid, plain_refresh, plain_has_encrypted,
                                             plain_authority};
const WalletGateSessionHooks kLockedWallet = {plain_state, plain_cache_valid, plain_refresh, locked_has_encrypted,
                                              plain_authority};

// Runs the commands against simulated nodes with an object store behind them. SetUp starts the
// nodes, hangs the store on them, points the process-wide transport at them and registers both
// coins. The helpers then build requests with fresh ids, and each send leaves its outcome in res_,
// which the next send overwrites.
class ObjectSend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gate asks these hooks before a node command is sent, so they must be in place before the
    // first one. The gate keeps a pointer, which is why the hook tables are constants of the file.
    wallet_gate_set_session_hooks(&kPlainWallet);
    ASSERT_FALSE(dir_.empty());
    platform_set_data_dir(dir_.c_str());
    TestnetOptions o;
    testnet_options_init(&o);
    o.udp = 0;
    ASSERT_EQ(testnet_start(&o, &net_), RESULT_SUCCESS);
    ASSERT_EQ(object_service_start(net_, (dir_ + "/nodes").c_str(), &svc_), RESULT_SUCCESS);
    ASSERT_EQ(transport_get_ops(&ops_), RESULT_SUCCESS);
    ASSERT_EQ(testnet_point_transport(net_), RESULT_SUCCESS);
    memset(&ctx_, 0, sizeof ctx_);
    ctx_.identity = make_key_coin(2, 4242, 0x11);
    ctx_.key_coin = make_key_coin(1, 777, 0x55);
    ctx_.mode_byte = 1;
    ctx_.timeout_ms = 10000;
    // The nodes must hold the same authenticity numbers as the context, for both the identity and
    // the key coin. With a key coin they do not know, the reply fails its signature check, as the
    // gate test shows.
    ASSERT_EQ(testnet_register_coin(net_, 2, 4242, ctx_.identity.an), RESULT_SUCCESS);
    ASSERT_EQ(testnet_register_coin(net_, 1, 777, ctx_.key_coin.an), RESULT_SUCCESS);
    // A result has to pass through this once before its first use; the send refuses one that was
    // merely zeroed.
    object_result_init(&res_);
  }
  // googletest calls this even when SetUp stopped at a failed ASSERT, so net_ and svc_ may still
  // be null. The nodes are stopped before the object service that was started on them, and the
  // process-wide hooks, transport and data directory are put back.
  void TearDown() override {
    object_result_free(&res_);
    telemetry_close();
    wallet_gate_set_session_hooks(nullptr);
    transport_echo_times_set_autosave(false);
    transport_release_ops();
    testnet_stop(net_);
    object_service_stop(svc_);
    platform_set_data_dir(nullptr);
  }

  // The multiplier is odd, so multiplication modulo 2^64 maps different counters to different ids.
  // It also spreads small counters over all eight bytes, so an id cut to 32 bits would not go
  // unnoticed.
  uint64_t next_id() { return ++rid_ * 0x9E3779B97F4A7C15ull; }
  ObjectRequest fresh_request() { return object_test::fresh_request(next_id()); }
  ObjectRequest begin_request(const Bytes& object, uint8_t file_type = 1) {
    return object_test::begin_request(next_id(), object, file_type);
  }
  // The return value tells whether a valid answer came back; whether the server accepted the range
  // is in res_.status. Offset plus length must stay within object, as neither is checked here.
  CoreResult put(const ObjectRequest& begin, const Bytes& object, uint64_t offset, uint32_t length, int node) {
    ObjectRequest r = object_test::put_request(next_id(), begin, object, offset, length);
    // The range is named twice, in the request and by the data passed along, and the two lengths
    // must agree or the send is refused.
    return object_cmd_put_range(&ctx_, &r, object.data() + offset, length, node, &ops_, &res_);
  }
  ObjectRequest status_request(const ObjectRequest& begin, uint8_t kind, uint16_t max, uint64_t cursor = 0) {
    return object_test::status_request(next_id(), begin, kind, max, cursor);
  }
  ObjectRequest commit_request(const ObjectRequest& begin, uint8_t async) {
    return object_test::commit_request(next_id(), begin, async);
  }

  // Reads the list out of the last reply, so it means something only straight after a successful
  // STATUS. The count comes from the fixed part and the extents from the trailing data.
  std::vector<std::pair<uint64_t, uint64_t>> extents() {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (size_t i = 0; i < res_.reply.status.count; i++) {
      uint64_t o = 0, l = 0;
      EXPECT_EQ(object_status_extent_get(res_.data, res_.data_length, i, &o, &l), RESULT_SUCCESS);
      v.emplace_back(o, l);
    }
    return v;
  }

  // Must stay above dir_: members are initialised in the order of declaration, and dir_ takes its
  // path from this one.
  TestDir tmp_{"objcmd"};
  const std::string dir_ = tmp_.path();
  Testnet* net_ = nullptr;
  ObjectService* svc_ = nullptr;
  TransportOps ops_{};
  ObjectCommandContext ctx_{};
  ObjectCommandResult res_{};
  uint64_t rid_ = 0;
};

Bytes object_of(size_t n) {
  Bytes b(n);
  // i * 31 alone would repeat every 256 bytes, so ranges that start on a 1024 boundary would look
  // alike. The added i >> 8 shifts each block by one: byte 0 is 0, byte 256 is 1 and byte 1024 is
  // 4. A range stored at the wrong offset then changes the object's hash.
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(i * 31 + (i >> 8));
  return b;
}

TEST_F(ObjectSend, BeginPutStatusCommitOverTheTransport) {
  const int node = 7;
  // With the accepted chunk of 1024 this makes three ranges: 1024, 1024 and a short last one of
  // 952.
  const Bytes object = object_of(3000);
  const ObjectRequest begin = begin_request(object);
  ASSERT_EQ(object_cmd_begin(&ctx_, &begin, node, &ops_, &res_), RESULT_SUCCESS) << res_.error;
  ASSERT_EQ(res_.status, 250);
  EXPECT_EQ(res_.success, 1);
  EXPECT_EQ(res_.answered, 1);
  EXPECT_EQ(res_.node_index, node);
  EXPECT_EQ(res_.reply.request_id, begin.request_id);  // the head echoes the request
  EXPECT_EQ(memcmp(res_.reply.begin.transfer_id, begin.begin.transfer_id, 16), 0);
  // The server's decision, which the ranges below keep to.
  EXPECT_EQ(res_.reply.begin.accepted_chunk, 1024u);
  EXPECT_EQ(res_.reply.begin.target_generation, 1u);
  EXPECT_EQ(res_.payload, nullptr);  // no trailing data: nothing kept

  // A repeated BEGIN finds the same upload.
  ObjectRequest again = begin;
  again.request_id = next_id();
  ASSERT_EQ(object_cmd_begin(&ctx_, &again, node, &ops_, &res_), RESULT_SUCCESS);
  EXPECT_EQ(res_.status, 250);
  EXPECT_EQ(res_.reply.request_id, again.request_id);

  // Two ranges of three, then the missing and received extents.
  ASSERT_EQ(put(begin, object, 0, 1024, node), RESULT_SUCCESS) << res_.error;
  ASSERT_EQ(res_.status, 250);
  EXPECT_EQ(res_.reply.put_range.complete, 0u);
  EXPECT_EQ(res_.reply.put_range.received_bytes, 1024u);
  // Sent out of order, the third range before the second. The total is 1024 + 952 = 1976, so the
  // server counts bytes received and not the highest offset reached.
  ASSERT_EQ(put(begin, object, 2048, 952, node), RESULT_SUCCESS);
  EXPECT_EQ(res_.reply.put_range.received_bytes, 1976u);

  ObjectRequest st = status_request(begin, OBJECT_LIST_MISSING, 256);
  ASSERT_EQ(object_cmd_transfer_status(&ctx_, &st, node, &ops_, &res_), RESULT_SUCCESS) << res_.error;
  ASSERT_EQ(res_.status, 250);
  EXPECT_EQ(res_.reply.request_id, st.request_id);
  EXPECT_EQ(res_.reply.status.upload_state, OBJECT_UPLOAD_RECEIVING);
  EXPECT_EQ(res_.reply.status.total_size, 3000u);
  EXPECT_EQ(res_.reply.status.received_bytes, 1976u);
  // The hole between the two stored ranges, from 1024 up to 2048; its length equals 3000 - 1976.
  EXPECT_EQ(extents(), (std::vector<std::pair<uint64_t, uint64_t>>{{1024, 1024}}));
  ASSERT_NE(res_.payload, nullptr);  // the trailing data lives in the kept body
  EXPECT_EQ(res_.data, res_.payload + OBJECT_STATUS_REPLY_SIZE);

  // A limit of one extent forces the two received ranges onto two pages, so the more flag and the
  // cursor come into play.
  st = status_request(begin, OBJECT_LIST_RECEIVED, 1);
  ASSERT_EQ(object_cmd_transfer_status(&ctx_, &st, node, &ops_, &res_), RESULT_SUCCESS);
  EXPECT_EQ(extents(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1024}}));
  EXPECT_EQ(res_.reply.status.more, 1);
  // The cursor is read from res_ while the request is being built, before the next send replaces
  // the reply. It is the server's value and is passed back unchanged.
  st = status_request(begin, OBJECT_LIST_RECEIVED, 1, res_.reply.status.next_cursor);
  ASSERT_EQ(object_cmd_transfer_status(&ctx_, &st, node, &ops_, &res_), RESULT_SUCCESS);
  EXPECT_EQ(extents(), (std::vector<std::pair<uint64_t, uint64_t>>{{2048, 952}}));
  EXPECT_EQ(res_.reply.status.more, 0);
  EXPECT_EQ(res_.reply.status.next_cursor, 0u);

  // Committing early: a rejection without a body, reported by status.
  ObjectRequest commit = commit_request(begin, 0);
  // RESULT_SUCCESS says that a genuine answer arrived, even one that refuses. A caller has to look
  // at status or success before it treats the object as stored.
  ASSERT_EQ(object_cmd_commit(&ctx_, &commit, node, &ops_, &res_), RESULT_SUCCESS);
  EXPECT_EQ(res_.status, OBJECT_STATUS_TRANSFER_INCOMPLETE);
  EXPECT_EQ(res_.success, 0);

  ASSERT_EQ(put(begin, object, 1024, 1024, node), RESULT_SUCCESS);
  EXPECT_EQ(res_.reply.put_range.complete, 1u);
  // A new request with a new id.
  commit = commit_request(begin, 0);
  ASSERT_EQ(object_cmd_commit(&ctx_, &commit, node, &ops_, &res_), RESULT_SUCCESS) << res_.error;
  ASSERT_EQ(res_.status, 250);
  EXPECT_EQ(res_.reply.commit.object_state, OBJECT_STATE_STORED);
  EXPECT_EQ(res_.reply.commit.generation, 1u);
  EXPECT_EQ(res_.reply.commit.size, 3000u);
  EXPECT_EQ(memcmp(res_.reply.commit.object_hash, begin.begin.object_hash, 32), 0);

  // Goes past the protocol to the node's store: the reply could claim a commit, so the size and
  // hash are checked on the file itself.
  ObjectServiceObject stored;
  ASSERT_EQ(object_service_object(svc_, node, begin.begin.object_id, 1, &stored), RESULT_SUCCESS);
  EXPECT_EQ(stored.size, 3000u);
  test_expect_file_sha256(stored.path, stored.size, begin.begin.object_hash);
}

TEST_F(ObjectSend, AsynchronousCommitAnswers246ThenThePollSeesItCommitted) {
  const int node = 3;
  ObjectServiceKnobs k;
  object_service_knobs_init(&k);
  // Holds the verification back for 200 ms, so the COMMIT is answered while it is still running.
  k.verify_delay_ms = 200;
  ASSERT_EQ(object_service_set_knobs(svc_, node, &k), RESULT_SUCCESS);
  const Bytes object = object_of(1500);
  const ObjectRequest begin = begin_request(object);
  ASSERT_EQ(object_cmd_begin(&ctx_, &begin, node, &ops_, &res_), RESULT_SUCCESS);
  ASSERT_EQ(put(begin, object, 0, 1024, node), RESULT_SUCCESS);
  ASSERT_EQ(put(begin, object, 1024, 476, node), RESULT_SUCCESS);
  ObjectRequest commit = commit_request(begin, 1);
  ASSERT_EQ(object_cmd_commit(&ctx_, &commit, node, &ops_, &res_), RESULT_SUCCESS) << res_.error;
  EXPECT_EQ(res_.status, OBJECT_STATUS_VERIFYING);
  // Verification under way is neither a success nor a failed call: the answer is genuine, and
  // success stays 0 until the object is committed.
  EXPECT_EQ(res_.success, 0);
  EXPECT_EQ(res_.answered, 1);

  // Poll the upload state until the server has verified it (generous bound).
  uint8_t state = 0;
  // At most 200 polls with 50 ms of sleep after each, so at least ten seconds before giving up.
  // With a delay of 200 ms a handful of polls is normally enough.
  for (int i = 0; i < 200 && state != OBJECT_UPLOAD_COMMITTED; i++) {
    ObjectRequest st = status_request(begin, OBJECT_LIST_MISSING, 16);
    ASSERT_EQ(object_cmd_transfer_status(&ctx_, &st, node, &ops_, &res_), RESULT_SUCCESS);
    ASSERT_EQ(res_.status, 250);
    state = res_.reply.status.upload_state;
    if (state != OBJECT_UPLOAD_COMMITTED) {
      // While it waits, the upload may only be in this state. An upload that failed or fell back
      // to receiving is reported at the first poll that sees it, not after the whole wait.
      EXPECT_EQ(state, OBJECT_UPLOAD_ALL_RECEIVED);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The loop also ends when its polls run out, so the state has to be checked once more.
  ASSERT_EQ(state, OBJECT_UPLOAD_COMMITTED);
  // COMMIT again answers success for the committed object.
  commit = commit_request(begin, 1);
  ASSERT_EQ(object_cmd_commit(&ctx_, &commit, node, &ops_, &res_), RESULT_SUCCESS);
  EXPECT_EQ(res_.status, 250);
  EXPECT_EQ(res_.reply.commit.generation, 1u);
}

TEST_F(ObjectSend, ReadsCapabilitiesDeleteAndAbort) {
  const int node = 12;
  const Bytes object = object_of(5000);
  ObjectRequest begin = begin_request(object, 4);
  // Asks for a chunk larger than the 5000-byte object, which then travels as a single range; the
  // other uploads here are held to 1024.
  begin.begin.preferred_chunk = 8192;
  ASSERT_EQ(object_cmd_begin(&ctx_, &begin, node, &ops_, &res_), RESULT_SUCCESS);
  ASSERT_EQ(put(begin, object, 0, 5000, node), RESULT_SUCCESS);
  ObjectRequest commit = commit_request(begin, 0);
  ASSERT_EQ(object_cmd_commit(&ctx_, &commit, node, &ops_, &res_), RESULT_SUCCESS);
  ASSERT_EQ(res_.status, 250);

  ObjectRequest info = fresh_request();
  memcpy(info.info.object_id, begin.begin.object_id, 16);
  info.info.file_type = 4;
  ASSERT_EQ(object_cmd_info(&ctx_, &info, node, &ops_, &res_), RESULT_SUCCESS);
  ASSERT_EQ(res_.status, 250);
  EXPECT_EQ(res_.reply.info.size, 5000u);
  EXPECT_EQ(res_.reply.info.generation, 1u);
  EXPECT_EQ(res_.reply.info.object_state, OBJECT_STATE_STORED);
  info.info.file_type = 5;  // another file of the message: not stored
  ASSERT_EQ(object_cmd_info(&ctx_, &info, node, &ops_, &res_), RESULT_SUCCESS);
  EXPECT_EQ(res_.status, OBJECT_STATUS_NOT_FOUND);

  ObjectRequest get = fresh_request();
  memcpy(get.get_range.object_id, begin.begin.object_id, 16);
  get.get_range.file_type = 4;
  get.get_range.range_offset = 4000;
  // The range would end at 4000 + 4096 = 8096. The object ends at 5000, so 1000 bytes come back
  // and returned_length is the figure to trust, not the length asked for.
  get.get_range.range_length = 4096;  // past the end: the server returns what there is
  ASSERT_EQ(object_cmd_get_range(&ctx_, &get, node, &ops_, &res_), RESULT_SUCCESS) << res_.error;
  ASSERT_EQ(res_.status, 250);
  ASSERT_EQ(res_.data_length, 1000u);
  EXPECT_EQ(res_.reply.get_range.returned_length, 1000u);
  EXPECT_EQ(Bytes(res_.data, res_.data + res_.data_length), Bytes(object.begin() + 4000, object.end()));

  ObjectRequest caps = fresh_request();
  ASSERT_EQ(object_cmd_capabilities(&ctx_, &caps, node, &ops_, &res_), RESULT_SUCCESS) << res_.error;
  ASSERT_EQ(res_.status, 250);
  EXPECT_EQ(res_.reply.caps.offer, 1);
  EXPECT_EQ(res_.reply.caps.features & 1u, 1u);
  ASSERT_EQ(res_.reply.caps.class_count, 1);
  ObjectCapsClass c;
  ASSERT_EQ(object_caps_class_get(res_.data, res_.data_length, 0, &c), RESULT_SUCCESS);
  EXPECT_EQ(c.flag, 1);

  // Delete leaves a tombstone generation; a repeat answers the same.
  ObjectRequest del = fresh_request();
  memcpy(del.del.object_id, begin.begin.object_id, 16);
  del.del.file_type = 4;
  del.del.expected_generation = 1;
  // One above the stored generation of 1, since the encoder wants the tombstone higher than the
  // expected generation.
  del.del.tombstone_generation = 2;
  ASSERT_EQ(object_cmd_delete(&ctx_, &del, node, &ops_, &res_), RESULT_SUCCESS);
  ASSERT_EQ(res_.status, 250);
  EXPECT_EQ(res_.reply.del.object_state, OBJECT_STATE_DELETED);
  EXPECT_EQ(res_.reply.del.generation, 2u);
  // Only the id changes. The expected generation is still 1 although the object now stands at 2,
  // and the repeat must succeed all the same, so a client that lost the first answer can ask
  // again.
  del.request_id = next_id();
  ASSERT_EQ(object_cmd_delete(&ctx_, &del, node, &ops_, &res_), RESULT_SUCCESS);
  EXPECT_EQ(res_.status, 250);
  // Back to the type that was stored and found earlier, so the answer below comes from the
  // deletion and not from asking for another file.
  info.info.file_type = 4;
  ASSERT_EQ(object_cmd_info(&ctx_, &info, node, &ops_, &res_), RESULT_SUCCESS);
  EXPECT_EQ(res_.status, OBJECT_STATUS_NOT_FOUND);

  // Abort of an open upload.
  ObjectRequest other = begin_request(object, 6);
  // A transfer id of its own, so the BEGIN opens a new upload instead of meeting the one already
  // committed.
  seq(other.begin.transfer_id, 0x90, 16);
  ASSERT_EQ(object_cmd_begin(&ctx_, &other, node, &ops_, &res_), RESULT_SUCCESS);
  ObjectRequest abort = fresh_request();
  memcpy(abort.abort.transfer_id, other.begin.transfer_id, 16);
  ASSERT_EQ(object_cmd_abort(&ctx_, &abort, node, &ops_, &res_), RESULT_SUCCESS);
  EXPECT_EQ(res_.status, 250);
  EXPECT_EQ(res_.reply.abort.upload_state, OBJECT_UPLOAD_ABORTED);
}

TEST_F(ObjectSend, NodeCallsPassTheWalletGateAndReachTheTelemetry) {
  const int node = 9;
  ASSERT_EQ(telemetry_open(dir_.c_str()), 0);
  ASSERT_TRUE(telemetry_is_open());
  uint64_t calls_before = 0, timed_out = 0;
  telemetry_counts(&calls_before, &timed_out);
  ObjectRequest caps = fresh_request();
  ASSERT_EQ(object_cmd_capabilities(&ctx_, &caps, node, &ops_, &res_), RESULT_SUCCESS) << res_.error;
  EXPECT_EQ(res_.status, 250);
  uint64_t calls_after = 0;
  telemetry_counts(&calls_after, &timed_out);
  // One command to one node counts as exactly one call.
  EXPECT_EQ(calls_after, calls_before + 1);

  // Encrypted wallets without a key: the gate refuses and nothing is sent.
  wallet_gate_set_session_hooks(&kLockedWallet);
  // Taken after the successful call and compared twice, once for the locked wallet and once for
  // the unknown key coin. Neither may raise the number of requests the store has served.
  const uint32_t served = object_service_served(svc_, node, OBJECT_CMD_CAPABILITIES);
  caps.request_id = next_id();
  EXPECT_EQ(object_cmd_capabilities(&ctx_, &caps, node, &ops_, &res_), RESULT_LOCKED);
  // Tells a refusal at home from a failure on the way: here nothing left the process, while a node
  // that is down leaves sent at 1.
  EXPECT_EQ(res_.sent, 0);
  EXPECT_EQ(res_.answered, 0);
  EXPECT_EQ(object_service_served(svc_, node, OBJECT_CMD_CAPABILITIES), served);
  // The gate must be open again for the next case, or RESULT_LOCKED would come back before the key
  // coin is ever used.
  wallet_gate_set_session_hooks(&kPlainWallet);

  // A key coin the nodes do not know: the node refuses to decrypt and its
  // refusal does not authenticate.
  ctx_.key_coin = make_key_coin(1, 778, 0x66);
  caps.request_id = next_id();
  EXPECT_EQ(object_cmd_capabilities(&ctx_, &caps, node, &ops_, &res_), RESULT_HELPER_REJECTED);
  EXPECT_STREQ(res_.error, "KALDU response signature validation failed");
  EXPECT_EQ(res_.answered, 0);
  EXPECT_EQ(object_service_served(svc_, node, OBJECT_CMD_CAPABILITIES), served);
}

// Replies a test handler gives, to reach the judging branches.
struct Forged {
  // Sent back as it stands, whatever the mode. An error reply with a body is made by changing this
  // and leaving mode at 0.
  uint8_t status = 250;
  int mode = 0;  // 0 echo the id, 1 wrong id, 2 invalid body, 3 error with body
};

void forged_handler(const TestnetCall* call, TestnetReply* reply, void* user) {
  const Forged* f = (const Forged*)user;
  // The object body starts 32 bytes into the call's payload. From there the offsets are those of
  // the ABORT request, with its id at 8 and its transfer id at 16.
  const uint8_t* q = call->payload + 32;
  Bytes b = W(48).head(48, 0).b;
  memcpy(b.data() + 8, q + 8, 8);  // request id
  memcpy(b.data() + 16, q + 16, 16);
  b[32] = 3;
  // Flips the lowest bit of the id's last byte, so the id is wrong whatever the caller chose.
  if (f->mode == 1) b[15] ^= 1;
  // Byte 40 lies in the part of an ABORT reply that must be zero, so the body breaks a codec rule
  // while its id is still right.
  if (f->mode == 2) b[40] = 1;
  reply->status = f->status;
  testnet_reply_set_payload(reply, b.data(), b.size());
}

TEST_F(ObjectSend, JudgesRepliesAndRefusesBadSends) {
  const int node = 20;
  Forged forged;
  // The handler gets the address of this local, so each later change to forged shapes the next
  // reply without setting the handler again.
  ASSERT_EQ(testnet_set_handler(net_, node, OBJECT_GROUP, OBJECT_CMD_ABORT, forged_handler, &forged), RESULT_SUCCESS);
  ObjectRequest abort = fresh_request();
  seq(abort.abort.transfer_id, 0x40, 16);

  // The unspoiled reply must pass first; otherwise the failures below could come from the forged
  // body itself.
  ASSERT_EQ(object_cmd_abort(&ctx_, &abort, node, &ops_, &res_), RESULT_SUCCESS) << res_.error;
  EXPECT_EQ(res_.reply.abort.upload_state, 3);
  forged.mode = 1;
  EXPECT_EQ(object_cmd_abort(&ctx_, &abort, node, &ops_, &res_), RESULT_ERROR);
  EXPECT_STREQ(res_.error, "Ombrix Object Transfer response request ID mismatch");
  forged.mode = 2;
  EXPECT_EQ(object_cmd_abort(&ctx_, &abort, node, &ops_, &res_), RESULT_ERROR);
  EXPECT_STREQ(res_.error, "Ombrix Object Transfer response body is invalid");
  // Returns to a well-formed body, so its mere presence beside an error status is what gets
  // refused.
  forged.mode = 0;
  forged.status = OBJECT_STATUS_TRANSFER_NOT_FOUND;
  EXPECT_EQ(object_cmd_abort(&ctx_, &abort, node, &ops_, &res_), RESULT_ERROR);
  EXPECT_STREQ(res_.error, "Ombrix Object Transfer error response has a body");
  // The status is kept although the call failed, so a caller can still see what the node answered.
  EXPECT_EQ(res_.status, OBJECT_STATUS_TRANSFER_NOT_FOUND);

  // A reply that does not authenticate.
  TestnetNodeKnobs k;
  testnet_knobs_init(&k);
  k.wrong_proof = 1;
  ASSERT_EQ(testnet_set_knobs(net_, 21, &k), RESULT_SUCCESS);
  EXPECT_EQ(object_cmd_abort(&ctx_, &abort, 21, &ops_, &res_), RESULT_HELPER_REJECTED);
  EXPECT_STREQ(res_.error, "KALDU response signature validation failed");
  EXPECT_EQ(res_.answered, 0);
  // A node that is down: the transport's failure, sent but not parsed.
  testnet_knobs_init(&k);
  k.down = 1;
  ASSERT_EQ(testnet_set_knobs(net_, 22, &k), RESULT_SUCCESS);
  // A silent node may cost the whole timeout, so it is cut from ten seconds to two. It stays at
  // two for the rest of the test.
  ctx_.timeout_ms = 2000;
  const CoreResult down = object_cmd_abort(&ctx_, &abort, 22, &ops_, &res_);
  // Which of the two comes back depends on whether the connection is refused or just never
  // answered.
  EXPECT_TRUE(down == RESULT_NETWORK_ERROR || down == RESULT_TIMEOUT) << down;
  EXPECT_EQ(res_.sent, 1);
  EXPECT_EQ(res_.parsed, 0);

  // Refusals before anything is sent.
  const uint32_t served = object_service_served(svc_, 5, OBJECT_CMD_PUT_RANGE);
  const Bytes data(100, 1);
  ObjectRequest p;
  memset(&p, 0, sizeof p);
  seq(p.put_range.transfer_id, 0x40, 16);
  // One less than the 100 bytes handed over; the send compares the two before it goes out.
  p.put_range.range_length = 99;  // differs from the data
  p.put_range.hash_algorithm = 1;
  EXPECT_EQ(object_cmd_put_range(&ctx_, &p, data.data(), data.size(), 5, &ops_, &res_), RESULT_INVALID_PARAM);
  EXPECT_EQ(object_command_send(&ctx_, OBJECT_CMD_ABORT, &abort, data.data(), 10, 5, &ops_, &res_),
            RESULT_INVALID_PARAM);  // data with another command
  ObjectRequest st;
  memset(&st, 0, sizeof st);
  seq(st.status.transfer_id, 0x40, 16);
  st.status.max_extents = 257;
  EXPECT_EQ(object_cmd_transfer_status(&ctx_, &st, 5, &ops_, &res_), RESULT_INVALID_PARAM);
  EXPECT_EQ(object_cmd_abort(&ctx_, &abort, 25, &ops_, &res_), RESULT_INVALID_PARAM);
  // Commands to nodes need the transport's operations. Commands to a server endpoint go through a
  // session instead and are called with null here.
  EXPECT_EQ(object_cmd_abort(&ctx_, &abort, 5, nullptr, &res_), RESULT_INVALID_PARAM);
  ObjectCommandResult untagged;
  // Zeroed memory does not count as an initialised result, and the send refuses to write into it.
  memset(&untagged, 0, sizeof untagged);
  EXPECT_EQ(object_cmd_abort(&ctx_, &abort, 5, &ops_, &untagged), RESULT_INVALID_PARAM);
  ObjectCommandContext no_key = ctx_;
  no_key.key_coin.found = 0;
  EXPECT_EQ(object_cmd_abort(&no_key, &abort, 5, &ops_, &res_), RESULT_INVALID_PARAM);
  EXPECT_EQ(object_service_served(svc_, 5, OBJECT_CMD_PUT_RANGE), served);

  // An independent server whose address is not resolved yet is refused
  // before any session is opened (its session path is in
  // object_cmd_session_test.cpp).
  ServerEndpoint server;
  char msg[128];
  ASSERT_EQ(endpoint_init_server(&server, "4.17@epic", "127.0.0.1", 9000, msg, sizeof msg), RESULT_SUCCESS) << msg;
  ObjectCommandContext via_server = ctx_;
  // The context holds a pointer, so resolving the address in server further down also changes what
  // via_server sees.
  via_server.endpoint = &server;
  str_copy_trunc(via_server.owner, "00112233445566778899AABBCCDDEEFF", sizeof via_server.owner);
  EXPECT_EQ(object_cmd_abort(&via_server, &abort, 0, nullptr, &res_), RESULT_INVALID_PARAM);
  // The two requirements are tested one at a time: first an owner without a resolved address, now
  // a resolved address without an owner.
  via_server.owner[0] = '\0';
  ASSERT_EQ(endpoint_set_resolved_address(&server, "127.0.0.1"), RESULT_SUCCESS);
  EXPECT_EQ(object_cmd_abort(&via_server, &abort, 0, nullptr, &res_), RESULT_INVALID_PARAM);  // no owner
}

}  // namespace
