// Parallel page download: the request body byte by byte, the builder's
// refusals, and pages fetched over the real executor and transport from the
// simulated nodes' stripe store. Each test runs in its own process (ctest):
// the transport and the deadline source are process-wide.
#include "mail/page_download.h"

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
#include "mail/download_test_support.h"
#include "mail/receive_deadline.h"
#include "testnet/download_service.h"
#include "testnet/testnet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The serial has four different bytes, so a wrong byte order or offset shows up in the encoded
// body.
EncryptionKeyCoin make_key() { return download_test::make_key(1, 0x00ABCDEF, 0x31, 5, 11); }

// Builds a record that passes the download checks, for tests to use or to spoil. GUID and locker
// code hold different byte runs, so swapping them would be noticed. The record only points at the
// key, which must outlive it.
PageDownloadNodeRecord make_record(const EncryptionKeyCoin* key, int node) {
  PageDownloadNodeRecord r;
  memset(&r, 0, sizeof r);
  r.used = 1;
  for (int i = 0; i < 16; i++) {
    r.file_guid[i] = (uint8_t)(0xA0 + i);
    r.locker_code[i] = (uint8_t)(0xC0 + i);
  }
  r.file_type = 1;
  r.page = 1;
  r.denomination = key->denomination;
  r.serial_number = key->serial_number;
  memcpy(r.an, key->an[node], 16);
  r.key = key;
  return r;
}

TEST(PageBody, GoldenLayout) {
  EncryptionKeyCoin key = make_key();
  PageDownloadNodeRecord r = make_record(&key, 7);
  uint8_t body[PAGE_DOWNLOAD_BODY_SIZE];
  ASSERT_EQ(page_download_body_encode(&r, body), RESULT_SUCCESS);
  // Offsets are plain numbers instead of the PAGE_BODY_ constants, so a changed constant fails
  // here. Bytes not set below must be zero in the real body as well.
  Bytes want(69, 0);
  want[8] = 0x00;
  want[9] = 0x06;
  want[10] = 0x01;
  // Serial 0x00ABCDEF, high byte first, fills bytes 11 to 14.
  want[11] = 0x00;
  want[12] = 0xAB;
  want[13] = 0xCD;
  want[14] = 0xEF;
  want[15] = 0x01;
  memcpy(&want[16], key.an[7], 16);
  for (int i = 0; i < 16; i++) {
    want[32 + i] = (uint8_t)(0xA0 + i);
    want[48 + i] = (uint8_t)(0xC0 + i);
  }
  want[64] = 0x01;  // file type 1
  want[67] = 0x00;  // page 1, big-endian
  want[68] = 0x01;
  EXPECT_EQ(Bytes(body, body + 69), want);
}

TEST(PageBody, BuilderRefusals) {
  EncryptionKeyCoin key = make_key();
  PageDownloadNodeRecord records[PAGE_DOWNLOAD_SLOTS];
  // Zeroing leaves every entry unused; only index 3 is filled, so index 4 serves as the node
  // without a record.
  memset(records, 0, sizeof records);
  records[3] = make_record(&key, 3);
  uint8_t* body = nullptr;
  size_t length = 0;
  ASSERT_EQ(parallel_page_task(3, &body, &length, records), RESULT_SUCCESS);
  EXPECT_EQ(length, 69u);
  // A successful build hands the buffer to the caller.
  free(body);
  body = nullptr;
  EXPECT_EQ(parallel_page_task(4, &body, &length, records), RESULT_INVALID_PARAM);  // no record
  EXPECT_EQ(body, nullptr);

  struct Case {
    const char* name;
    void (*spoil)(PageDownloadNodeRecord*);
  } cases[] = {
      {"no key", [](PageDownloadNodeRecord* r) { r->key = nullptr; }},
      {"bad denomination", [](PageDownloadNodeRecord* r) { r->denomination = 40; }},
      {"zero serial", [](PageDownloadNodeRecord* r) { r->serial_number = 0; }},
      {"empty guid", [](PageDownloadNodeRecord* r) { memset(r->file_guid, 0, 16); }},
      {"empty locker", [](PageDownloadNodeRecord* r) { memset(r->locker_code, 0, 16); }},
      {"page too large", [](PageDownloadNodeRecord* r) { r->page = 65536; }},
  };
  // Each round starts from a good record and spoils one field, so a refusal can be traced to that
  // field. The null body shows that no buffer is handed out on failure.
  for (const Case& c : cases) {
    PageDownloadNodeRecord r = make_record(&key, 3);
    c.spoil(&r);
    records[3] = r;
    EXPECT_EQ(parallel_page_task(3, &body, &length, records), RESULT_INVALID_PARAM) << c.name;
    EXPECT_EQ(body, nullptr) << c.name;
  }
  records[3] = make_record(&key, 3);
  // The largest page that fits in 16 bits, one below the refused 65,536.
  records[3].page = 65535;
  ASSERT_EQ(parallel_page_task(3, &body, &length, records), RESULT_SUCCESS);
  EXPECT_EQ(body[67], 0xFF);
  EXPECT_EQ(body[68], 0xFF);
  free(body);
}

// Gives each page test a simulated network, a key, one file identity and a results struct that is
// reused between calls. Tests put stripes on nodes with seed, build the request with request and
// read pages back with slot_bytes. The request points into the fixture, so it is valid only while
// the fixture lives.
class PageNet : public download_test::DownloadNet {
 protected:
  void SetUp() override {
    key_ = make_key();
    DownloadNet::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be tested
    // for here.
    if (HasFatalFailure()) return;
    for (int i = 0; i < 16; i++) {
      guid_[i] = (uint8_t)(0x10 + i);
      locker_[i] = (uint8_t)(0x50 + i);
    }
    // Needed before the first download, which frees every slot pointer it finds in the results.
    memset(&res_, 0, sizeof res_);
  }
  void TearDown() override {
    parallel_page_results_free(&res_);
    // The receive deadline outlasts the call it was set for, so it is cleared here and not left to
    // each test.
    receive_deadline_clear();
    DownloadNet::TearDown();
  }

  // Stores a stripe on one node and returns its bytes for comparison. The salt tells stripes
  // apart. The i >> 9 term shifts the pattern every 512 bytes: byte 0 is the salt and byte 512 is
  // the salt plus 1, where i * 31 alone would repeat.
  Bytes seed(int node, size_t length, uint8_t salt) {
    Bytes b(length);
    for (size_t i = 0; i < length; i++) b[i] = (uint8_t)(salt + i * 31 + (i >> 9));
    EXPECT_EQ(download_service_put_stripe(svc_, node, guid_, locker_, 1, b.data(), b.size()), RESULT_SUCCESS);
    return b;
  }
  PageDownloadRequest request(const std::vector<PageDownloadTarget>& targets, uint32_t page) {
    // The request only borrows its targets, so they are kept in the fixture. The next call
    // replaces them, and an earlier request must not be used after that.
    targets_ = targets;
    PageDownloadRequest r;
    r.targets = targets_.data();
    r.count = (int32_t)targets_.size();
    r.file_guid = guid_;
    r.locker_code = locker_;
    r.file_type = 1;
    r.page = page;
    r.key = &key_;
    return r;
  }
  Bytes slot_bytes(int stripe) {
    const PageDownloadSlot& s = res_.slots[stripe];
    // An empty result stands for a slot without data. The bytes are copied, so they stay valid
    // after the results are freed.
    return s.data ? Bytes(s.data, s.data + s.length) : Bytes();
  }

  uint8_t guid_[16];
  uint8_t locker_[16];
  std::vector<PageDownloadTarget> targets_;
  PageDownloadResults res_;
};

TEST_F(PageNet, PagesOfEveryStripeArriveByStripeIndex) {
  // 300,000 bytes make two pages: 262,144 bytes in page 0 and the remaining 37,856 in page 1.
  Bytes s0 = seed(4, 300000, 1);
  Bytes s1 = seed(9, 300000, 2);
  Bytes p = seed(17, 300000, 3);
  // Node numbers 4, 9 and 17 differ from stripe indexes 0, 1 and 2, so storing answers by node
  // would fail the checks below.
  PageDownloadRequest r = request({{4, 0, 0}, {9, 1, 0}, {17, 2, 1}}, 0);
  ASSERT_EQ(parallel_page_download(&r, &res_), RESULT_SUCCESS);
  EXPECT_EQ(res_.successes, 3);
  EXPECT_EQ(slot_bytes(0), Bytes(s0.begin(), s0.begin() + PAGE_DOWNLOAD_PAGE_BYTES));
  EXPECT_EQ(slot_bytes(1), Bytes(s1.begin(), s1.begin() + PAGE_DOWNLOAD_PAGE_BYTES));
  EXPECT_EQ(slot_bytes(2), Bytes(p.begin(), p.begin() + PAGE_DOWNLOAD_PAGE_BYTES));
  EXPECT_EQ(res_.slots[1].status, 250);

  r = request({{4, 0, 0}, {9, 1, 0}, {17, 2, 1}}, 1);
  // The same results struct is passed again without being freed; the call itself releases the
  // copies of page 0.
  ASSERT_EQ(parallel_page_download(&r, &res_), RESULT_SUCCESS);
  // The last page is short, and the slot length must follow the reply, not the full page size.
  EXPECT_EQ(slot_bytes(1), Bytes(s1.begin() + PAGE_DOWNLOAD_PAGE_BYTES, s1.end()));
  parallel_page_results_free(&res_);
  EXPECT_EQ(res_.slots[1].data, nullptr);
  EXPECT_EQ(res_.successes, 0);
}

TEST_F(PageNet, NodesAreAskedAtOnce) {
  // Each node holds its answer until all six are asked: a serial fan-out
  // never overlaps two and waits out the hold.
  DownloadServiceKnobs hold{};
  hold.hold_for = 6;
  ASSERT_EQ(download_service_set_knobs(svc_, -1, &hold), RESULT_SUCCESS);
  std::vector<PageDownloadTarget> t;
  for (int i = 0; i < 6; i++) {
    // Uses nodes 0, 3, 6, 9, 12 and 15, again different from the stripe indexes.
    seed(i * 3, 1000, (uint8_t)i);
    t.push_back({(uint8_t)(i * 3), (uint8_t)i, 0});
  }
  PageDownloadRequest r = request(t, 0);
  ASSERT_EQ(parallel_page_download(&r, &res_), RESULT_SUCCESS);
  EXPECT_EQ(res_.successes, 6);
  EXPECT_EQ(download_service_max_in_flight(svc_), 6u) << "the six nodes were not asked at once";
}

TEST_F(PageNet, AbsentStripeAndEmptyPageAreErrors) {
  // With exactly 262,144 bytes, page 1 begins where the stripe ends, so the node has nothing to
  // send for it.
  seed(2, PAGE_DOWNLOAD_PAGE_BYTES, 1);  // a whole page: page 1 is empty
  seed(5, 100, 2);
  DownloadServiceKnobs absent{};
  absent.absent = 1;
  ASSERT_EQ(download_service_set_knobs(svc_, 5, &absent), RESULT_SUCCESS);
  PageDownloadRequest r = request({{2, 0, 0}, {5, 1, 0}}, 1);
  // The call succeeds although no page arrived, because its result only says that the requests
  // went out.
  ASSERT_EQ(parallel_page_download(&r, &res_), RESULT_SUCCESS);
  EXPECT_EQ(res_.successes, 0);
  // Both nodes were asked and neither timed out, so both count as errors; the slot status tells
  // the two cases apart.
  EXPECT_EQ(res_.errors, 2);
  EXPECT_FALSE(res_.slots[0].ok);
  EXPECT_EQ(res_.slots[0].status, 250);  // success with only the 8-byte head
  EXPECT_FALSE(res_.slots[1].ok);
  EXPECT_EQ(res_.slots[1].status, 202);
}

TEST_F(PageNet, BadTargetsAndNoTransport) {
  seed(1, 100, 1);
  // One target has a node out of range, the other a valid node with stripe index 25. Both are
  // dropped, which leaves no node to ask.
  PageDownloadRequest r = request({{30, 0, 0}, {1, 25, 0}}, 0);
  EXPECT_EQ(parallel_page_download(&r, &res_), RESULT_ERROR);
  // Node 1 holds the stripe, yet its bad stripe index keeps the request from being sent.
  EXPECT_EQ(download_service_served(svc_, 1), 0u);

  r = request({{1, 0, 0}}, 0);
  r.count = 0;
  EXPECT_EQ(parallel_page_download(&r, &res_), RESULT_INVALID_PARAM);
  r.count = 1;
  r.key = nullptr;
  EXPECT_EQ(parallel_page_download(&r, &res_), RESULT_INVALID_PARAM);
  r.key = &key_;
  // The transport is shared by the whole process, so it is put back before the last call, which
  // also shows that the earlier refusals left the request usable.
  core_set_transport(nullptr);
  EXPECT_EQ(parallel_page_download(&r, &res_), RESULT_ERROR);
  core_set_transport(ops());
  EXPECT_EQ(parallel_page_download(&r, &res_), RESULT_SUCCESS);
  EXPECT_TRUE(res_.slots[0].ok);
}

TEST_F(PageNet, DeadlineBoundsTheAttempt) {
  seed(3, 100, 1);
  seed(8, 100, 2);
  receive_deadline_set(60000);
  receive_generation_bump();  // voided: no time left
  PageDownloadRequest r = request({{3, 0, 0}, {8, 1, 0}}, 0);
  EXPECT_EQ(parallel_page_download(&r, &res_), RESULT_TIMEOUT);
  // The call ended before the executor ran, so the node never saw a request.
  EXPECT_EQ(download_service_served(svc_, 3), 0u);

  // 800 ms left against a 30 s policy time-out: a node holding its answer
  // for 3 s is cut off; without the deadline it would have answered.
  receive_deadline_set(800);
  DownloadServiceKnobs slow{};
  slow.delay_ms = 3000;
  ASSERT_EQ(download_service_set_knobs(svc_, 8, &slow), RESULT_SUCCESS);
  // One node being cut off does not fail the call. Node 3 answers within the 800 ms and keeps its
  // page, while node 8 shows only in the time-out count.
  ASSERT_EQ(parallel_page_download(&r, &res_), RESULT_SUCCESS);
  EXPECT_EQ(res_.successes, 1);
  EXPECT_EQ(res_.timeouts, 1);
  EXPECT_TRUE(res_.slots[0].ok);
  EXPECT_FALSE(res_.slots[1].ok);
}

}  // namespace
