#include "bindings/rest_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::string email_id_of(uint64_t key) { return "00000000000000000000" + std::to_string(1000 + key); }

TEST(RestIdMap, DropsTheOldestKeyAfter192) {
  auto client = std::make_unique<RestClient>();
  for (uint64_t key = 1; key <= 192; key++) rest_idmap_remember(client.get(), key, email_id_of(key).c_str());
  EXPECT_EQ(192, client->id_count);
  ASSERT_NE(nullptr, rest_idmap_find(client.get(), 1));
  rest_idmap_remember(client.get(), 193, email_id_of(193).c_str());
  EXPECT_EQ(192, client->id_count);
  EXPECT_EQ(nullptr, rest_idmap_find(client.get(), 1));
  ASSERT_NE(nullptr, rest_idmap_find(client.get(), 2));
  EXPECT_EQ(email_id_of(193), rest_idmap_find(client.get(), 193));
}

TEST(RestIdMap, SameKeyKeepsOneEntryWithTheLaterIdCut) {
  auto client = std::make_unique<RestClient>();
  EXPECT_EQ(nullptr, rest_idmap_find(client.get(), 0));
  rest_idmap_remember(client.get(), 0, "first");
  rest_idmap_remember(client.get(), 7, "seven");
  rest_idmap_remember(client.get(), 0, std::string(50, 'a').c_str());
  EXPECT_EQ(2, client->id_count);
  EXPECT_EQ(std::string(39, 'a'), rest_idmap_find(client.get(), 0));
  EXPECT_STREQ("seven", rest_idmap_find(client.get(), 7));
}

}  // namespace
