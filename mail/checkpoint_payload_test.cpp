/*
 * Exercises the checkpoint payload code from both ends: one test builds a payload and reads the
 * same bytes back field by field, one feeds the reader input it has to refuse, and one drives the
 * builder past its size limit. Builder and reader each carry an ok flag that a failed call clears,
 * and fields have to be read in the order they were appended.
 */
#include "mail/checkpoint_payload.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes_of(const PayloadBuilder& b) { return std::vector<uint8_t>(b.data, b.data + b.length); }

TEST(CheckpointPayload, FieldsRoundTripInOrder) {
  PayloadBuilder b;
  payload_builder_init(&b);
  payload_append_head(&b, CHECKPOINT_KIND_PLAN_NODES);
  payload_append_u64(&b, 0x0102030405060708ull);
  payload_append_string(&b, "\x00\x01", 2);
  payload_append_text(&b, "text");
  payload_append_text(&b, nullptr);
  const uint8_t guid[16] = {9, 8, 7};
  payload_append_bytes(&b, guid, sizeof guid);
  ASSERT_TRUE(b.ok);
  const std::vector<uint8_t> bytes = bytes_of(b);
  payload_builder_free(&b);
  // 16 bytes of head, 8 for the number, 8 + 2 and 8 + 4 for the two strings with their length
  // prefix, 8 for the null text, which is stored as length 0, and 16 raw bytes without a prefix.
  ASSERT_EQ(bytes.size(), 16u + 8u + 10u + 12u + 8u + 16u);
  EXPECT_EQ(memcmp(bytes.data(), CHECKPOINT_MAGIC, CHECKPOINT_MAGIC_SIZE), 0);
  EXPECT_EQ(bytes[15], 1);
  // The number's top byte 01 comes first and its low byte 08 last, so integers are stored
  // big-endian.
  EXPECT_EQ(bytes[16], 1);
  EXPECT_EQ(bytes[23], 8);

  PayloadReader r;
  payload_reader_init(&r, bytes.data(), bytes.size());
  EXPECT_TRUE(payload_read_head(&r, CHECKPOINT_KIND_PLAN_NODES));
  EXPECT_EQ(payload_read_u64(&r), 0x0102030405060708ull);
  size_t length = 0;
  uint8_t* string = payload_read_string(&r, &length);
  ASSERT_NE(string, nullptr);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(string[1], 1);
  EXPECT_EQ(string[2], 0);  // one zero byte after the string
  free(string);
  char text[5];
  EXPECT_TRUE(payload_read_text(&r, text, sizeof text));
  EXPECT_STREQ(text, "text");
  EXPECT_TRUE(payload_read_text(&r, text, sizeof text));
  EXPECT_STREQ(text, "");
  uint8_t back[16];
  EXPECT_TRUE(payload_read_bytes(&r, back, sizeof back));
  EXPECT_EQ(memcmp(back, guid, 16), 0);
  EXPECT_TRUE(payload_reader_done(&r));
  EXPECT_EQ(payload_read_u64(&r), 0u);  // past the end: failed for good
  EXPECT_FALSE(payload_reader_done(&r));
}

TEST(CheckpointPayload, ReaderRefusals) {
  PayloadBuilder b;
  payload_builder_init(&b);
  payload_append_head(&b, CHECKPOINT_KIND_SERVER_LIST);
  payload_append_text(&b, "abcd");
  payload_append_u64(&b, 1000);  // a string length beyond the end
  const std::vector<uint8_t> bytes = bytes_of(b);
  payload_builder_free(&b);

  PayloadReader r;
  payload_reader_init(&r, bytes.data(), bytes.size());
  EXPECT_FALSE(payload_read_head(&r, CHECKPOINT_KIND_SEND_STATE));  // another kind

  payload_reader_init(&r, bytes.data(), bytes.size());
  ASSERT_TRUE(payload_read_head(&r, CHECKPOINT_KIND_SERVER_LIST));
  char small[4];
  EXPECT_FALSE(payload_read_text(&r, small, sizeof small));  // 4 characters need 5 bytes
  EXPECT_STREQ(small, "");
  EXPECT_FALSE(r.ok);

  payload_reader_init(&r, bytes.data(), bytes.size());
  payload_read_head(&r, CHECKPOINT_KIND_SERVER_LIST);
  char text[8];
  ASSERT_TRUE(payload_read_text(&r, text, sizeof text));
  // Preset to 7 so that the 0 checked below must have been written by the failing call.
  size_t length = 7;
  EXPECT_EQ(payload_read_string(&r, &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(r.ok);

  // Length 2 in eight big-endian bytes, then 'a' and a zero byte: the whole string is there, but
  // text may not hold a zero byte.
  const uint8_t with_nul[] = {0, 0, 0, 0, 0, 0, 0, 2, 'a', 0};
  payload_reader_init(&r, with_nul, sizeof with_nul);
  EXPECT_FALSE(payload_read_text(&r, text, sizeof text));
}

TEST(CheckpointPayload, BuilderStopsAtTheLimitAndStaysFailed) {
  PayloadBuilder b;
  payload_builder_init(&b);
  payload_append_u64(&b, 1);
  // The literal has far fewer bytes than the length given, so the limit has to be checked before
  // anything is copied.
  payload_append_bytes(&b, "x", CHECKPOINT_PAYLOAD_MAX);  // would pass the limit
  EXPECT_FALSE(b.ok);
  payload_append_u64(&b, 2);
  EXPECT_EQ(b.length, 8u);
  payload_builder_free(&b);
}

}  // namespace
