/*
 * Checks the id memory and the error text on bare state objects, without a core or nodes. guid_for
 * puts a tag in the first eight bytes and the id in the last eight, so two GUIDs can share an id
 * and still differ. Each state is value-initialised, which gives the id count its required start
 * at 0.
 */
#include "bindings/inproc_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

void guid_for(uint64_t id, uint8_t tag, uint8_t out[16]) {
  memset(out, tag, 8);
  // The lowest byte of the id goes to out[15] and the highest to out[8], the reverse of how the id
  // is read.
  for (int i = 0; i < 8; i++) out[15 - i] = (uint8_t)(id >> (8 * i));
}

TEST(InprocState, TheIdIsTheBigEndianSecondHalfOfTheGuid) {
  uint8_t guid[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(inproc_message_id_of(guid), 0x0102030405060708ULL);
}

TEST(InprocState, The193rdIdPushesOutTheFirst) {
  auto state = std::make_unique<InprocState>();
  uint8_t guid[16];
  // With room for 192, the last round drops id 1 and makes id 2 the oldest.
  for (uint64_t id = 1; id <= 193; id++) {
    guid_for(id, 0, guid);
    inproc_remember_message_id(state.get(), id, guid);
  }
  EXPECT_EQ(state->message_id_count, 192);
  EXPECT_FALSE(inproc_lookup_message_id(state.get(), 1, guid));
  EXPECT_STREQ(state->last_error, "message id not in the last list");
  uint8_t expected[16];
  guid_for(193, 0, expected);
  ASSERT_TRUE(inproc_lookup_message_id(state.get(), 193, guid));
  EXPECT_EQ(memcmp(guid, expected, 16), 0);
  EXPECT_TRUE(inproc_lookup_message_id(state.get(), 2, guid));
}

TEST(InprocState, ARepeatedIdReplacesItsGuidInPlace) {
  auto state = std::make_unique<InprocState>();
  uint8_t a[16], b[16], got[16];
  guid_for(7, 0xaa, a);
  guid_for(7, 0xbb, b);
  inproc_remember_message_id(state.get(), 7, a);
  inproc_remember_message_id(state.get(), 7, b);
  EXPECT_EQ(state->message_id_count, 1);
  ASSERT_TRUE(inproc_lookup_message_id(state.get(), 7, got));
  EXPECT_EQ(memcmp(got, b, 16), 0);
}

TEST(InprocState, TheLastErrorIsCutTo255Characters) {
  auto state = std::make_unique<InprocState>();
  inproc_set_last_error(state.get(), std::string(400, 'x').c_str());
  EXPECT_EQ(strlen(state->last_error), 255u);
  inproc_set_last_error(state.get(), nullptr);
  EXPECT_STREQ(state->last_error, "");
}

}  // namespace
