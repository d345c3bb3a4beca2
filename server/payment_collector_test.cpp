// The payment collector against 25 simulated nodes: lockers made by
// locker_put (or by hand for a key-form value), a key coin in the wallets of
// wallets_root, the object store and the ledger in a storage folder, and an
// injected clock. Acceptance limits, the 13-node verdicts, nodes down for a
// while, no key coin, an unpaid object's end, locker codes and keys, and the
// collected coins deposited into Bank. Every locker request the nodes see is
// recorded: none may be plain and no download may be keyed by the locker.
#include "server/payment_collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "coins/coin_detect.h"
#include "coins/coin_file.h"
#include "coins/coin_net_test_support.h"
#include "coins/locker.h"
#include "coins/wallet_registry.h"
#include "core/crypto.h"
#include "core/fs_durable.h"
#include "core/wire_codec.h"
#include "server/object_probe.h"
#include "server/payment_test_support.h"
#include "testing/fs_test_support.h"
#include "testnet/locker_service.h"

namespace {

using namespace coin_test;
using namespace payment_test;

constexpr const char* kCode = "AB12-CD34-EF56";  // 14 characters
constexpr uint64_t kStart = 1800000000;

const LedgerEntryKey kUploadOne = upload_key(1);

std::atomic<uint64_t> g_now{kStart};
uint64_t test_clock() { return g_now.load(); }

// What a node saw of one locker request.
struct SeenCall {
  int node;
  uint8_t command;
  uint32_t enc_type;
  std::vector<uint8_t> payload;
};

// Every path the durable file operations sync, in order; each sync of
// `failing` (when set) fails as a disk error would.
struct SyncWatch {
  std::mutex mu;
  std::vector<std::string> synced;
  std::string failing;

  static void observe(const char* path, void* user) {
    SyncWatch* w = static_cast<SyncWatch*>(user);
    std::lock_guard<std::mutex> guard(w->mu);
    w->synced.emplace_back(path);
    if (!w->failing.empty() && w->failing == path) fs_test_fail_syncs(1);
  }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> guard(mu);
    return synced;
  }
  void fail(const std::string& path) {
    std::lock_guard<std::mutex> guard(mu);
    failing = path;
  }
};

// Wraps the locker service's peek and download handlers on every node: each
// call is recorded, and nodes in `empty_nodes` / `failing_nodes` answer a
// download 179 / 198 without touching the locker.
struct Recorder {
  std::mutex mu;
  std::vector<SeenCall> calls;
  TestnetHandlerFn peek_fn[25] = {};
  void* peek_user[25] = {};
  TestnetHandlerFn download_fn[25] = {};
  void* download_user[25] = {};
  std::atomic<uint32_t> empty_nodes{0};
  std::atomic<uint32_t> failing_nodes{0};
  std::atomic<uint32_t> lost_nodes{0};  // the download runs; its answer is unreadable, as a lost one
  // Coins a node's peek lists besides its locker's (5 bytes each); set
  // while no request runs.
  std::vector<uint8_t> peek_extra[25];
  // When set, the syncs it had seen as the first download arrived.
  SyncWatch* watch = nullptr;
  std::vector<std::string> synced_before_download;
  bool downloaded = false;

  static void handle(const TestnetCall* call, TestnetReply* reply, void* user) {
    Recorder* r = static_cast<Recorder*>(user);
    {
      std::lock_guard<std::mutex> guard(r->mu);
      r->calls.push_back({call->node, call->command, call->enc_type,
                          std::vector<uint8_t>(call->payload, call->payload + call->payload_len)});
      if (call->command == LOCKER_DOWNLOAD_COMMAND && !r->downloaded) {
        r->downloaded = true;
        if (r->watch != nullptr) r->synced_before_download = r->watch->paths();
      }
    }
    if (call->command == LOCKER_DOWNLOAD_COMMAND) {
      if (r->empty_nodes & (1u << call->node)) {
        reply->status = LOCKER_STATUS_EMPTY;
        return;
      }
      if (r->failing_nodes & (1u << call->node)) {
        reply->status = 198;
        return;
      }
      r->download_fn[call->node](call, reply, r->download_user[call->node]);
      if (r->lost_nodes & (1u << call->node)) reply->status = 198;
      return;
    }
    r->peek_fn[call->node](call, reply, r->peek_user[call->node]);
    const std::vector<uint8_t>& extra = r->peek_extra[call->node];
    if (!extra.empty() && (reply->status == KALDU_STATUS_ALL_PASS || reply->status == LOCKER_STATUS_EMPTY)) {
      std::vector<uint8_t> body(reply->payload, reply->payload + reply->payload_len);
      body.insert(body.end(), extra.begin(), extra.end());
      reply->status = KALDU_STATUS_ALL_PASS;
      testnet_reply_set_payload(reply, body.data(), body.size());
    }
  }

  std::vector<SeenCall> of(uint8_t command) {
    std::lock_guard<std::mutex> guard(mu);
    std::vector<SeenCall> out;
    for (const SeenCall& c : calls) {
      if (c.command == command) out.push_back(c);
    }
    return out;
  }
};

class PaymentNet : public LockerNetFixture {
 protected:
  void SetUp() override {
    LockerNetFixture::SetUp();
    g_now = kStart;
    ASSERT_EQ(wallet_registry_save(dir_.c_str()), RESULT_SUCCESS);
    for (int n = 0; n < 25; ++n) {
      ASSERT_EQ(testnet_get_handler(net, n, 8, LOCKER_PEEK_COMMAND, &recorder_.peek_fn[n], &recorder_.peek_user[n]),
                RESULT_SUCCESS);
      ASSERT_EQ(testnet_get_handler(net, n, 8, LOCKER_DOWNLOAD_COMMAND, &recorder_.download_fn[n],
                                    &recorder_.download_user[n]),
                RESULT_SUCCESS);
      ASSERT_EQ(testnet_set_handler(net, n, 8, LOCKER_PEEK_COMMAND, Recorder::handle, &recorder_), RESULT_SUCCESS);
      ASSERT_EQ(testnet_set_handler(net, n, 8, LOCKER_DOWNLOAD_COMMAND, Recorder::handle, &recorder_),
                RESULT_SUCCESS);
      snprintf(nodes_[n].host, sizeof nodes_[n].host, "%s", sim.address());
      nodes_[n].port = testnet_node_port(net, n);
      nodes_[n].present = 1;
    }
    sl_.reset(new StoreAndLedger(dir_ + "/storage"));
    open_ledger();
  }
  void TearDown() override {
    // Whatever a test did, the nodes never saw a plain locker request or a
    // download keyed by the locker itself.
    std::lock_guard<std::mutex> guard(recorder_.mu);
    for (const SeenCall& c : recorder_.calls) {
      EXPECT_NE(c.enc_type, 0u) << "plain request " << int(c.command) << " at node " << c.node;
      if (c.command == LOCKER_DOWNLOAD_COMMAND) {
        EXPECT_EQ(c.enc_type, 1u) << "download at node " << c.node;
      }
    }
    recorder_.calls.clear();
    fs_test_observe_syncs(nullptr, nullptr);
    fs_test_fail_syncs(0);
    sl_.reset();
    LockerNetFixture::TearDown();
  }

  void open_ledger() {
    ASSERT_EQ(sl_->open(test_clock), 0);
    payment_ledger_set_transport(ledger(), nodes_, locker_tcp_transport, nullptr);
    payment_ledger_set_wallets_root(ledger(), dir_.c_str());
  }
  void restart() {
    sl_->close();
    open_ledger();
  }
  PaymentLedger* ledger() { return sl_->ledger(); }
  ObjectStore* store() { return sl_->store(); }

  // Coins of a payer (outside the wallets) put into a locker under `code`.
  void put_locker(const char* code, int8_t dn, uint32_t first, size_t count) {
    std::vector<CoinRecord> coins(count);
    ASSERT_EQ(testnet_issue_coins(net, dn, first, count, (dir_ + "/payer").c_str(), coins.data()), RESULT_SUCCESS);
    LockerPutResult put;
    ASSERT_EQ(locker_put(coins.data(), static_cast<int>(count), code, nullptr, &put), RESULT_SUCCESS);
    ASSERT_EQ(put.success_count, 25);
  }

  int accept(const std::array<uint8_t, 16>& value, uint8_t upload, const PaymentDescriptor& d) {
    RecursiveMutexLock guard(store()->lock);
    return store_payment_accept(store(), value.data(), id16(upload).data(), &d);
  }
  // OBJECT_COMMIT of an accepted upload: the object stored, the ledger told.
  StoredObject* commit(uint8_t upload, const PaymentDescriptor& d, uint64_t retention = 3600) {
    RecursiveMutexLock guard(store()->lock);
    StoredObject* object = sl_->commit(d, g_now, retention);
    if (object == nullptr) return nullptr;
    UploadTransfer t{};
    memcpy(t.transfer_id, id16(upload).data(), 16);
    t.owner = ObjectOwner{d.owner_denomination, d.owner_serial};
    object->payment = store_payment_on_commit(store(), &t, object->payment);
    return object;
  }
  // Upload 1 paid for by a 1 TK locker under kCode and committed with
  // `retention`: its descriptor.
  void commit_paid_upload(PaymentDescriptor* d, uint64_t retention = 3600) {
    key_coin();
    put_locker(kCode, 0, 100, 1);
    *d = descriptor(1);
    ASSERT_EQ(accept(code_value(kCode), 1, *d), PAYMENT_ACCEPT_OK);
    ASSERT_NE(commit(1, *d, retention), nullptr);
  }
  const LedgerEntry& entry(uint8_t upload) {
    const LedgerEntry* e = locked_find_by_transfer(ledger(), id16(upload).data());
    EXPECT_NE(e, nullptr);
    static LedgerEntry none{};
    return e != nullptr ? *e : none;
  }
  int tick_at(uint64_t now) {
    g_now = now;
    return payment_collector_tick(ledger(), now);
  }
  // The probe's view of an object: present flag and payment byte.
  std::pair<uint8_t, uint8_t> probe(const PaymentDescriptor& d) {
    uint8_t payload[OBJECT_PROBE_PAYLOAD_SIZE] = {};
    memcpy(payload, d.object_id, 16);
    payload[16] = d.file_type;
    uint8_t answer[OBJECT_PROBE_ANSWER_SIZE];
    EXPECT_EQ(object_probe_answer(store(), payload, sizeof payload, answer), 0);
    return {answer[0], answer[9]};
  }
  // The listing journal of upload 1.
  std::string journal_of_upload_one() {
    char hex[33];
    hex_encode_lower(entry(1).collect_nonce, 16, hex);
    return store()->objects_dir + "/" PAYMENT_JOURNAL_DIR "/" + hex;
  }
  // Upload 1 of `count` 1 TK coins (serials from 300) accepted and committed.
  void commit_upload_one(size_t count, PaymentDescriptor* d) {
    key_coin();
    put_locker(kCode, 0, 300, count);
    *d = descriptor(1);
    ASSERT_EQ(accept(code_value(kCode), 1, *d), PAYMENT_ACCEPT_OK);
    ASSERT_NE(commit(1, *d), nullptr);
  }
  // DetectHash answered 198 by the nodes of `mask`, or by none.
  void lose_looks(uint32_t mask) {
    testnet_clear_command_faults(net);
    TestnetCommandFault refuse;
    testnet_command_fault_init(&refuse);
    refuse.kind = TESTNET_FAULT_REFUSE;
    refuse.status = 198;
    for (int n = 0; n < 25; ++n) {
      if (mask & (1u << n)) {
        ASSERT_EQ(testnet_set_command_fault(net, n, DETECT_GROUP, DETECT_HASH_COMMAND, &refuse), RESULT_SUCCESS);
      }
    }
  }
  // The coin files of objects/collected (an uncertain write may leave its
  // temporary name beside one).
  std::vector<std::string> coin_files_collected() {
    std::vector<std::string> out;
    for (const std::string& f : collected_files()) {
      if (f.size() > 4 && f.compare(f.size() - 4, 4, ".bin") == 0) out.push_back(f);
    }
    return out;
  }
  // How many coins of objects/collected are authentic on a quorum.
  int live_collected() {
    std::vector<CoinRecord> coins;
    for (const std::string& f : coin_files_collected()) {
      CoinRecord coin;
      EXPECT_EQ(coin_file_read(f.c_str(), &coin), RESULT_SUCCESS) << f;
      coins.push_back(coin);
    }
    if (coins.empty()) return 0;
    DetectSummary summary{};
    std::vector<DetectCoinResult> results(coins.size());
    EXPECT_EQ(detect_hash_execute(coins.data(), (int)coins.size(), &summary, results.data(), nullptr), RESULT_SUCCESS);
    return summary.authentic;
  }
  size_t calls_seen() {
    std::lock_guard<std::mutex> guard(recorder_.mu);
    return recorder_.calls.size();
  }
  std::vector<std::string> collected_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(store()->objects_dir + "/collected", ec)) {
      out.push_back(e.path().string());
    }
    return out;
  }

  Recorder recorder_;
  LedgerNodeAddress nodes_[25] = {};
  std::unique_ptr<StoreAndLedger> sl_;
};

TEST_F(PaymentNet, LockerOf999999UnitsIsRefusedAnd1000000Accepted) {
  key_coin();
  // 999,999 units: nine coins of each denomination from -3 down to -8.
  uint32_t serial = 1000;
  for (int8_t dn = -3; dn >= -8; --dn) {
    std::vector<CoinRecord> coins(9);
    ASSERT_EQ(testnet_issue_coins(net, dn, serial, 9, (dir_ + "/payer").c_str(), coins.data()), RESULT_SUCCESS);
    serial += 9;
  }
  std::vector<CoinRecord> all;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/payer")) {
    CoinRecord c;
    ASSERT_EQ(coin_file_read(e.path().c_str(), &c), RESULT_SUCCESS);
    all.push_back(c);
  }
  ASSERT_EQ(all.size(), 54u);
  LockerPutResult put;
  ASSERT_EQ(locker_put(all.data(), 54, "SHRT-FALL-0001", nullptr, &put), RESULT_SUCCESS);
  put_locker("FULL-CENT-0001", -2, 2000, 1);

  EXPECT_EQ(accept(code_value("SHRT-FALL-0001"), 1, descriptor(1)), PAYMENT_ACCEPT_REFUSED);
  EXPECT_EQ(locked_find_by_transfer(ledger(), id16(1).data()), nullptr);
  EXPECT_EQ(accept(code_value("FULL-CENT-0001"), 2, descriptor(2)), PAYMENT_ACCEPT_OK);
  EXPECT_EQ(entry(2).amount_seen, PAYMENT_MIN_UNITS);
  EXPECT_EQ(entry(2).state, LEDGER_ACCEPTED);
  // Acceptance peeks under the key coin, on one node each time.
  const std::vector<SeenCall> peeks = recorder_.of(LOCKER_PEEK_COMMAND);
  ASSERT_EQ(peeks.size(), 2u);
  for (const SeenCall& c : peeks) EXPECT_EQ(c.enc_type, 1u);
}

TEST_F(PaymentNet, ThirteenPayingAndTwelveEmptyDecidePaid) {
  key_coin();
  put_locker(kCode, 0, 100, 1);  // 1 TK: 100,000,000 units
  const PaymentDescriptor d = descriptor(1, 1000);
  ASSERT_EQ(accept(code_value(kCode), 1, d), PAYMENT_ACCEPT_OK);
  const std::vector<uint8_t> value(kCode, kCode + strlen(kCode));
  StoredObject* object = commit(1, d, 60);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->payment, PAYMENT_PENDING);
  recorder_.empty_nodes = 0x1FFE000;  // nodes 13..24

  EXPECT_EQ(tick_at(kStart), 0);
  const LedgerEntry& e = entry(1);
  EXPECT_EQ(e.state, LEDGER_PAID);
  EXPECT_EQ(e.paid_count, 13u);
  EXPECT_EQ(e.empty_count, 12u);
  EXPECT_EQ(e.amount_collected, 100000000u);
  EXPECT_EQ(e.apply, LEDGER_APPLY_DONE);
  EXPECT_EQ(e.key_present, 0);
  // The object was paid and its life lengthened: 100,000 s for 1,000 bytes.
  object = sl_->find(d);
  EXPECT_EQ(object->payment, PAYMENT_PAID);
  EXPECT_EQ(object->expires_at, kStart + 100000);
  // No locker value in the ledger file once decided.
  EXPECT_FALSE(contains(test_read_bytes(sl_->ledger_path()), value.data(), value.size()));
  // The coin went into objects/collected once, with the nonce's number.
  const std::vector<std::string> files = collected_files();
  ASSERT_EQ(files.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((store()->objects_dir + "/collected").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  CoinRecord coin;
  ASSERT_EQ(coin_file_read(files[0].c_str(), &coin), RESULT_SUCCESS);
  uint8_t input[21] = {0};
  be_put32(input + 1, 100);
  memcpy(input + 5, e.collect_nonce, 16);
  uint8_t number[16];
  crypto_md5_raw(input, sizeof input, number);
  EXPECT_EQ(memcmp(coin.an[7], number, 16), 0);
  // Decided entries are not collected again.
  const size_t downloads = recorder_.of(LOCKER_DOWNLOAD_COMMAND).size();
  tick_at(kStart + 5);
  EXPECT_EQ(recorder_.of(LOCKER_DOWNLOAD_COMMAND).size(), downloads);
}

// Transfer ids are unique per owner only: two owners' uploads under one id
// are collected, decided and described each on its own.
TEST_F(PaymentNet, TwoOwnersUploadsUnderOneTransferIdAreCollectedEach) {
  key_coin();
  put_locker(kCode, 0, 100, 1);
  put_locker("QR78-ST90-UV12", 0, 200, 1);
  const PaymentDescriptor first = descriptor(1);
  PaymentDescriptor second = descriptor(2);
  second.owner_serial = 5151;
  ASSERT_EQ(accept(code_value(kCode), 1, first), PAYMENT_ACCEPT_OK);
  ASSERT_EQ(accept(code_value("QR78-ST90-UV12"), 1, second), PAYMENT_ACCEPT_OK);
  ASSERT_NE(commit(1, first), nullptr);
  ASSERT_NE(commit(1, second), nullptr);

  EXPECT_EQ(tick_at(kStart), 0);
  for (const PaymentDescriptor& d : {first, second}) {
    const LedgerEntryKey key = upload_key(1, d.owner_denomination, d.owner_serial);
    const LedgerEntry* e = locked_find_entry(ledger(), &key);
    ASSERT_NE(e, nullptr) << d.owner_serial;
    EXPECT_EQ(e->state, LEDGER_PAID) << d.owner_serial;
    EXPECT_EQ(e->attempts, 1) << d.owner_serial;
    EXPECT_EQ(e->apply, LEDGER_APPLY_DONE) << d.owner_serial;
    EXPECT_EQ(sl_->find(d)->payment, PAYMENT_PAID) << d.owner_serial;
    PaymentStatus status;
    ASSERT_EQ(payment_status_describe(ledger(), &key, &status), 0);
    EXPECT_EQ(status.code, PAYMENT_STATUS_PAID) << d.owner_serial;
  }
  EXPECT_EQ(collected_files().size(), 2u);
  const LedgerEntryKey stranger = upload_key(1, 4, 9999);
  PaymentStatus status;
  ASSERT_EQ(payment_status_describe(ledger(), &stranger, &status), 0);
  EXPECT_EQ(status.code, PAYMENT_STATUS_NONE);
}

TEST_F(PaymentNet, ThirteenEmptyWithOnePayingKeepsCollecting) {
  PaymentDescriptor d{};
  ASSERT_NO_FATAL_FAILURE(commit_paid_upload(&d));
  recorder_.empty_nodes = 0x3FFE;        // nodes 1..13
  recorder_.failing_nodes = 0x1FFC000;   // nodes 14..24
  tick_at(kStart);
  EXPECT_EQ(entry(1).state, LEDGER_COLLECTING);
  EXPECT_EQ(entry(1).paid_count, 1u);
  EXPECT_EQ(entry(1).empty_count, 13u);
  EXPECT_EQ(entry(1).attempts, 1);
  EXPECT_EQ(entry(1).key_present, 1);
  EXPECT_EQ(sl_->find(d)->payment, PAYMENT_PENDING);
}

TEST_F(PaymentNet, NodesDownForTenTicksThenPaidAtTheFirstHourlyRetry) {
  PaymentDescriptor d{};
  ASSERT_NO_FATAL_FAILURE(commit_paid_upload(&d));
  set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 1; });
  for (int i = 0; i < 10; ++i) tick_at(kStart + 5 * i);
  // Five quick attempts, no verdict, nothing deleted or decided.
  EXPECT_EQ(entry(1).state, LEDGER_COLLECTING);
  EXPECT_EQ(entry(1).attempts, 5);
  EXPECT_EQ(entry(1).key_present, 1);
  PaymentStatus status;
  ASSERT_EQ(payment_status_describe(ledger(), &kUploadOne, &status), 0);
  EXPECT_EQ(status.code, PAYMENT_STATUS_COLLECTING);
  EXPECT_NE(std::string(status.message).find("attempt 5 of 5"), std::string::npos);

  set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 0; });
  const uint64_t last = kStart + 20;  // the fifth attempt
  tick_at(last + 3599);
  EXPECT_EQ(entry(1).attempts, 5);
  EXPECT_TRUE(recorder_.of(LOCKER_DOWNLOAD_COMMAND).empty());
  tick_at(last + 3600);
  EXPECT_EQ(entry(1).state, LEDGER_PAID);
  EXPECT_EQ(entry(1).attempts, 6);
  EXPECT_EQ(sl_->find(d)->payment, PAYMENT_PAID);
  EXPECT_EQ(recorder_.of(LOCKER_DOWNLOAD_COMMAND).size(), 25u);

  // Attempts saturate and the text stays at the last quick attempt.
  LedgerEntry* e = locked_find_by_transfer(ledger(), id16(1).data());
  e->state = LEDGER_COLLECTING;
  e->attempts = 255;
  ASSERT_EQ(payment_status_describe(ledger(), &kUploadOne, &status), 0);
  EXPECT_NE(std::string(status.message).find("attempt 5 of 5"), std::string::npos);
}

TEST_F(PaymentNet, WithoutAKeyCoinNoDownloadIsSentAndNoAttemptCounted) {
  EncryptionKeyCoin key = key_coin();
  put_locker(kCode, 0, 100, 1);
  const std::string key_file = bank(key.file_name);
  std::string saved = test_read_file(key_file);
  ASSERT_FALSE(saved.empty());
  ASSERT_TRUE(std::filesystem::remove(key_file));
  encryption_key_result_clear(&key);

  // Acceptance peeks with the locker's own per-node keys instead.
  const PaymentDescriptor d = descriptor(1);
  ASSERT_EQ(accept(code_value(kCode), 1, d), PAYMENT_ACCEPT_OK);
  const std::vector<SeenCall> peeks = recorder_.of(LOCKER_PEEK_COMMAND);
  ASSERT_EQ(peeks.size(), 1u);
  EXPECT_EQ(peeks[0].enc_type, 2u);
  ASSERT_NE(commit(1, d), nullptr);

  for (int i = 0; i < 3; ++i) tick_at(kStart + 5 * i);
  EXPECT_TRUE(recorder_.of(LOCKER_DOWNLOAD_COMMAND).empty());
  EXPECT_EQ(entry(1).attempts, 0);
  EXPECT_EQ(entry(1).state, LEDGER_COLLECTING);

  // A key coin but no wallets_root: still nothing.
  ASSERT_TRUE(test_write_file(key_file, saved));
  payment_ledger_set_wallets_root(ledger(), "");
  tick_at(kStart + 15);
  EXPECT_TRUE(recorder_.of(LOCKER_DOWNLOAD_COMMAND).empty());
  EXPECT_EQ(entry(1).attempts, 0);

  payment_ledger_set_wallets_root(ledger(), dir_.c_str());
  tick_at(kStart + 20);
  EXPECT_EQ(entry(1).state, LEDGER_PAID);
  EXPECT_EQ(entry(1).attempts, 1);
}

TEST_F(PaymentNet, UnpaidObjectIsHeldADayThenGoneAtTheFirstTickPastIt) {
  PaymentDescriptor d{};
  ASSERT_NO_FATAL_FAILURE(commit_paid_upload(&d, 0));
  recorder_.empty_nodes = 0x1FFFFFF;  // the payer took the coins back meanwhile

  EXPECT_EQ(tick_at(kStart), 0);
  EXPECT_EQ(entry(1).state, LEDGER_EMPTY);
  EXPECT_EQ(sl_->find(d)->payment, PAYMENT_UNPAID);
  EXPECT_EQ(probe(d), std::make_pair(uint8_t{1}, uint8_t{PAYMENT_UNPAID}));
  PaymentStatus status;
  ASSERT_EQ(payment_status_describe(ledger(), &kUploadOne, &status), 0);
  EXPECT_EQ(status.code, PAYMENT_STATUS_EMPTY);
  EXPECT_EQ(status.deadline, kStart + 86400);

  EXPECT_EQ(tick_at(kStart + 86399), 0);
  EXPECT_EQ(probe(d).first, 1);
  EXPECT_EQ(tick_at(kStart + 86400), 1);
  EXPECT_EQ(probe(d).first, 0);
  EXPECT_EQ(entry(1).state, LEDGER_LAPSED);
  EXPECT_EQ(entry(1).apply, LEDGER_APPLY_DONE);
  size_t files = 0;
  for (const auto& f : std::filesystem::directory_iterator(store()->objects_dir)) {
    files += f.is_regular_file() && f.path().filename() != "payments.ledger";
  }
  EXPECT_EQ(files, 0u);
  ASSERT_EQ(payment_status_describe(ledger(), &kUploadOne, &status), 0);
  EXPECT_EQ(status.code, PAYMENT_STATUS_LAPSED);
  restart();
  EXPECT_EQ(sl_->find(d), nullptr);
  EXPECT_EQ(tick_at(kStart + 90000), 0);
}

TEST_F(PaymentNet, FourteenCharacterCodeIsCollectedWithEachNodesOwnKeyAndDepositsIntoBank) {
  key_coin();
  ASSERT_EQ(strlen(kCode), 14u);
  put_locker(kCode, 0, 100, 2);
  const PaymentDescriptor d = descriptor(1);
  ASSERT_EQ(accept(code_value(kCode), 1, d), PAYMENT_ACCEPT_OK);
  ASSERT_NE(commit(1, d), nullptr);
  tick_at(kStart);
  ASSERT_EQ(entry(1).state, LEDGER_PAID);
  EXPECT_EQ(entry(1).paid_count, 25u);
  EXPECT_EQ(entry(1).amount_collected, 200000000u);

  const std::vector<SeenCall> downloads = recorder_.of(LOCKER_DOWNLOAD_COMMAND);
  ASSERT_EQ(downloads.size(), 25u);
  for (const SeenCall& c : downloads) {
    ASSERT_EQ(c.payload.size(), 32u);
    uint8_t key[16];
    locker_key_for_node(kCode, c.node, key);
    EXPECT_EQ(memcmp(c.payload.data(), key, 16), 0) << "node " << c.node;
    EXPECT_EQ(memcmp(c.payload.data() + 16, entry(1).collect_nonce, 16), 0);
  }
  for (const SeenCall& c : recorder_.of(LOCKER_PEEK_COMMAND)) {
    uint8_t key[16];
    locker_key_for_node(kCode, c.node, key);
    EXPECT_EQ(c.payload, std::vector<uint8_t>(key, key + 16));
  }

  ASSERT_EQ(collected_files().size(), 2u);
  const std::string collected = store()->objects_dir + "/collected";
  DepositRequest request = deposit_request(collected, "collected payments");
  DepositResult result;
  ASSERT_EQ(deposit_run(&request, nullptr, nullptr, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.bank, 2u);
  EXPECT_EQ(coins_in(WALLET_FOLDER_BANK, 900000).size(), 2u);
}

TEST_F(PaymentNet, KeyFormValueGoesToEveryNodeUnchanged) {
  key_coin();
  std::array<uint8_t, 16> key;
  for (size_t i = 0; i < 12; ++i) key[i] = static_cast<uint8_t>(0x30 + i * 5);
  memset(key.data() + 12, 0xFF, 4);
  // The payer's coin put into a locker under this one key on every node.
  std::vector<CoinRecord> coins(1);
  ASSERT_EQ(testnet_issue_coins(net, 0, 300, 1, (dir_ + "/payer").c_str(), coins.data()), RESULT_SUCCESS);
  for (int n = 0; n < 25; ++n) {
    std::vector<uint8_t> body(5 + 16 + 16);
    body[0] = 0;
    be_put32(body.data() + 1, 300);
    memcpy(body.data() + 5, coins[0].an[n], 16);
    memcpy(body.data() + 21, key.data(), 16);
    const KeyMaterial km = test_coin_key_material(coins[0], n);
    const TestNodeAnswer answer = test_node_call(net, n, 8, 82, body, &km);
    ASSERT_EQ(answer.status, KALDU_STATUS_ALL_PASS) << "node " << n;
  }
  const PaymentDescriptor d = descriptor(1);
  ASSERT_EQ(accept(key, 1, d), PAYMENT_ACCEPT_OK);
  ASSERT_NE(commit(1, d), nullptr);
  tick_at(kStart);
  EXPECT_EQ(entry(1).state, LEDGER_PAID);
  const std::vector<SeenCall> downloads = recorder_.of(LOCKER_DOWNLOAD_COMMAND);
  ASSERT_EQ(downloads.size(), 25u);
  for (const SeenCall& c : downloads) {
    EXPECT_EQ(std::vector<uint8_t>(c.payload.begin(), c.payload.begin() + 16),
              std::vector<uint8_t>(key.begin(), key.end()));
  }
}

TEST_F(PaymentNet, UnusableOrBoundValuesAreRefusedWithoutAskingANode) {
  key_coin();
  put_locker(kCode, 0, 100, 1);
  std::array<uint8_t, 16> gap = code_value("AB12");
  gap[6] = 'C';  // a non-zero byte after a zero byte
  std::array<uint8_t, 16> loopback{};
  loopback[0] = 0x7F;
  loopback[3] = 0x01;
  memset(loopback.data() + 12, 0xFF, 4);
  const std::array<uint8_t, 16> cases[] = {gap, std::array<uint8_t, 16>{}, loopback};
  for (const auto& value : cases) EXPECT_EQ(accept(value, 9, descriptor(9)), PAYMENT_ACCEPT_REFUSED);
  EXPECT_TRUE(recorder_.of(LOCKER_PEEK_COMMAND).empty());

  ASSERT_EQ(accept(code_value(kCode), 1, descriptor(1)), PAYMENT_ACCEPT_OK);
  ASSERT_EQ(recorder_.of(LOCKER_PEEK_COMMAND).size(), 1u);
  // The same locker named with another third group, by another upload.
  EXPECT_EQ(accept(code_value("AB12-CD34-ZZZZ"), 2, descriptor(2)), PAYMENT_ACCEPT_REFUSED);
  EXPECT_EQ(accept(code_value(kCode), 2, descriptor(2)), PAYMENT_ACCEPT_REFUSED);
  EXPECT_EQ(recorder_.of(LOCKER_PEEK_COMMAND).size(), 1u);
  EXPECT_EQ(locked_find_by_transfer(ledger(), id16(2).data()), nullptr);
}

TEST_F(PaymentNet, RepeatedBeginAfterARestartIsJudgedFromTheLedger) {
  key_coin();
  put_locker(kCode, 0, 100, 1);
  ASSERT_EQ(accept(code_value(kCode), 1, descriptor(1, 1000)), PAYMENT_ACCEPT_OK);
  restart();
  EXPECT_EQ(accept(code_value(kCode), 1, descriptor(1, 1001)), PAYMENT_ACCEPT_REFUSED);
  EXPECT_EQ(accept(code_value(kCode), 1, descriptor(1, 1000)), PAYMENT_ACCEPT_OK);
  EXPECT_EQ(recorder_.of(LOCKER_PEEK_COMMAND).size(), 1u);
  // Once paid, the repeat says so.
  ASSERT_NE(commit(1, descriptor(1, 1000)), nullptr);
  tick_at(kStart);
  ASSERT_EQ(entry(1).state, LEDGER_PAID);
  EXPECT_EQ(accept(code_value(kCode), 1, descriptor(1, 1000)), PAYMENT_ACCEPT_PAID);
}

// ---------------------------------------------------------------------------
// Without the network

TEST(PaymentRetention, APaymentNeverShortensALife) {
  TestDir dir("payment");
  StoreAndLedger sl(dir.file("storage"));
  ASSERT_EQ(sl.open(), 0);
  struct Case {
    const char* what;
    uint64_t retention;  // at commit; 0: never expires
    uint64_t amount;
    uint64_t expires;  // after the payment
  } cases[] = {
      {"bought time beyond the retention", 60, 100000000, 1000 + 100000},
      {"retention longer than the bought time", 500000, 100000000, 1000 + 500000},
      {"never expires stays so", 0, 100000000, 0},
      {"below the minimum buys nothing", 60, 999999, 1000 + 60},
  };
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PaymentDescriptor d = descriptor(seed++, 1000);
    RecursiveMutexLock guard(sl.store()->lock);
    ASSERT_NE(sl.commit(d, 1000, c.retention), nullptr);
    LedgerEntry e{};
    e.object = d;
    e.amount_collected = c.amount;
    ASSERT_EQ(object_payment_apply(sl.ledger(), &e, PAYMENT_PAID, 5000), 0);
    EXPECT_EQ(sl.find(d)->expires_at, c.expires);
    EXPECT_EQ(sl.find(d)->payment, PAYMENT_PAID);
  }
  EXPECT_EQ(paid_retention_seconds(100000000, 1000000), 100u);
  EXPECT_EQ(paid_retention_seconds(100000000, 0), 0u);
}

TEST(LockerValue, KindsAndPerNodeKeys) {
  struct Case {
    std::array<uint8_t, 16> value;
    int kind;
  } cases[] = {
      {code_value("A"), LOCKER_VALUE_CODE},
      {code_value("ABCDEFGHIJKLMNOP"), LOCKER_VALUE_CODE},
      {std::array<uint8_t, 16>{}, LOCKER_VALUE_UNUSABLE},
      {std::array<uint8_t, 16>{0, 'A'}, LOCKER_VALUE_UNUSABLE},
      {std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFF, 0xFF, 0xFF, 0xFF}, LOCKER_VALUE_KEY},
      {std::array<uint8_t, 16>{0x7F, 0, 0, 1, 5, 6, 7, 8, 9, 10, 11, 12, 0xFF, 0xFF, 0xFF, 0xFF},
       LOCKER_VALUE_UNUSABLE},
  };
  for (const Case& c : cases) EXPECT_EQ(locker_value_kind(c.value.data()), c.kind);
  const auto code = code_value(kCode);
  uint8_t mine[16], expected[16];
  locker_value_node_key(code.data(), 17, mine);
  locker_key_for_node(kCode, 17, expected);
  EXPECT_EQ(memcmp(mine, expected, 16), 0);
  // Codes naming one locker share one digest.
  PaymentLedger ledger{};
  uint8_t a[32], b[32];
  locker_value_digest(&ledger, code.data(), a);
  locker_value_digest(&ledger, code_value("AB12-CD34-QQQQ").data(), b);
  EXPECT_EQ(memcmp(a, b, 32), 0);
}

TEST(CoinList, ValueOfAnswers) {
  uint64_t units = 0;
  const uint8_t two[10] = {0, 0, 0, 0, 1, 0xFE, 0, 0, 0, 2};  // 1 TK + 0.01 TK
  EXPECT_TRUE(coin_list_value(two, sizeof two, &units));
  EXPECT_EQ(units, 101000000u);
  EXPECT_FALSE(coin_list_value(two, 9, &units));
  const uint8_t bad[5] = {12, 0, 0, 0, 1};
  EXPECT_FALSE(coin_list_value(bad, sizeof bad, &units));
  std::vector<uint8_t> many(5 * 2000, 0);
  for (size_t i = 0; i < many.size(); i += 5) many[i] = 11;  // 2,000 x 10^19 units overflows
  EXPECT_FALSE(coin_list_value(many.data(), many.size(), &units));
}

TEST(PaymentStatusText, EveryStateHasItsSentenceWhole) {
  TestDir dir("payment");
  StoreAndLedger sl(dir.file("storage"));
  ASSERT_EQ(sl.open(), 0);
  const LedgerEntryKey unowned = upload_key(1, 0, 0);
  PaymentStatus status;
  ASSERT_EQ(payment_status_describe(sl.ledger(), &unowned, &status), 0);
  EXPECT_EQ(status.code, PAYMENT_STATUS_NONE);
  EXPECT_STREQ(status.message, "No payment is recorded for this transfer.");
  LedgerEntry e{};
  memcpy(e.transfer_id, id16(1).data(), 16);
  const char* ends[] = {"after commit.", "300 seconds.", "delivery.", "locker code.", "locker code."};
  for (uint8_t state = LEDGER_ACCEPTED; state <= LEDGER_LAPSED; ++state) {
    e.state = state;
    ASSERT_EQ(locked_upsert(sl.ledger(), &e), 0);
    ASSERT_EQ(payment_status_describe(sl.ledger(), &unowned, &status), 0);
    EXPECT_EQ(status.code, state + 1u);
    const std::string text = status.message;
    const std::string end = ends[state];
    EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
  }
}

}  // namespace

// A download the nodes carried out while its answers were lost: a later
// "empty" is the nodes' memory of that download, not an unpaid locker. The
// coins are found under the collect nonce's numbers and the upload is paid,
// across a restart, and with the nodes down for an attempt in between.
struct LostDownloadCase {
  const char* name;
  uint32_t lost_nodes;  // the first download's answers lost on these
  bool down_between;    // every node down for the next attempt, then up
};

class LostDownload : public PaymentNet, public ::testing::WithParamInterface<LostDownloadCase> {};

TEST_P(LostDownload, CoinsUnderTheNonceDecidePaid) {
  const LostDownloadCase& c = GetParam();
  key_coin();
  put_locker(kCode, 0, 300, 3);  // 3 TK
  const PaymentDescriptor d = descriptor(1);
  ASSERT_EQ(accept(code_value(kCode), 1, d), PAYMENT_ACCEPT_OK);
  ASSERT_NE(commit(1, d), nullptr);

  // The first attempt's answers are lost and its look under the nonce gets
  // no verdict: the later attempts decide.
  recorder_.lost_nodes = c.lost_nodes;
  TestnetCommandFault no_verdict;
  testnet_command_fault_init(&no_verdict);
  no_verdict.kind = TESTNET_FAULT_REFUSE;
  no_verdict.status = 198;
  ASSERT_EQ(testnet_set_command_fault(net, -1, DETECT_GROUP, DETECT_HASH_COMMAND, &no_verdict), RESULT_SUCCESS);
  tick_at(kStart);
  recorder_.lost_nodes = 0;
  testnet_clear_command_faults(net);
  ASSERT_EQ(recorder_.of(LOCKER_DOWNLOAD_COMMAND).size(), 25u);
  EXPECT_EQ(entry(1).state, LEDGER_COLLECTING);
  restart();

  uint64_t now = kStart + 5;
  if (c.down_between) {
    set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 1; });
    tick_at(now);
    now += 5;
    EXPECT_EQ(entry(1).state, LEDGER_COLLECTING);
    EXPECT_EQ(sl_->find(d)->payment, PAYMENT_PENDING);
    set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 0; });
  }
  tick_at(now);

  const LedgerEntry& e = entry(1);
  EXPECT_EQ(e.state, LEDGER_PAID);
  EXPECT_EQ(e.amount_collected, 300000000u);
  EXPECT_EQ(sl_->find(d)->payment, PAYMENT_PAID);
  PaymentStatus status;
  ASSERT_EQ(payment_status_describe(ledger(), &kUploadOne, &status), 0);
  EXPECT_EQ(status.code, PAYMENT_STATUS_PAID) << status.message;
  // Each coin once in objects/collected, live on every node under the
  // nonce's numbers; the listing journal is gone.
  const std::vector<std::string> files = collected_files();
  ASSERT_EQ(files.size(), 3u);
  std::vector<CoinRecord> coins;
  for (const std::string& f : files) {
    CoinRecord coin;
    ASSERT_EQ(coin_file_read(f.c_str(), &coin), RESULT_SUCCESS);
    coins.push_back(coin);
  }
  DetectSummary summary{};
  std::vector<DetectCoinResult> results(coins.size());
  ASSERT_EQ(detect_hash_execute(coins.data(), (int)coins.size(), &summary, results.data(), nullptr), RESULT_SUCCESS);
  EXPECT_EQ(summary.authentic, 3);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(store()->objects_dir + "/" PAYMENT_JOURNAL_DIR, ec)) << ec.message();
}

INSTANTIATE_TEST_SUITE_P(PaymentNet, LostDownload,
                         ::testing::Values(LostDownloadCase{"LostOn25", 0x1FFFFFF, false},
                                           LostDownloadCase{"LostOn25NodesDownThenUp", 0x1FFFFFF, true},
                                           LostDownloadCase{"LostOn13TwelvePaid", 0x1FFF000, false},
                                           LostDownloadCase{"LostOn13NodesDownThenUp", 0x1FFF000, true}),
                         [](const ::testing::TestParamInfo<LostDownloadCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The listing journal

// The journal is on disk for good before the first download: its folder is
// new, so the folder above it is synced too.
TEST_F(PaymentNet, ListingJournalAndItsNewFolderAreSyncedBeforeTheFirstDownload) {
  PaymentDescriptor d{};
  ASSERT_NO_FATAL_FAILURE(commit_upload_one(1, &d));
  SyncWatch watch;
  recorder_.watch = &watch;
  fs_test_observe_syncs(SyncWatch::observe, &watch);
  tick_at(kStart);
  fs_test_observe_syncs(nullptr, nullptr);
  ASSERT_EQ(entry(1).state, LEDGER_PAID);
  std::lock_guard<std::mutex> guard(recorder_.mu);
  ASSERT_TRUE(recorder_.downloaded);
  const std::vector<std::string>& before = recorder_.synced_before_download;
  for (const std::string& folder : {store()->objects_dir + "/" PAYMENT_JOURNAL_DIR, store()->objects_dir}) {
    EXPECT_NE(std::find(before.begin(), before.end(), folder), before.end()) << folder << " not synced";
  }
}

// A journal whose folder cannot be synced is no journal: nothing is
// downloaded on its word, in this run or the next, until the sync succeeds.
TEST_F(PaymentNet, JournalWhoseFolderSyncFailsSendsNoDownload) {
  PaymentDescriptor d{};
  ASSERT_NO_FATAL_FAILURE(commit_upload_one(3, &d));
  SyncWatch watch;
  watch.fail(store()->objects_dir + "/" PAYMENT_JOURNAL_DIR);
  fs_test_observe_syncs(SyncWatch::observe, &watch);

  tick_at(kStart);
  EXPECT_TRUE(recorder_.of(LOCKER_DOWNLOAD_COMMAND).empty());
  EXPECT_EQ(entry(1).state, LEDGER_COLLECTING);
  // The rename took place: the run after a restart finds the journal there.
  EXPECT_TRUE(std::filesystem::exists(journal_of_upload_one()));
  restart();
  tick_at(kStart + 5);
  EXPECT_TRUE(recorder_.of(LOCKER_DOWNLOAD_COMMAND).empty());
  EXPECT_EQ(entry(1).state, LEDGER_COLLECTING);

  watch.fail("");
  tick_at(kStart + 10);
  EXPECT_EQ(recorder_.of(LOCKER_DOWNLOAD_COMMAND).size(), 25u);
  EXPECT_EQ(entry(1).state, LEDGER_PAID);
  EXPECT_EQ(entry(1).amount_collected, 300000000u);
  EXPECT_EQ(live_collected(), 3);
}

// A coin file whose folder cannot be synced is not kept: its node's hand-over
// does not count, and the coins found under the nonce pay once it is synced.
TEST_F(PaymentNet, CollectedCoinsWhoseFolderSyncFailsDoNotPayYet) {
  PaymentDescriptor d{};
  ASSERT_NO_FATAL_FAILURE(commit_upload_one(3, &d));
  SyncWatch watch;
  watch.fail(store()->objects_dir + "/" PAYMENT_COLLECTED_DIR);
  fs_test_observe_syncs(SyncWatch::observe, &watch);
  tick_at(kStart);
  EXPECT_EQ(entry(1).state, LEDGER_COLLECTING);
  EXPECT_EQ(entry(1).paid_count, 0u);
  EXPECT_TRUE(std::filesystem::exists(journal_of_upload_one()));

  watch.fail("");
  tick_at(kStart + 5);
  EXPECT_EQ(entry(1).state, LEDGER_PAID);
  EXPECT_EQ(entry(1).amount_collected, 300000000u);
  EXPECT_EQ(sl_->find(d)->payment, PAYMENT_PAID);
  EXPECT_EQ(coin_files_collected().size(), 3u);
  EXPECT_EQ(live_collected(), 3);
}

// A stop between the verdict and the journal's removal leaves the journal as
// it was before the deciding attempt. The next run removes it at its first
// pass without asking a node, whether the nodes are up or all down.
class StopAfterVerdict : public PaymentNet, public ::testing::WithParamInterface<bool> {};

TEST_P(StopAfterVerdict, NextRunRemovesTheJournal) {
  const bool nodes_down = GetParam();
  PaymentDescriptor d{};
  ASSERT_NO_FATAL_FAILURE(commit_upload_one(3, &d));
  recorder_.lost_nodes = 0x1FFFFFF;
  ASSERT_NO_FATAL_FAILURE(lose_looks(0x1FFFFFF));
  tick_at(kStart);
  recorder_.lost_nodes = 0;
  ASSERT_NO_FATAL_FAILURE(lose_looks(0));
  ASSERT_EQ(entry(1).state, LEDGER_COLLECTING);
  const std::string journal = journal_of_upload_one();
  const std::vector<uint8_t> left = test_read_bytes(journal);
  ASSERT_FALSE(left.empty());

  tick_at(kStart + 5);
  ASSERT_EQ(entry(1).state, LEDGER_PAID);
  ASSERT_FALSE(std::filesystem::exists(journal));
  // The stop: the verdict in the ledger, the journal still there.
  ASSERT_TRUE(test_write_file(journal, left));
  restart();
  if (nodes_down) set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 1; });
  const size_t calls = calls_seen();
  tick_at(kStart + 10);
  EXPECT_FALSE(std::filesystem::exists(journal));
  if (nodes_down) set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 0; });
  tick_at(kStart + 15);
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(calls_seen(), calls);
  EXPECT_EQ(entry(1).state, LEDGER_PAID);
  EXPECT_EQ(sl_->find(d)->payment, PAYMENT_PAID);
  EXPECT_EQ(live_collected(), 3);
}

INSTANTIATE_TEST_SUITE_P(PaymentNet, StopAfterVerdict, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "EveryNodeDownAtTheRestart" : "NodesUp";
                         });

// The payer's coins were listed and the download landed (its answers lost);
// the next attempt's downloads answer "empty", as the nodes remember the
// download, while the looks of the listed coins under the nonce are lost on
// `lost_looks`. That is no empty locker: the upload keeps collecting until
// the looks answer, and then is paid with every coin kept.
struct LooksLostCase {
  const char* name;
  uint32_t lost_looks;
};

class LooksLostAfterTheDownload : public PaymentNet, public ::testing::WithParamInterface<LooksLostCase> {};

TEST_P(LooksLostAfterTheDownload, IsNeverTheLockerWasEmpty) {
  PaymentDescriptor d{};
  ASSERT_NO_FATAL_FAILURE(commit_upload_one(3, &d));
  recorder_.lost_nodes = 0x1FFFFFF;
  ASSERT_NO_FATAL_FAILURE(lose_looks(0x1FFFFFF));
  tick_at(kStart);
  recorder_.lost_nodes = 0;
  ASSERT_EQ(entry(1).state, LEDGER_COLLECTING);

  ASSERT_NO_FATAL_FAILURE(lose_looks(GetParam().lost_looks));
  tick_at(kStart + 5);
  EXPECT_EQ(entry(1).empty_count, 25u);
  EXPECT_EQ(entry(1).state, LEDGER_COLLECTING);
  EXPECT_EQ(sl_->find(d)->payment, PAYMENT_PENDING);
  PaymentStatus status;
  ASSERT_EQ(payment_status_describe(ledger(), &kUploadOne, &status), 0);
  EXPECT_EQ(status.code, PAYMENT_STATUS_COLLECTING) << status.message;

  ASSERT_NO_FATAL_FAILURE(lose_looks(0));
  tick_at(kStart + 10);
  EXPECT_EQ(entry(1).state, LEDGER_PAID);
  EXPECT_EQ(entry(1).amount_collected, 300000000u);
  EXPECT_EQ(live_collected(), 3);
}

INSTANTIATE_TEST_SUITE_P(PaymentNet, LooksLostAfterTheDownload,
                         ::testing::Values(LooksLostCase{"LostOn25", 0x1FFFFFF}, LooksLostCase{"LostOn13", 0x1FFF000}),
                         [](const ::testing::TestParamInfo<LooksLostCase>& info) { return info.param.name; });

// Listings longer than one DetectHash request holds (1,770 coins): ten nodes
// list 200 coins of their own besides the locker's three. The locker is still
// downloaded; with the answers lost, the look in batches finds the three and
// refutes the rest.
class LongListing : public PaymentNet, public ::testing::WithParamInterface<bool> {};

TEST_P(LongListing, IsDownloadedAndLookedAtInBatches) {
  const bool answers_lost = GetParam();
  PaymentDescriptor d{};
  ASSERT_NO_FATAL_FAILURE(commit_upload_one(3, &d));
  uint32_t serial = 7000000;
  for (int n = 0; n < 10; ++n) {
    std::vector<uint8_t>& extra = recorder_.peek_extra[n];
    for (int c = 0; c < 200; ++c, ++serial) {
      extra.push_back(0);
      uint8_t sn[4];
      be_put32(sn, serial);
      extra.insert(extra.end(), sn, sn + 4);
    }
  }
  if (answers_lost) recorder_.lost_nodes = 0x1FFFFFF;
  tick_at(kStart);
  recorder_.lost_nodes = 0;
  EXPECT_EQ(recorder_.of(LOCKER_DOWNLOAD_COMMAND).size(), 25u);
  if (answers_lost) {
    EXPECT_EQ(test_read_bytes(journal_of_upload_one()).size(), 12u + 5u * 2003u);
    EXPECT_EQ(entry(1).state, LEDGER_COLLECTING);
    tick_at(kStart + 5);
  }
  EXPECT_EQ(entry(1).state, LEDGER_PAID);
  EXPECT_EQ(entry(1).amount_collected, 300000000u);
  EXPECT_EQ(collected_files().size(), 3u);
  EXPECT_EQ(live_collected(), 3);
}

INSTANTIATE_TEST_SUITE_P(PaymentNet, LongListing, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AnswersLost" : "AnswersKept";
                         });
