// Test harness of the tell (included by tests only): the simulated nodes
// with the beacon service and its Tell command on nodes 11 and 14, the mail
// database and the Mail wallet in the data folder, the sender's identity
// coin and recipients known to the nodes, and an UploadResult as the upload
// of a send leaves it (three servers, two manifest entries, no inbox fee).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "coins/coin_net_test_support.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/crypto.h"
#include "core/task_file.h"
#include "core/transport_slot.h"
#include "mail/mail_db.h"
#include "mail/parent_jobs.h"
#include "mail/peek_ping.h"
#include "mail/tell_test_support.h"
#include "mail/upload_send.h"
#include "testnet/beacon_service.h"
#include "testnet/beacon_tell.h"

namespace tellnet {

constexpr int8_t kSenderDn = 2;
constexpr uint32_t kSenderSn = 4242;
constexpr const char* kTask = "Dec-14-26_09-00-00-am-tl01";

// A mailbox coin the nodes know, with recognisable authenticity numbers.
inline EncryptionKeyCoin registered_identity(Testnet* net, int8_t dn, uint32_t sn) {
  EncryptionKeyCoin k{};
  k.found = 1;
  k.denomination = dn;
  k.serial_number = sn;
  for (int i = 0; i < 25; i++)
    for (int j = 0; j < 16; j++) k.an[i][j] = uint8_t(sn + i * 7 + j);
  EXPECT_EQ(testnet_register_coin(net, dn, sn, k.an), RESULT_SUCCESS);
  return k;
}

// The mailbox's Peek of beacon node `node` (free `got` with
// peek_ping_result_free).
inline CoreResult peek_box(const EncryptionKeyCoin& box, int node, PeekPingResult* got) {
  PeekPingContext ctx{};
  ctx.denomination = box.denomination;
  ctx.serial_number = box.serial_number;
  memcpy(ctx.an, box.an[node], 16);
  ctx.flag = PEEK_PING_FLAG;
  ctx.key = &box;
  return peek_run(&ctx, node, core_transport(), 3000, got);
}

// The beacon service with its Tell command on nodes 11 and 14 (Pings held
// for 200 ms).
inline void start_beacon_tells(Testnet* net, BeaconService** beacons, BeaconTellService** tells) {
  BeaconServiceKnobs knobs;
  beacon_service_knobs_init(&knobs);
  knobs.ping_window_ms = 200;
  ASSERT_EQ(beacon_service_start(net, &knobs, beacons), RESULT_SUCCESS);
  ASSERT_EQ(beacon_tell_start(net, *beacons, tells), RESULT_SUCCESS);
}

class TellNetFixture : public coin_test::NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (HasFatalFailure()) return;
    start_beacon_tells(net, &beacons, &tells);
    if (HasFatalFailure()) return;
    ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
    mail_ = dir_ + "/Wallets/Mail";
    ASSERT_EQ(wallet_create_folders(mail_.c_str()), RESULT_SUCCESS);
    ASSERT_EQ(wallet_registry_add(mail_.c_str(), 0), RESULT_SUCCESS);
    sender_ = identity(kSenderDn, kSenderSn);
    crypto_random_fill(guid_, 16);
    upload_ = std::make_unique<UploadResult>();
    fill_upload(upload_.get());
  }
  void TearDown() override {
    ombrix_db_close();
    beacon_service_shutdown(beacons);
    NetFixture::TearDown();
    beacon_tell_free(tells);
    beacon_service_free(beacons);
  }

  EncryptionKeyCoin identity(int8_t dn, uint32_t sn) { return registered_identity(net, dn, sn); }

  // Three servers (nodes 3, 6, 9; the last one parity), two manifest entries.
  void fill_upload(UploadResult* u) {
    memset(u, 0, sizeof *u);
    memcpy(u->file_guid, guid_, 16);
    u->sender_denomination = sender_.denomination;
    u->sender_serial = sender_.serial_number;
    memcpy(u->sender_ans, sender_.an, sizeof u->sender_ans);
    u->has_sender = 1;
    const uint8_t nodes[3] = {3, 6, 9};
    u->tell_server_count = 3;
    for (int s = 0; s < 3; s++) {
      u->tell_servers[s].bytes[0] = uint8_t(s);
      u->tell_servers[s].bytes[2] = nodes[s];
      const auto entry = telltest::node_entry(uint8_t(s), s == 2 ? 1 : 0, nodes[s]);
      memcpy(u->tell_servers[s].bytes + 10, entry.data(), 32);
      snprintf(reinterpret_cast<char*>(u->locker_codes[s]), 16, "STORE-LOCKER-%d", s);
    }
    u->inbox_fee_set = 1;  // the product: no inbox fee, no locker
    u->total_bytes = 4321;
    u->file_count = 2;
    u->manifest_version = 1;
    u->manifest_entry_size = 16;
    u->manifest_length = 32;
    u->manifest_flags = 3;
    for (int f = 0; f < 2; f++) manifest_entry_encode(u->manifest + 16 * f, uint8_t(f), 1000u + f, 0xABCD0000u + f);
  }

  // The send's parent job and task record (the outbox claim reads the send's
  // state record; the owner is the task).
  void start_send() {
    const uint8_t request[] = {1, 2, 3};
    ASSERT_EQ(parent_create(guid_, kTask, request, sizeof request), RESULT_SUCCESS);
    ASSERT_EQ(task_create(kTask, "Sending"), RESULT_SUCCESS);
  }

  // The tells node `node` holds for the mailbox, as its Peek returns them.
  int peek(const EncryptionKeyCoin& box, int node) {
    PeekPingResult got;
    EXPECT_EQ(peek_box(box, node, &got), RESULT_SUCCESS);
    int n = 0;
    for (int i = 0; i < got.parsed_count; i++) n += memcmp(got.tells[i].file_guid, guid_, 16) == 0;
    peek_ping_result_free(&got);
    return n;
  }

  void set_down(int node, bool down) {
    TestnetNodeKnobs k;
    testnet_knobs_init(&k);
    k.down = down ? 1 : 0;
    ASSERT_EQ(testnet_set_knobs(net, node, &k), RESULT_SUCCESS);
  }

  BeaconService* beacons = nullptr;
  BeaconTellService* tells = nullptr;
  std::string mail_;
  EncryptionKeyCoin sender_{};
  uint8_t guid_[16];
  std::unique_ptr<UploadResult> upload_;
};

}  // namespace tellnet
