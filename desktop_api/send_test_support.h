// Test harness of the facade's send (included by tests only): the durable
// send queue's world (simulated nodes with their object store, three upload
// servers, the beacon service with its Tell command, three mailboxes the
// nodes know, the Mail wallet with the identity coin, the mail database) with
// the in-process operations pointed at it, and a core context that looks
// started over the same folder.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "core/mail_address.h"
#include "core/task_file.h"
#include "core/task_file_test_support.h"
#include "desktop_api/desktop_api_context.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/inproc_send.h"
#include "mail/attachments.h"
#include "mail/dsend_test_support.h"
#include "mail/send_cancel.h"
#include "mail/sent_archive.h"

namespace sendtest {

// SendWorld's process-wide set-up in a child program over the parent's
// world (args[0] and args[1]): the mail world, the registry, the funding
// lock, the paying Default wallet, the in-process operations' folder and a
// core context that looks started. False, with the failing step printed.
inline bool attach_send_world(uploadtest::MailChild* child, const std::vector<std::string>& args,
                              DesktopApiContext* ctx) {
  if (!child->attach(args) || !child->open_registry()) return false;
  if (funding_lock_init() != RESULT_SUCCESS ||
      wallet_registry_add((child->dir() + "/Wallets/Default").c_str(), 0) != RESULT_SUCCESS ||
      inproc_set_paths(child->dir().c_str(), child->ops()) != INPROC_OK) {
    printf("child set-up failed at the send world\n");
    return false;
  }
  ctx->ready = 1;
  ctx->services_started = 1;
  ctx->mail_db_open = 1;
  ctx->transport_installed = 1;
  ctx->transfer_manager_running = 1;
  ctx->next_task_number = 1;
  return true;
}

class SendWorld : public dsendtest::Dsend {
 protected:
  void SetUp() override {
    Dsend::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(inproc_set_paths(dir_.c_str(), &ops_), INPROC_OK);
    // The paying wallet: the send keys its node requests with its coin.
    issue_wallet(dir_ + "/Wallets/Default", 1, 778);
    ctx_.ready = 1;
    ctx_.services_started = 1;
    ctx_.mail_db_open = 1;
    ctx_.transport_installed = 1;
    ctx_.transfer_manager_running = 1;
    ctx_.next_task_number = 1;
  }
  void TearDown() override {
    inproc_set_paths(dir_.c_str(), nullptr);
    Dsend::TearDown();
  }

  // The class-word address of mailbox i of the world.
  std::string address(size_t i) const {
    char text[MAIL_ADDRESS_SIZE];
    EXPECT_EQ(mail_address_format(boxes_[i].serial_number, boxes_[i].denomination, text), RESULT_SUCCESS);
    return text;
  }
  std::string write_attachment(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/files/" + name;
    EXPECT_TRUE(test_write_file(path, bytes));
    return path;
  }
  // Files of the data folder whose name begins with `prefix`.
  int files_with_prefix(const char* prefix) const {
    int n = 0;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) n += strncmp(e->d_name, prefix, strlen(prefix)) == 0;
    closedir(d);
    return n;
  }
  bool archive_exists(const uint8_t guid[16]) const {
    char folder[SENT_PATH_SIZE];
    if (sent_archive_folder(guid, folder) != RESULT_SUCCESS) return false;
    struct stat st;
    return stat(folder, &st) == 0;
  }
  // Coin files by serial number over every wallet of the data folder.
  std::map<uint32_t, int> coins_by_serial() const {
    std::map<uint32_t, int> out;
    std::error_code ec;
    for (const char* root : {"/Wallets", "/wallet"}) {
      for (auto it = std::filesystem::recursive_directory_iterator(dir_ + root, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        CoinRecord coin;
        if (coin_file_read(it->path().c_str(), &coin) == RESULT_SUCCESS) ++out[coin.serial_number];
      }
    }
    return out;
  }
  std::string task_status(const char* task, std::string* message = nullptr) {
    TestTaskState state;
    test_task_read(task, &state);
    if (message != nullptr) *message = state.message;
    return state.status;
  }

  DesktopApiContext ctx_{};
};

}  // namespace sendtest
