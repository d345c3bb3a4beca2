/*
 * Fills TellRecord values by hand in memory and checks what the tell queries answer about them.
 * Each case starts from a zeroed record, and the two helpers write a short manifest or a server
 * list into it. The tests then set or change single fields to reach an edge, such as a length one
 * byte off or a count smaller than the filled list, so no wire bytes are parsed here.
 */
#include "mail/tell_query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "core/wire_codec.h"

namespace {

std::unique_ptr<TellRecord> blank() {
  auto t = std::make_unique<TellRecord>();
  memset(t.get(), 0, sizeof(TellRecord));
  return t;
}

// Entry i gets the size 1000 + i in bytes 4..11, so a converted entry can be traced back to its
// position. The CRC bytes stay zero.
void short_manifest(TellRecord* t, std::initializer_list<std::pair<uint8_t, uint8_t>> entries) {
  t->manifest_version = 1;
  t->manifest_entry_size = 16;
  t->manifest_file_count = static_cast<uint8_t>(entries.size());
  t->manifest_len = static_cast<uint16_t>(entries.size() * 16);
  int i = 0;
  for (auto [type, flags] : entries) {
    t->short_manifest[i][0] = type;
    t->short_manifest[i][1] = flags;
    be_put64(&t->short_manifest[i][4], 1000u + i);
    i++;
  }
}

void servers(TellRecord* t, std::initializer_list<std::pair<uint8_t, uint8_t>> stripes) {
  t->server_count = 0;
  for (auto [index, type] : stripes) {
    t->servers[t->server_count].stripe_index = index;
    t->servers[t->server_count].stripe_type = type;
    t->server_count++;
  }
}

}  // namespace

TEST(TellQuery, ManifestShape) {
  auto t = blank();
  short_manifest(t.get(), {{1, 1}, {12, 0}});
  EXPECT_TRUE(tell_has_short_manifest(t.get()));
  EXPECT_FALSE(tell_has_long_manifest(t.get()));
  // Two entries of 16 bytes need 32. The entries themselves stay in place, so the zero attachment
  // count below shows that counting depends on the manifest shape as well.
  t->manifest_len = 31;  // not files x size
  EXPECT_FALSE(tell_has_short_manifest(t.get()));
  EXPECT_FALSE(tell_has_long_manifest(t.get()));
  EXPECT_EQ(tell_attachment_count(t.get()), 0);
}

TEST(TellQuery, BodyMetaAndAttachments) {
  auto t = blank();
  // Of these five, {12, 4} drops out by the meta flag, {1, 0} and {9, 0} by a type not above 9,
  // and {11, 1} by the body flag, which leaves {10, 0} as the one attachment.
  short_manifest(t.get(), {{12, 4}, {1, 0}, {10, 0}, {9, 0}, {11, 1}});
  uint8_t entry[16];
  ASSERT_TRUE(tell_find_meta_entry(t.get(), entry));
  EXPECT_EQ(entry[0], 12);  // flag bit 2 and type 12: the meta entry
  EXPECT_TRUE(short_entry_is_skipped(entry));
  ASSERT_TRUE(tell_find_body_entry(t.get(), entry));
  EXPECT_EQ(entry[0], 1);                        // type 1, no flag
  EXPECT_EQ(tell_attachment_count(t.get()), 1);  // only type 10 without role flags

  auto u = blank();
  short_manifest(u.get(), {{0, 0}, {5, 0}});
  ASSERT_TRUE(tell_find_body_entry(u.get(), entry));  // fallback: no meta flag, type not 0
  EXPECT_EQ(entry[0], 5);

  ObjectManifestEntry converted;
  uint8_t guid[16] = {9};
  // Index 4 is the fifth entry, {11, 1}, which the helper gave the size 1000 + 4.
  ASSERT_EQ(manifest_entry_from_short(guid, t->short_manifest[4], &converted), RESULT_SUCCESS);
  EXPECT_EQ(converted.file_type, 11);
  EXPECT_EQ(converted.flags, 1);
  EXPECT_EQ(converted.generation, 1u);
  EXPECT_EQ(converted.size_bytes, 1004u);
  EXPECT_EQ(converted.object_id[0], 9);
}

TEST(TellQuery, LegacyTellHasItsSynthesizedBody) {
  auto t = blank();
  // The length stays 0 from blank(), so this is no short manifest by shape, yet the body lookup
  // must still find the entry.
  t->manifest_version = 0;
  t->manifest_entry_size = 16;
  t->manifest_file_count = 1;
  t->short_manifest[0][0] = 1;
  t->short_manifest[0][1] = 1;
  uint8_t entry[16];
  EXPECT_TRUE(tell_find_body_entry(t.get(), entry));
  EXPECT_FALSE(tell_has_short_manifest(t.get()));
}

TEST(TellQuery, LongEntries) {
  auto t = blank();
  t->manifest_version = 1;
  t->manifest_entry_size = 72;
  t->manifest_file_count = 2;
  t->manifest_len = 144;
  ObjectManifestEntry e{};
  e.file_type = 1;
  e.flags = 1;
  e.storage_protocol = 1;
  e.hash_algorithm = 1;
  e.object_id[0] = 1;
  e.generation = 1;
  e.size_bytes = 50;
  ASSERT_EQ(object_manifest_entry_encode(&e, t->long_manifest[0]), RESULT_SUCCESS);
  e.file_type = 14;
  e.flags = 0;
  ASSERT_EQ(object_manifest_entry_encode(&e, t->long_manifest[1]), RESULT_SUCCESS);
  EXPECT_TRUE(tell_has_long_manifest(t.get()));
  ObjectManifestEntry out;
  EXPECT_EQ(tell_long_manifest_entry(t.get(), 1, &out), RESULT_SUCCESS);
  EXPECT_EQ(out.file_type, 14);
  EXPECT_EQ(tell_long_manifest_entry(t.get(), 2, &out), RESULT_INVALID_PARAM);
  // A mask of 0 shares no bit with any flags, so only the type can match. The later lookup with
  // mask 1 and type 99 is the reverse: it matches by flag alone.
  ASSERT_TRUE(tell_find_long_entry(t.get(), 0, 14, &out));
  EXPECT_FALSE(manifest_entry_is_skipped(&out));
  ASSERT_TRUE(tell_find_long_entry(t.get(), 1, 99, &out));
  EXPECT_TRUE(manifest_entry_is_skipped(&out));
  EXPECT_EQ(tell_attachment_count(t.get()), 1);
}

TEST(TellQuery, DataStripeCount) {
  struct Case {
    std::initializer_list<std::pair<uint8_t, uint8_t>> stripes;
    int d;
  } cases[] = {
      {{}, 0},
      {{{0, 0}}, 1},
      {{{0, 0}, {1, 0}, {2, 1}}, 2},                    // parity at index 2
      {{{0, 0}, {1, 0}, {2, 0}, {0, 1}}, 3},            // parity at 0: counted from data
      {{{0, 0}, {3, 0}}, 4},                            // highest index + 1
      {{{0, 0}, {0, 0}, {0, 0}}, 3},                    // more entries than the highest index
      {{{0, 0}, {TELL_STRIPE_REFUSED, 1}, {1, 0}}, 2},  // refused slot skipped
      {{{4, 1}, {2, 1}, {0, 0}}, 2},                    // smallest parity index
  };
  for (const auto& c : cases) {
    auto t = blank();
    servers(t.get(), c.stripes);
    EXPECT_EQ(tell_data_stripe_count(t.get()), c.d);
  }
  auto t = blank();
  servers(t.get(), {{0, 0}, {1, 0}});
  // With both entries counted the answer would be 2.
  t->server_count = 1;  // entries beyond the count are not looked at
  EXPECT_EQ(tell_data_stripe_count(t.get()), 1);
}

TEST(TellQuery, LockerCode) {
  auto t = blank();
  EXPECT_FALSE(tell_has_locker_code(t.get()));
  // One nonzero byte at index 15 is enough, so the check has to read that far.
  t->locker_code[15] = 1;
  EXPECT_TRUE(tell_has_locker_code(t.get()));
}
