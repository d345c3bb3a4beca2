/*
 * Exercises the local request checks through their return codes, the log lines they write and the
 * text left in the caller's buffer. Each test installs a LogCapture before the calls whose log it
 * inspects, and tables of bad requests pair one input with the message expected for it. Limits are
 * probed on both sides, such as 24 against 25, and requests with several faults pin down which
 * test runs first.
 */
#include "mail/mailreq_check.h"

#include <gtest/gtest.h>

#include "mail/mail_test_support.h"

TEST(MailReqCheck, NodeAndTimeout) {
  LogCapture log;
  EXPECT_EQ(mailreq_check_kaldu_id("Peek", 24), RESULT_SUCCESS);
  EXPECT_EQ(mailreq_check_kaldu_id("Peek", 25), RESULT_INVALID_PARAM);
  EXPECT_EQ(mailreq_check_kaldu_id("Peek", 255), RESULT_INVALID_PARAM);
  EXPECT_TRUE(log.contains(": " MAILREQ_TEXT_NODE, LOG_ERROR));
  EXPECT_EQ(mailreq_check_timeout("Ping", 1), RESULT_SUCCESS);
  EXPECT_EQ(mailreq_check_timeout("Ping", 0), RESULT_INVALID_PARAM);
  EXPECT_TRUE(log.contains(MAILREQ_TEXT_TIMEOUT, LOG_ERROR));
  EXPECT_FALSE(mailreq_check_recipient_count(0));
  EXPECT_TRUE(mailreq_check_recipient_count(1));
  EXPECT_TRUE(mailreq_check_recipient_count(50));
  EXPECT_FALSE(mailreq_check_recipient_count(51));
}

TEST(MailReqCheck, IdentityInOrder) {
  // Only the address of key matters: a non-null pointer stands for a key that is present.
  int key = 0;
  struct Case {
    MailReqIdentity request;
    const char* message;
  } cases[] = {
      {{1, 5, &key}, nullptr},
      {{-8, 5, &key}, nullptr},
      {{11, 5, &key}, nullptr},
      {{1, 5, nullptr}, MAILREQ_TEXT_KEY},
      {{12, 0, nullptr}, MAILREQ_TEXT_KEY},  // the key is tested first
      {{-9, 5, &key}, MAILREQ_TEXT_DENOMINATION},
      {{12, 0, &key}, MAILREQ_TEXT_DENOMINATION},
      {{1, 0, &key}, MAILREQ_TEXT_SERIAL},
  };
  for (const auto& c : cases) {
    // A capture for each case, so the count of exactly one line below covers a single call.
    LogCapture log;
    CoreResult rc = mailreq_check_identity("Peek", &c.request);
    if (c.message == nullptr) {
      EXPECT_EQ(rc, RESULT_SUCCESS);
      EXPECT_TRUE(log.all().empty());
    } else {
      EXPECT_EQ(rc, RESULT_INVALID_PARAM);
      auto lines = log.all();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    }
  }
  LogCapture log;
  EXPECT_EQ(mailreq_check_identity("Peek", nullptr), RESULT_INVALID_PARAM);
  EXPECT_TRUE(log.contains(MAILREQ_TEXT_NULL));
}

TEST(MailReqCheck, PageRequest) {
  int key = 0;
  MailReqPage good{};
  // One nonzero byte anywhere makes an id count as filled, so a check of the first byte alone
  // would fail here.
  good.file_guid[3] = 1;
  good.locker_code[15] = 2;
  good.page_number = 65535;
  good.denomination = 1;
  good.serial_number = 9;
  good.enc_key = &key;
  EXPECT_EQ(mailreq_check_page_request("Download", &good), RESULT_SUCCESS);

  struct Case {
    void (*mutate)(MailReqPage*);
    const char* message;
  } cases[] = {
      {[](MailReqPage* r) { r->page_number = 65536; }, MAILREQ_TEXT_PAGE},
      {[](MailReqPage* r) { memset(r->file_guid, 0, 16); }, MAILREQ_TEXT_GUID},
      {[](MailReqPage* r) { memset(r->locker_code, 0, 16); }, MAILREQ_TEXT_LOCKER},
      {[](MailReqPage* r) {
         // Two faults at once: the key message must win over the empty file_guid.
         r->enc_key = nullptr;
         memset(r->file_guid, 0, 16);
       },
       MAILREQ_TEXT_KEY},
      {[](MailReqPage* r) { r->serial_number = 0; }, MAILREQ_TEXT_SERIAL},
  };
  for (const auto& c : cases) {
    // Each case mutates its own copy, so faults don't add up from one case to the next.
    MailReqPage request = good;
    c.mutate(&request);
    LogCapture log;
    EXPECT_EQ(mailreq_check_page_request("Download", &request), RESULT_INVALID_PARAM);
    EXPECT_TRUE(log.contains(c.message, LOG_ERROR)) << c.message;
  }
}

TEST(MailReqCheck, FailCopiesIntoBuffer) {
  // With size 1 no character fits, yet the terminator must still replace the 'x'.
  char one[1] = {'x'};
  EXPECT_EQ(mailreq_fail("Tell", "abc", one, sizeof one), RESULT_INVALID_PARAM);
  EXPECT_EQ(one[0], '\0');
  // Three bytes hold two characters and the terminator, so "abcdef" is cut to "ab".
  char small[3];
  mailreq_fail(nullptr, "abcdef", small, sizeof small);
  EXPECT_STREQ(small, "ab");
  EXPECT_EQ(mailreq_fail("Tell", "abc", nullptr, 0), RESULT_INVALID_PARAM);
}
