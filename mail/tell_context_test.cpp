/*
 * Checks the stored form of TellContext byte by byte, then through a round trip. The first test
 * stores a filled sample and reads it back with and without the head; the second builds legacy and
 * damaged blobs by hand and checks the fee conversion, the refusals and their log lines.
 */
#include "mail/tell_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "mail/mail_test_support.h"

namespace {

// The secret fields are deliberately non-zero, so zeros found in the blob must come from the store
// function. The key is static so that its address stays valid after the return.
std::unique_ptr<TellContext> sample() {
  auto c = std::make_unique<TellContext>();
  memset(c.get(), 0, sizeof *c);
  for (int i = 0; i < 16; i++) c->file_guid[i] = uint8_t(i + 1);
  c->file_size = 0x01020304;
  c->tell_type = TELL_TYPE_MAIL;
  c->sender_denomination = -3;
  c->sender_serial_number = 77;
  memset(c->sender_an, 0xEE, sizeof c->sender_an);
  c->recipient_count = 1;
  c->recipients[0] = {9, 5, 1, 0x0E0B};
  c->manifest_length = 16;
  c->manifest[15] = 0xAB;
  static int key;
  c->enc_key = &key;
  c->inbox_fee_units = 123456789;
  c->inbox_fee_known = 1;
  return c;
}

TEST(TellContext, StoredBlobHasItsHeadAndNoSecrets) {
  auto c = sample();
  std::vector<uint8_t> blob(TELL_CONTEXT_BLOB_SIZE);
  size_t length = 0;
  ASSERT_EQ(tell_context_blob_store(c.get(), blob.data(), blob.size(), &length), RESULT_SUCCESS);
  ASSERT_EQ(length, size_t{TELL_CONTEXT_BLOB_SIZE});
  EXPECT_EQ(memcmp(blob.data(), "TCX1\x01\x00\x00\x00", 8), 0);
  // Offsets here are the struct offset plus the eight-byte head. 0x01020304 stored low byte first
  // puts 0x04 at the front.
  EXPECT_EQ(blob[8 + 48], 0x04);  // file size, little-endian
  EXPECT_EQ(blob[8 + 57], 0xFD);  // sender class -3
  for (size_t i = 64; i < 80; i++) EXPECT_EQ(blob[8 + i], 0) << i;
  for (size_t i = 24312; i < 24320; i++) EXPECT_EQ(blob[8 + i], 0) << i;

  auto back = std::make_unique<TellContext>();
  // Only fields on both sides of the blanked ranges are compared, which shows that the blanking
  // did not spill into its neighbours.
  ASSERT_EQ(tell_context_blob_load(blob.data(), length, back.get()), RESULT_SUCCESS);
  EXPECT_EQ(back->inbox_fee_units, 123456789u);
  EXPECT_EQ(back->recipients[0].serial_number, 9u);
  EXPECT_EQ(back->manifest[15], 0xAB);
  EXPECT_EQ(back->enc_key, nullptr);
  EXPECT_EQ(back->sender_an[0], 0);

  // The bare record reads too.
  ASSERT_EQ(tell_context_blob_load(blob.data() + 8, TELL_CONTEXT_SIZE, back.get()), RESULT_SUCCESS);
  EXPECT_EQ(back->sender_serial_number, 77u);
  // One byte too few is already refused; there is no partial write.
  EXPECT_EQ(tell_context_blob_store(c.get(), blob.data(), TELL_CONTEXT_BLOB_SIZE - 1, &length), RESULT_ERROR);
  EXPECT_EQ(tell_context_blob_store(nullptr, blob.data(), blob.size(), &length), RESULT_INVALID_PARAM);
}

TEST(TellContext, LegacyBlobFeeBecomesUnitsAndOddBlobsAreRefused) {
  std::vector<uint8_t> legacy(TELL_CONTEXT_LEGACY_SIZE, 0);
  // Setting the low byte of the little-endian number is enough to make it 5.
  legacy[60] = 5;  // sender serial
  int32_t fee = 3;
  memcpy(legacy.data() + 24320, &fee, 4);
  legacy[24324] = 1;
  auto out = std::make_unique<TellContext>();
  ASSERT_EQ(tell_context_blob_load(legacy.data(), legacy.size(), out.get()), RESULT_SUCCESS);
  // Three whole TK at 100,000,000 units each.
  EXPECT_EQ(out->inbox_fee_units, 300000000u);
  EXPECT_EQ(out->inbox_fee_known, 1);
  EXPECT_EQ(out->sender_serial_number, 5u);
  // A negative legacy fee has to load as 0 and not wrap to a huge unsigned amount.
  fee = -2;
  memcpy(legacy.data() + 24320, &fee, 4);
  ASSERT_EQ(tell_context_blob_load(legacy.data(), legacy.size(), out.get()), RESULT_SUCCESS);
  EXPECT_EQ(out->inbox_fee_units, 0u);

  LogCapture log;
  // 24340 lies between the bare and the versioned size, so no form matches.
  std::vector<uint8_t> odd(24340, 0);
  EXPECT_EQ(tell_context_blob_load(odd.data(), odd.size(), out.get()), RESULT_ERROR);
  EXPECT_TRUE(
      log.contains("Tell context blob size unrecognized (24340; accept only versioned=24344 current=24336 "
                   "legacy=24328)",
                   LOG_WARN));
  // The size is right, so the loader gets as far as the magic; "TCX2" read little-endian is
  // 0x32584354.
  std::vector<uint8_t> bad(TELL_CONTEXT_BLOB_SIZE, 0);
  memcpy(bad.data(), "TCX2", 4);
  EXPECT_EQ(tell_context_blob_load(bad.data(), bad.size(), out.get()), RESULT_ERROR);
  EXPECT_TRUE(log.contains("bad magic at versioned size (0x32584354)", LOG_ERROR));
  // The fifth byte is the low byte of the version and the next three are still zero, which gives
  // version 2.
  memcpy(bad.data(), "TCX1\x02", 5);
  EXPECT_EQ(tell_context_blob_load(bad.data(), bad.size(), out.get()), RESULT_ERROR);
  EXPECT_TRUE(log.contains("unsupported version 2", LOG_ERROR));
  EXPECT_EQ(tell_context_blob_load(nullptr, 10, out.get()), RESULT_INVALID_PARAM);
}

}  // namespace
