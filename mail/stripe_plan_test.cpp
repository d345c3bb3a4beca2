/*
 * Pins the stripe plan's arithmetic down at its edges: one byte on either side of the paging limit
 * and of 24 full stripes, and one item on either side of the count limits. Expected values are
 * written out as plain numbers, so a changed limit fails here instead of moving along with its
 * constant. Each test stands alone without a fixture, and only the paged-size test touches the
 * disk, for the one function that measures a file.
 */
#include "mail/stripe_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fs_test_support.h"

namespace {

// Types and sizes run in parallel: entry i of both describes one file. The text is printed when
// the case fails.
struct PlanCase {
  const char* what;
  std::vector<uint8_t> types;
  std::vector<uint64_t> sizes;
  int d0;
};

TEST(StripePlan, DataStripesFollowTheLargestPlannedFile) {
  // A 300,000-byte body needs 5 because 4 x 65,447 = 261,788 is too little. With one byte more
  // than 24 full stripes, 1,570,729 bytes, each of 24 stripes would take 65,448 bytes, one over
  // the limit, so no plan exists.
  const PlanCase cases[] = {
      {"300,000-byte body: 4 stripes would hold 75,000 bytes", {0, 1}, {100, 300000}, 5},
      {"meta 20,000, body 300,000, paged 2 MiB attachment", {0, 1, 10}, {20000, 300000, 2097152}, 5},
      {"small parts still take two data stripes", {0, 1}, {10, 20}, 2},
      {"an attachment at the paging limit counts: four full stripes", {0, 1, 10}, {10, 20, 261788}, 4},
      {"one byte more makes it paged and ignored", {0, 1, 10}, {10, 20, 261789}, 2},
      {"a body of exactly 24 full stripes", {0, 1}, {10, 24ull * 65447}, 24},
      {"a body one byte larger fits no plan", {0, 1}, {10, 24ull * 65447 + 1}, -1},
  };
  for (const PlanCase& c : cases)
    EXPECT_EQ(upload_stripe_plan(c.types.data(), c.sizes.data(), int(c.types.size())), c.d0) << c.what;
  EXPECT_EQ(stripe_size_estimate(300000, 5), 60000);
  EXPECT_EQ(stripe_size_estimate(300000, 4), 75000);
}

TEST(StripePlan, EveryPlanServerIsUsed) {
  char text[256] = "";
  int d = -1;
  // A small send still spreads over all nine servers: d0 = 2 is only the lower bound, not the
  // count used.
  ASSERT_EQ(upload_stripe_geometry(9, 2, &d, text, sizeof text), RESULT_SUCCESS);
  EXPECT_EQ(d, 8);  // 8 data stripes and one parity: each file needs 8 commits
  ASSERT_EQ(upload_stripe_geometry(6, 5, &d, text, sizeof text), RESULT_SUCCESS);
  EXPECT_EQ(d, 5);
  // Five servers leave four data stripes where five are needed. The output is set to 0, so the 5
  // from the call before cannot be mistaken for an answer.
  EXPECT_EQ(upload_stripe_geometry(5, 5, &d, text, sizeof text), RESULT_ERROR);
  EXPECT_EQ(d, 0);
  EXPECT_STREQ(text,
               "Largest upload file requires at least 5 data stripes (6 Ombrix servers); only 5 servers are "
               "configured/available");
}

TEST(StripePlan, EstimateRoundsBitsUpAndRefusesOverflow) {
  EXPECT_EQ(stripe_size_estimate(1, 4), 1);
  EXPECT_EQ(stripe_size_estimate(0, 4), 0);
  // 72 bits over 8 stripes are 9 bits each, which take 2 bytes.
  EXPECT_EQ(stripe_size_estimate(9, 8), 2);
  EXPECT_EQ(stripe_size_estimate(100, 0), -1);
  // This is the largest size whose bit count, 8 x size = 2^64 - 8, still fits 64 bits.
  EXPECT_EQ(stripe_size_estimate((1ull << 61) - 1, 1), int64_t((1ull << 61) - 1));
  EXPECT_EQ(stripe_size_estimate(1ull << 61, 1), -1);
}

TEST(StripePlan, AttachmentCountLimit) {
  // The starting text shows that a passing check leaves the buffer alone.
  char text[128] = "untouched";
  EXPECT_EQ(upload_attachment_count_check(244, text, sizeof text), RESULT_SUCCESS);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(upload_attachment_count_check(245, text, sizeof text), RESULT_INVALID_PARAM);
  EXPECT_STREQ(text, "Too many attachments: maximum is 244");
  // The plan itself takes the whole file list of 244 attachments.
  std::vector<uint8_t> types(246);
  std::vector<uint64_t> sizes(246, 1000);
  // Types run 0, 1, then 10 to 253, so the last attachment still fits in a byte.
  for (int i = 0; i < 246; i++) types[i] = uint8_t(i < 2 ? i : 10 + (i - 2));
  EXPECT_EQ(upload_stripe_plan(types.data(), sizes.data(), 246), 2);
  EXPECT_EQ(upload_stripe_plan(types.data(), sizes.data(), 247), -1);
}

TEST(StripePlan, PagedSizePlan) {
  // The last case would round up to 65,536 MiB, one more than 16 bits hold, and stays at 65,535.
  struct Case {
    uint64_t length;
    uint8_t paged;
    uint16_t mib;
  } cases[] = {{0, 0, 0}, {261788, 0, 0}, {261789, 1, 1}, {1048576, 1, 1}, {1048577, 1, 2},
               {65535ull * 1048576 + 1, 1, 65535}};
  for (const Case& c : cases) {
    // Starting from 9 proves that the zeros of an unpaged file are written by the call.
    SendSizePlan plan{9, 9};
    ASSERT_EQ(send_size_plan_for_length(c.length, &plan), RESULT_SUCCESS);
    EXPECT_EQ(plan.paged, c.paged) << c.length;
    EXPECT_EQ(plan.size_mib, c.mib) << c.length;
  }
  std::string dir = test_make_temp_dir("sizeplan");
  std::string file = dir + "/a.bin";
  ASSERT_TRUE(test_write_file(file, std::string(300000, 'x')));
  SendSizePlan plan{};
  uint64_t size = 0;
  EXPECT_EQ(send_file_size_plan(file.c_str(), &plan, &size), RESULT_SUCCESS);
  EXPECT_EQ(size, 300000u);
  EXPECT_EQ(plan.paged, 1);
  EXPECT_EQ(send_file_size_plan("", &plan, &size), RESULT_INVALID_PARAM);
  EXPECT_EQ(send_file_size_plan((dir + "/missing").c_str(), &plan, &size), RESULT_FILE_ERROR);
  test_remove_tree(dir);
}

}  // namespace
