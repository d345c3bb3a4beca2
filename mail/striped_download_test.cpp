// Striped download of one object over the real executor and transport from
// the simulated nodes' stripe store: whole objects of one and of several
// pages, one absent stripe rebuilt from parity, two absent stripes gone, a
// stripe cut short mid-way, CRC checks and server-list refusals. Each test
// runs in its own process (ctest): the transport is process-wide.
#include "mail/striped_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"
#include "mail/download_test_support.h"
#include "mail/receive_deadline.h"
#include "testnet/download_service.h"
#include "testnet/testnet.h"
#include "transfer/stripe.h"

namespace {

using Bytes = std::vector<uint8_t>;

TellServerEntryDecoded entry(uint8_t stripe, uint8_t type, uint8_t server, uint8_t kind) {
  TellServerEntryDecoded e;
  memset(&e, 0, sizeof e);
  e.stripe_index = stripe;
  e.stripe_type = type;
  e.server = server;
  e.kind = kind;
  return e;
}

constexpr uint8_t kType = 0x0B;

class StripedNet : public download_test::DownloadNet {
 protected:
  void SetUp() override {
    key_ = download_test::make_key(2, 9001, 0x77, 3, 17);
    DownloadNet::SetUp();
    if (HasFatalFailure()) return;
    memset(&tell_, 0, sizeof tell_);
    for (int i = 0; i < 16; i++) {
      tell_.file_guid[i] = (uint8_t)(0x21 + i);
      tell_.locker_code[i] = (uint8_t)(0x91 + i);
    }
  }
  void TearDown() override {
    receive_striped_download_free(out_);
    receive_deadline_clear();
    DownloadNet::TearDown();
  }

  // Stripes `object` over d data nodes plus a parity node, seeds them on
  // nodes 2, 5, 8, ... (data stripe i on node 3i+2, parity after them) and
  // lists them in the tell.
  Bytes store(size_t length, int d, bool parity = true) {
    Bytes object(length);
    for (size_t i = 0; i < length; i++) object[i] = (uint8_t)(i * 131 + (i >> 11) * 7 + 5);
    uint8_t* stripes[STRIPE_MAX_DATA] = {};
    size_t lengths[STRIPE_MAX_DATA] = {};
    EXPECT_EQ(stripe_split(object.data(), object.size(), d, stripes, lengths), RESULT_SUCCESS);
    tell_.server_count = 0;
    for (int i = 0; i < d; i++) {
      const uint8_t node = (uint8_t)(3 * i + 2);
      EXPECT_EQ(
          download_service_put_stripe(svc_, node, tell_.file_guid, tell_.locker_code, kType, stripes[i], lengths[i]),
          RESULT_SUCCESS);
      tell_.servers[tell_.server_count++] = entry((uint8_t)i, TELL_STRIPE_DATA, node, TELL_ENTRY_KIND_NODE);
    }
    if (parity) {
      uint8_t* p = nullptr;
      size_t pl = 0;
      EXPECT_EQ(stripe_parity_build(stripes, lengths, d, &p, &pl), RESULT_SUCCESS);
      const uint8_t node = (uint8_t)(3 * d + 2);
      EXPECT_EQ(download_service_put_stripe(svc_, node, tell_.file_guid, tell_.locker_code, kType, p, pl),
                RESULT_SUCCESS);
      tell_.servers[tell_.server_count++] = entry((uint8_t)d, TELL_STRIPE_PARITY, node, TELL_ENTRY_KIND_NODE);
      stripe_buffer_free(p);
    }
    for (int i = 0; i < d; i++) stripe_buffer_free(stripes[i]);
    return object;
  }
  void set_absent(int node) {
    DownloadServiceKnobs k{};
    k.absent = 1;
    ASSERT_EQ(download_service_set_knobs(svc_, node, &k), RESULT_SUCCESS);
  }
  CoreResult run(uint64_t expected, bool crc_flag = false, uint32_t crc = 0) {
    receive_striped_download_free(out_);
    out_ = nullptr;
    return receive_striped_download_checked(&tell_, ops(), &key_, kType, expected, crc_flag, crc, &out_, &size_,
                                            &fetched_, &rebuilt_, msg_, sizeof msg_);
  }
  Bytes out() const { return out_ ? Bytes(out_, out_ + size_) : Bytes(); }

  TellRecord tell_{};
  uint8_t* out_ = nullptr;
  size_t size_ = 0;
  int fetched_ = -1;
  int rebuilt_ = -1;
  char msg_[256] = {};
};

TEST_F(StripedNet, ManyPagesReassembledInOrder) {
  // d = 2 over 1,100,000 bytes: stripes of 550,000 bytes, three pages each
  // (262,144 + 262,144 + 25,712).
  Bytes object = store(1100000, 2);
  ASSERT_EQ(run(object.size(), true, crc32(object.data(), object.size())), RESULT_SUCCESS) << msg_;
  EXPECT_EQ(out(), object);
  EXPECT_EQ(fetched_, 3);
  EXPECT_EQ(rebuilt_, 0);
  EXPECT_EQ(download_service_served(svc_, 2), 3u);
  EXPECT_EQ(download_service_served(svc_, 8), 3u);  // parity
}

TEST_F(StripedNet, WholePagesEndWithAnEmptyPage) {
  Bytes object = store(3 * 2 * PAGE_DOWNLOAD_PAGE_BYTES, 3);  // every stripe exactly two pages
  ASSERT_EQ(run(object.size()), RESULT_SUCCESS) << msg_;
  EXPECT_EQ(out(), object);
  EXPECT_EQ(download_service_served(svc_, 2), 3u);  // two full pages and the empty third
}

TEST_F(StripedNet, OneAbsentStripeIsRebuiltFromParity) {
  Bytes object = store(700001, 3);
  set_absent(5);  // data stripe 1
  ASSERT_EQ(run(object.size()), RESULT_SUCCESS) << msg_;
  EXPECT_EQ(out(), object);
  EXPECT_EQ(rebuilt_, 1);
  EXPECT_EQ(fetched_, 3);
}

TEST_F(StripedNet, TwoAbsentStripesAreNotFound) {
  store(700001, 3);
  set_absent(2);
  set_absent(8);
  EXPECT_EQ(run(700001), RESULT_NOT_FOUND);
  EXPECT_STREQ(msg_, STRIPED_TEXT_NOT_AVAILABLE);
  EXPECT_EQ(out_, nullptr);
  EXPECT_EQ(download_service_served(svc_, 2), 1u);  // given up after page 0
}

TEST_F(StripedNet, AbsentStripeWithoutParityIsNotFound) {
  store(5000, 2, false);
  set_absent(5);
  EXPECT_EQ(run(5000), RESULT_NOT_FOUND);
}

TEST_F(StripedNet, StripeCutShortIsRebuiltNotJoinedShort) {
  // Data stripe 0 answers page 0, then fails: its half is not the stripe.
  Bytes object = store(2 * 600000, 2);
  DownloadServiceKnobs k{};
  k.fail_from_page = 1;
  ASSERT_EQ(download_service_set_knobs(svc_, 2, &k), RESULT_SUCCESS);
  ASSERT_EQ(run(0), RESULT_SUCCESS) << msg_;  // size from stripe 0, which parity rebuilt
  EXPECT_EQ(out(), object);
  EXPECT_EQ(rebuilt_, 1);
  EXPECT_EQ(fetched_, 2);
}

TEST_F(StripedNet, StripeLongerThanTheKnownSizeIsDroppedNotGrown) {
  // d = 2 over 600,000 bytes: stripes of 300,000. Node 2 serves five full
  // pages of junk for data stripe 0 instead.
  Bytes object = store(600000, 2);
  Bytes junk(5 * PAGE_DOWNLOAD_PAGE_BYTES, 0xA5);
  ASSERT_EQ(download_service_put_stripe(svc_, 2, tell_.file_guid, tell_.locker_code, kType, junk.data(), junk.size()),
            RESULT_SUCCESS);
  ASSERT_EQ(run(object.size()), RESULT_SUCCESS) << msg_;
  EXPECT_EQ(out(), object);  // stripe 0 rebuilt from parity
  EXPECT_EQ(rebuilt_, 1);
  // Asked no further once its second page passed the stripe's 300,000 bytes.
  EXPECT_EQ(download_service_served(svc_, 2), 2u);
}

TEST_F(StripedNet, SizeFromStripeZeroAndCrcCheck) {
  Bytes object = store(3000, 3);  // stripes of 1000 bytes
  ASSERT_EQ(run(0), RESULT_SUCCESS) << msg_;
  EXPECT_EQ(size_, 3000u);
  EXPECT_EQ(out(), object);

  const uint32_t good = crc32(object.data(), object.size());
  EXPECT_EQ(run(3000, true, good ^ 1), RESULT_ERROR);
  EXPECT_STREQ(msg_, "CRC mismatch for file_type 0x0B");
  EXPECT_EQ(out_, nullptr);
}

TEST_F(StripedNet, ServerListFailures) {
  tell_.server_count = 0;
  EXPECT_EQ(run(10), RESULT_ERROR);
  EXPECT_STREQ(msg_, STRIPED_TEXT_NO_SERVERS);

  tell_.server_count = 2;
  tell_.servers[0] = entry(0, TELL_STRIPE_DATA, 30, TELL_ENTRY_KIND_NODE);
  tell_.servers[1] = entry(1, TELL_STRIPE_DATA, 2, TELL_ENTRY_KIND_SERVER);
  EXPECT_EQ(run(10), RESULT_ERROR);
  EXPECT_STREQ(msg_, STRIPED_TEXT_NO_VALID);

  // Two data stripes missing on every node that was listed.
  store(4000, 4);
  tell_.servers[1].server = 40;
  tell_.servers[2].stripe_index = 0xFF;
  EXPECT_EQ(run(4000), RESULT_ERROR);
  EXPECT_STREQ(msg_, "Insufficient stripes for file_type 0x0B: 3/4 downloaded");
}

TEST_F(StripedNet, IndependentServerEntryIsNotAskedAsANode) {
  // Stripe 1 lies on a content server whose key-id byte is 2, the node that
  // holds stripe 0; parity stands in for it.
  Bytes object = store(9000, 2);
  tell_.servers[1] = entry(1, TELL_STRIPE_DATA, 2, TELL_ENTRY_KIND_SERVER);
  ASSERT_EQ(run(object.size()), RESULT_SUCCESS) << msg_;
  EXPECT_EQ(out(), object);
  EXPECT_EQ(rebuilt_, 1);
}

TEST_F(StripedNet, DeadlineAndCheckedRefusals) {
  store(3000, 3);
  receive_deadline_set(60000);
  receive_generation_bump();  // the beacon stopped: every deadline is void
  EXPECT_EQ(run(3000), RESULT_TIMEOUT);
  EXPECT_STREQ(msg_, STRIPED_TEXT_DEADLINE);
  EXPECT_EQ(download_service_served(svc_, 2), 0u);
  receive_deadline_clear();

  key_.found = 0;
  EXPECT_EQ(run(3000), RESULT_INVALID_PARAM);
  key_.found = 1;
  EXPECT_EQ(receive_striped_download_checked(&tell_, nullptr, &key_, kType, 3000, false, 0, &out_, &size_, &fetched_,
                                             &rebuilt_, msg_, sizeof msg_),
            RESULT_INVALID_PARAM);
}

}  // namespace
