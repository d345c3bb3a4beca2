/*
 * The tests cover the process-wide paths, the time left before a deadline, id parsing and the
 * deadline-bounded transport. The plain tests need no network, and those that depend on the shared
 * context set it themselves, because it keeps whatever the previous call left. The fixture tests
 * at the end run over a simulated network and count the requests a node receives, which shows
 * whether a call was really sent.
 */
#include "desktop_api/inproc_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/platform.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_test_support.h"
#include "mail/mail_db.h"

namespace {

TEST(InprocPaths, FillsTheFourPathsAndTheTransport) {
  TransportOps ops{};
  ASSERT_EQ(INPROC_OK, inproc_set_paths("/data/Client_Data", &ops));
  const InprocPaths* p = inproc_paths();
  EXPECT_STREQ("/data/Client_Data", p->client_data);
  EXPECT_STREQ("/data/Client_Data/Wallets", p->wallets);
  EXPECT_STREQ("/data/Client_Data/Wallets/Mail", p->mail_wallet);
  EXPECT_STREQ("/data/Client_Data/Wallets/Default", p->default_wallet);
  EXPECT_EQ(&ops, p->transport);

  // The stop of the services: paths stay, the transport goes.
  ASSERT_EQ(INPROC_OK, inproc_set_paths("/data/Client_Data", nullptr));
  // p was taken before the second call. It shows the new values because the same record is
  // refilled in place.
  EXPECT_STREQ("/data/Client_Data/Wallets/Mail", p->mail_wallet);
  EXPECT_EQ(nullptr, p->transport);
}

TEST(InprocPaths, RefusesMissingAndOverlongFoldersKeepingWhatFitted) {
  TransportOps ops{};
  ASSERT_EQ(INPROC_OK, inproc_set_paths("/x", &ops));
  // A refused call does not keep the earlier context: the folder and transport set by the
  // successful call above are gone.
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_set_paths(nullptr, &ops));
  EXPECT_STREQ("", inproc_paths()->client_data);
  EXPECT_EQ(nullptr, inproc_paths()->transport);
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_set_paths("", &ops));

  const std::string too_long(INPROC_PATH_SIZE, 'a');
  // 512 characters would fill the buffer and leave no room for the NUL, so even the data folder is
  // not stored.
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_set_paths(too_long.c_str(), &ops));
  EXPECT_STREQ("", inproc_paths()->client_data);

  // Room for the data folder and Wallets, not for "/Default": the context
  // keeps the paths made so far and no transport.
  const std::string folder(INPROC_PATH_SIZE - 1 - strlen("/Wallets/Mail"), 'b');
  // The folder has 511 - 13 = 498 characters. With "/Wallets/Mail" it reaches 511, the longest
  // path that fits, while "/Wallets/Default" would need 514.
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_set_paths(folder.c_str(), &ops));
  EXPECT_EQ(folder, inproc_paths()->client_data);
  EXPECT_EQ(folder + "/Wallets", inproc_paths()->wallets);
  EXPECT_EQ(folder + "/Wallets/Mail", inproc_paths()->mail_wallet);
  EXPECT_STREQ("", inproc_paths()->default_wallet);
  EXPECT_EQ(nullptr, inproc_paths()->transport);
}

TEST(DeadlineRemaining, PastZeroFutureCappedAtU32) {
  const int64_t now = platform_monotonic_ms();
  EXPECT_EQ(0u, deadline_remaining_ms(now - 1));
  // A deadline equal to the sampled time counts as reached, even if the clock has not moved since.
  EXPECT_EQ(0u, deadline_remaining_ms(now));
  // 5,000,000,000 is above the 32-bit maximum of 4,294,967,295, so the answer is capped instead of
  // wrapping to a small number.
  EXPECT_EQ(UINT32_MAX, deadline_remaining_ms(now + 5000000000LL));
  const uint32_t left = deadline_remaining_ms(now + 100000);
  EXPECT_GT(left, 0u);
  // The clock may advance between the sample and the call, so the test sets an upper bound instead
  // of an exact value.
  EXPECT_LE(left, 100000u);
}

TEST(GuidText, ParsesAndRefusesAsEachCallerExpects) {
  const uint8_t expected[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  struct Case {
    const char* text;
    InprocResult checked;
    InprocResult lenient;
  };
  // The refused texts have a bad last digit, a bad first digit, 31 digits and 33 digits. The empty
  // and null texts show where the two parsers differ: the checked one reports a missing id, the
  // lenient one a bad argument.
  const Case cases[] = {
      {"00112233445566778899AABBCCDDEEFF", INPROC_OK, INPROC_OK},
      {"00112233445566778899aabbccddeeff", INPROC_OK, INPROC_OK},
      {"00112233445566778899AABBCCDDEEFg", INPROC_MALFORMED_ID, INPROC_BAD_ARGUMENT},
      {"g0112233445566778899AABBCCDDEEFF", INPROC_MALFORMED_ID, INPROC_BAD_ARGUMENT},
      {"00112233445566778899AABBCCDDEEF", INPROC_MALFORMED_ID, INPROC_BAD_ARGUMENT},
      {"00112233445566778899AABBCCDDEEFF0", INPROC_MALFORMED_ID, INPROC_BAD_ARGUMENT},
      {"", INPROC_MISSING_ID, INPROC_BAD_ARGUMENT},
      {nullptr, INPROC_MISSING_ID, INPROC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    uint8_t out[16];
    // A known filler keeps leftover stack bytes from matching the expected id if a parser reported
    // success without writing.
    memset(out, 0x5a, sizeof out);
    EXPECT_EQ(c.checked, guid_text_parse_checked(c.text, out));
    if (c.checked == INPROC_OK) {
      EXPECT_EQ(0, memcmp(expected, out, 16));
    }
    EXPECT_EQ(c.lenient, guid_text_parse_lenient(c.text, out));
  }
  // The plain parser reads only the first 32 characters.
  uint8_t out[16];
  EXPECT_EQ(INPROC_OK, guid_hex_parse("00112233445566778899AABBCCDDEEFFxyz", out));
  EXPECT_EQ(0, memcmp(expected, out, 16));
  // The text ends after two bytes, and its NUL has to stop the parser before it reads further.
  EXPECT_EQ(INPROC_MALFORMED_ID, guid_hex_parse("0011", out));
}

TEST(DeadlineTransport, NeedsAFacadeTransportWithASendOperation) {
  TransportOps table;
  DeadlineOpsContext dctx;
  ASSERT_EQ(INPROC_OK, inproc_set_paths("/x", nullptr));
  EXPECT_FALSE(inproc_deadline_transport(&table, &dctx, 1000));
  // The table was never initialised by the test, so a null send_node shows that a refusal zeroes
  // it.
  EXPECT_EQ(nullptr, table.send_node);
  TransportOps empty{};
  // A transport table that exists but has no send operation is refused just like a missing one.
  ASSERT_EQ(INPROC_OK, inproc_set_paths("/x", &empty));
  EXPECT_FALSE(inproc_deadline_transport(&table, &dctx, 1000));
}

// Over the simulated network: calls go out while time is left, after the
// deadline they answer "timeout" at once and reach no node, and nothing is
// recorded in the statistics slot.
class DeadlineTransportNet : public DesktopApiTest {};

// One table is used on both sides of its deadline, first with a minute left and then with the
// deadline moved into the past.
TEST_F(DeadlineTransportNet, SendsWhileTimeIsLeftThenTimesOutWithoutSending) {
  TransportOps table;
  DeadlineOpsContext dctx;
  ASSERT_TRUE(inproc_deadline_transport(&table, &dctx, 60000));
  EXPECT_NE(nullptr, table.send_node);
  EXPECT_NE(nullptr, table.cancel_call);
  EXPECT_NE(nullptr, table.node_available);
  // The endpoint operations and the statistics slot stay empty in a deadline table.
  EXPECT_EQ(nullptr, table.send_endpoint);
  EXPECT_EQ(nullptr, table.get_endpoint);
  EXPECT_EQ(nullptr, table.record_result);
  EXPECT_EQ(world_.transport(), dctx.wrapped);
  EXPECT_TRUE(table.node_available(3, table.context));

  const uint8_t frame[48] = {0};
  TransportResult result;
  transport_result_init(&result);
  // Requests are compared with this starting count, so traffic to node 3 from before this point
  // does not matter.
  const uint32_t before = world_.sim()->requests(3);
  table.send_node(3, TRANSPORT_KIND_TCP, frame, sizeof frame, 5000, 0, 0, &result, table.context);
  transport_result_free(&result);
  EXPECT_EQ(before + 1, world_.sim()->requests(3));

  // Changing the deadline in the caller's context takes effect on a table already built, so the
  // test need not wait out the 60 seconds.
  dctx.deadline_ms = platform_monotonic_ms() - 1;
  transport_result_init(&result);
  EXPECT_EQ(RESULT_TIMEOUT,
            table.send_node(3, TRANSPORT_KIND_TCP, frame, sizeof frame, 5000, 0, 0, &result, table.context));
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(0u, result.response_len);
  transport_result_free(&result);
  // The count has not moved since the first send, so the timeout was answered without reaching the
  // node.
  EXPECT_EQ(before + 1, world_.sim()->requests(3));
}

// The fixture itself: a started core over a real data root and network.
TEST_F(DeadlineTransportNet, FixtureLooksLikeAStartedCore) {
  EXPECT_EQ(1u, ctx()->ready);
  EXPECT_EQ(1u, ctx()->services_started);
  EXPECT_EQ(1u, ctx()->mail_db_open);
  EXPECT_EQ(0u, context_flag_load(ctx()->locked));
  EXPECT_TRUE(ombrix_db_is_open());
  EXPECT_STREQ(world_.client_data().c_str(), inproc_paths()->client_data);
  EXPECT_EQ(world_.transport(), inproc_paths()->transport);
  // The context only joins strings, so the presence of the wallet folders on disk is checked
  // separately.
  EXPECT_TRUE(platform_path_exists(inproc_paths()->mail_wallet));
  EXPECT_TRUE(platform_path_exists(inproc_paths()->default_wallet));
}

}  // namespace
