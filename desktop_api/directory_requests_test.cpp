// Directory requests against the simulated nodes' directory service and the
// local mirror: a profile posted and read back through the read consensus
// lands in the mirror, a mirror hit sends nothing (even without transport),
// the search limit, the name and description bounds, and the list types.
#include "desktop_api/directory_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "coins/wallet_folders.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/inproc_context.h"
#include "directory/hyl_local.h"
#include "directory/mail_identity.h"
#include "testnet/coin_service.h"
#include "testnet/directory_service.h"

namespace {

class DirectoryRequests : public DesktopApiTest {
 protected:
  void SetUp() override {
    DesktopApiTest::SetUp();
    ASSERT_EQ(testnet_coin_service_start(world_.net(), &coins_), RESULT_SUCCESS);
    ASSERT_EQ(directory_service_start(world_.net(), &directory_), RESULT_SUCCESS);
    ASSERT_EQ(hyl_local_open(world_.client_data().c_str()), RESULT_SUCCESS);
    mail_identity_test_reset();
  }
  void TearDown() override {
    hyl_local_close();
    mail_identity_test_reset();
    DesktopApiTest::TearDown();  // the network stops before its services go
    directory_service_stop(directory_);
    testnet_coin_service_free(coins_);
  }
  // The identity coin (1 TK, serial 4242) in the Mail wallet's Bank.
  void give_identity() {
    CoinRecord coin;
    std::string bank = world_.mail_wallet() + "/" + wallet_folder_name(WALLET_FOLDER_BANK);
    ASSERT_EQ(testnet_issue_coins(world_.net(), 1, 4242, 1, bank.c_str(), &coin), RESULT_SUCCESS);
    ASSERT_EQ(mail_identity_resolve(world_.wallets().c_str()), RESULT_SUCCESS);
  }
  void give_read_key() {
    CoinRecord coin;
    std::string bank = world_.default_wallet() + "/" + wallet_folder_name(WALLET_FOLDER_BANK);
    ASSERT_EQ(testnet_issue_coins(world_.net(), 0, 777, 1, bank.c_str(), &coin), RESULT_SUCCESS);
  }

  TestnetCoinService* coins_ = nullptr;
  DirectoryService* directory_ = nullptr;
  DesktopApiResult result_{};
};

TEST_F(DirectoryRequests, ASaveKeepsTheProfilesCreatedTime) {
  give_identity();
  HylUserRecord earlier{};
  earlier.denomination = 1;
  earlier.serial_number = 4242;
  earlier.created_at = earlier.updated_at = 1700000000;
  ASSERT_EQ(hyl_local_upsert(&earlier), RESULT_SUCCESS);
  ApiProfileInput input = {"Ada", "Lovelace", "", "0", 1, 2, 0};
  ApiProfile posted;
  ASSERT_EQ(desktop_api_profile_post(ctx(), &input, &posted, &result_), DESKTOP_API_OK) << result_.message;
  EXPECT_EQ(posted.created_at, 1700000000);
  EXPECT_GT(posted.updated_at, 1700000000);
  EXPECT_EQ(posted.node_count, 25);
}

TEST_F(DirectoryRequests, APostedProfileReadsBackThroughTheNodesAndLandsInTheMirror) {
  give_identity();
  std::string description(512, 'd');
  ApiProfileInput input = {"Ada", "Lovelace", description.c_str(), "2.5", 3, 4, 0};
  ApiProfile posted;
  ASSERT_EQ(desktop_api_profile_post(ctx(), &input, &posted, &result_), DESKTOP_API_OK) << result_.message;
  EXPECT_EQ(posted.found, 1);
  EXPECT_EQ(posted.serial_number, 4242u);
  EXPECT_EQ(posted.coin_class, 1);
  EXPECT_STREQ(posted.inbox_fee, "2.5");
  EXPECT_EQ(posted.node_count, 25);
  EXPECT_TRUE(directory_service_has_user(directory_, 1, 4242));

  hyl_local_close();  // a fresh mirror: the read must come from the nodes
  ASSERT_EQ(remove((world_.client_data() + "/" HYL_LOCAL_FILE_NAME).c_str()), 0);
  ASSERT_EQ(hyl_local_open(world_.client_data().c_str()), RESULT_SUCCESS);
  ApiProfile read;
  ASSERT_EQ(desktop_api_profile_get(ctx(), 1, 4242, &read, &result_), DESKTOP_API_OK) << result_.message;
  EXPECT_EQ(read.found, 1);
  EXPECT_STREQ(read.first_name, "Ada");
  EXPECT_STREQ(read.last_name, "Lovelace");
  EXPECT_STREQ(read.inbox_fee, "2.5");
  EXPECT_EQ(read.first_symbol, 3);
  EXPECT_GE(read.node_count, 2);
  EXPECT_EQ(std::string(read.description), description.substr(0, sizeof read.description - 1));

  HylSearchFilter filter;
  hyl_local_search_filter_init(&filter);
  filter.first_name = "Ada";
  HylUserRecord mirrored[2];
  int count = 0;
  ASSERT_EQ(hyl_local_search(&filter, mirrored, 2, &count, nullptr, nullptr), RESULT_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(mirrored[0].serial_number, 4242u);

  EXPECT_EQ(desktop_api_profile_get(ctx(), 1, 999, &read, &result_), DESKTOP_API_NOT_FOUND);
  EXPECT_STREQ(result_.message, "no directory record");
  EXPECT_EQ(desktop_api_profile_get(ctx(), 1, 0, &read, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "serial_number required");
}

TEST_F(DirectoryRequests, PostBoundsAreCheckedBeforeAnyNodeIsAsked) {
  give_identity();
  std::string name64(64, 'n'), name63(63, 'n'), description513(513, 'd');
  struct Case {
    ApiProfileInput input;
    const char* text;
  } cases[] = {
      {{name64.c_str(), "B", "", "", 0, 0, 0}, "name too long"},
      {{"A", name64.c_str(), "", "", 0, 0, 0}, "name too long"},
      {{"A", "B", description513.c_str(), "", 0, 0, 0}, "description too long"},
      {{"A", "B", "", "-1", 0, 0, 0}, "invalid fee"},
      {{"A", "B", "", "1,5", 0, 0, 0}, "invalid fee"},
      {{"A", "B", "", "", 256, 0, 0}, "invalid symbol"},
  };
  uint32_t before = world_.sim()->total_requests();
  for (const Case& c : cases) {
    ApiProfile out;
    EXPECT_EQ(desktop_api_profile_post(ctx(), &c.input, &out, &result_), DESKTOP_API_BAD_ARGUMENTS) << c.text;
    EXPECT_STREQ(result_.message, c.text);
  }
  EXPECT_EQ(world_.sim()->total_requests(), before);
  ApiProfileInput ok = {name63.c_str(), "B", "", "", 0, 0, 0};
  ApiProfile out;
  EXPECT_EQ(desktop_api_profile_post(ctx(), &ok, &out, &result_), DESKTOP_API_OK) << result_.message;
  EXPECT_STREQ(out.inbox_fee, "0");
}

TEST_F(DirectoryRequests, AMirrorHitSendsNothingEvenWithoutTransport) {
  HylUserRecord record{};
  record.denomination = 2;
  record.serial_number = 31337;
  snprintf(record.first_name, sizeof record.first_name, "Grace");
  snprintf(record.last_name, sizeof record.last_name, "Hopper");
  record.inbox_fee = 150000000;
  ASSERT_EQ(hyl_local_upsert(&record), RESULT_SUCCESS);
  ctx()->transport_installed = 0;
  ApiDirectoryUser rows[4];
  int count = 0;
  uint32_t before = world_.sim()->total_requests();
  ASSERT_EQ(desktop_api_hyl_search(ctx(), "Grace", nullptr, rows, 4, &count, &result_), DESKTOP_API_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(rows[0].serial_number, 31337);
  EXPECT_STREQ(rows[0].inbox_fee, "1.5");
  EXPECT_STRNE(rows[0].address, "");
  EXPECT_EQ(world_.sim()->total_requests(), before);
  // A miss must ask the nodes, which it cannot.
  EXPECT_EQ(desktop_api_hyl_search(ctx(), "Nobody", nullptr, rows, 4, &count, &result_), DESKTOP_API_RESOURCES);
  EXPECT_EQ(desktop_api_hyl_search(ctx(), "", nullptr, rows, 4, &count, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "enter a first or last name");
}

TEST_F(DirectoryRequests, ASearchOfOneHundredRowsReturnsAtMostThirtyTwo) {
  give_read_key();
  for (uint32_t i = 0; i < 40; ++i)
    ASSERT_EQ(directory_service_seed_user(directory_, 1, 5000 + i, 0, "Same", ("L" + std::to_string(i)).c_str(), "", 0),
              RESULT_SUCCESS);
  ApiDirectoryUser rows[100];
  int count = 0;
  ASSERT_EQ(desktop_api_hyl_search(ctx(), "Same", nullptr, rows, 100, &count, &result_), DESKTOP_API_OK)
      << result_.message;
  EXPECT_GT(count, 0);
  EXPECT_LE(count, 32);
}

TEST_F(DirectoryRequests, ListTypesAreBlackOrWhiteInAnyCase) {
  give_identity();
  char text[32];
  ASSERT_EQ(desktop_api_hyl_list_set(ctx(), 1, 600, "BLACK", text, sizeof text, &result_), DESKTOP_API_OK)
      << result_.message;
  EXPECT_STREQ(text, "Added to list");
  EXPECT_EQ(desktop_api_hyl_list_set(ctx(), 1, 601, "grey", text, sizeof text, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "list_type must be white or black");
  EXPECT_EQ(desktop_api_hyl_list_set(ctx(), 1, 0, "white", text, sizeof text, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "hyl list set args");
  ASSERT_EQ(desktop_api_hyl_list_set(ctx(), 2, 602, "white", text, sizeof text, &result_), DESKTOP_API_OK);

  ApiListEntry rows[8];
  int count = 0;
  ASSERT_EQ(desktop_api_hyl_list_get(ctx(), rows, 8, &count, &result_), DESKTOP_API_OK) << result_.message;
  ASSERT_EQ(count, 2);
  for (int i = 0; i < count; ++i) EXPECT_STREQ(rows[i].list_name, rows[i].serial_number == 600 ? "black" : "white");

  ASSERT_EQ(desktop_api_hyl_list_remove(ctx(), 1, 600, text, sizeof text, &result_), DESKTOP_API_OK);
  EXPECT_STREQ(text, "Removed from list");
  ASSERT_EQ(desktop_api_hyl_list_get(ctx(), rows, 8, &count, &result_), DESKTOP_API_OK);
  EXPECT_EQ(count, 1);
}

TEST_F(DirectoryRequests, WritesWithoutAnIdentityOrWhileOfflineUnconfirmedAreRefused) {
  char text[32];
  EXPECT_EQ(desktop_api_hyl_list_set(ctx(), 1, 600, "white", text, sizeof text, &result_), DESKTOP_API_NOT_READY);
  EXPECT_STREQ(result_.message, "mail identity is missing");
  ctx()->offline_unconfirmed = 1;
  ApiDirectoryUser rows[2];
  int count = 0;
  EXPECT_EQ(desktop_api_hyl_search(ctx(), "A", nullptr, rows, 2, &count, &result_), DESKTOP_API_NOT_READY);
  EXPECT_STREQ(result_.message, "Ombrix is locked");
}

}  // namespace
