// Test-only: locker downloads whose answers never come back. The simulated
// nodes take the coins out of the locker and renumber them as usual, but a
// chosen node's answer to the download (8/8; or to another locker command
// given to install, such as the put 8/80) is withheld: the caller waits
// out its attempt time-out, as for an answer lost on the way or one later
// than the time-out (the two look alike to the caller). The peek and every
// other command are still answered, so the download's journal names the
// coins before 8/8 goes out. To cut or delay every command of a node use
// the node knobs instead (testnet.h: close_mid_body, delay_ms, down).
//
// The nodes live in the test process, so this works the same for a download
// run here and for one run by a child (a fresh program pointed at the same
// network through coin_child_args): arm it, start the child, and wait for
// the state "n nodes acted" (wait_withheld) before killing it.
//
//   LockerDownloadAnswers answers;  // a fixture member: outlives the network
//   ASSERT_EQ(answers.install(net), RESULT_SUCCESS);  // after the locker service starts
//   answers.withhold(-1);           // every node; or one node
//   answers.refuse(3);              // node 3 refuses without acting
//   ...the download, here or in a child...
//   answers.answer(-1);             // answered again
//
// Threads: the wrapper runs on the network's worker threads; withhold,
// answer, withheld and wait_withheld may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "coins/locker.h"
#include "core/result.h"
#include "core/wire_codec.h"
#include "testnet/testnet.h"

namespace coin_test {

class LockerDownloadAnswers {
 public:
  LockerDownloadAnswers() = default;
  LockerDownloadAnswers(const LockerDownloadAnswers&) = delete;
  LockerDownloadAnswers& operator=(const LockerDownloadAnswers&) = delete;

  // Wraps the handler of `command` (group 8) on every node of `net` (the
  // locker service's, started before). This object must outlive the network
  // (its handlers point here). The first failing answer of the testnet.
  CoreResult install(Testnet* net, uint8_t command = LOCKER_DOWNLOAD_COMMAND) {
    for (int n = 0; n < TESTNET_NODE_COUNT; ++n) {
      Node& node = nodes_[n];
      node.owner = this;
      CoreResult rc = testnet_get_handler(net, n, LOCKER_GROUP, command, &node.inner, &node.inner_user);
      if (rc == RESULT_SUCCESS) rc = testnet_set_handler(net, n, LOCKER_GROUP, command, wrapped, &node);
      if (rc != RESULT_SUCCESS) return rc;
    }
    return RESULT_SUCCESS;
  }

  // From now on `node` (-1: every node) acts on the command but never answers it.
  void withhold(int node) { set(node, kWithhold); }
  // From now on `node` (-1: every node) refuses the command (status 242)
  // without acting on it.
  void refuse(int node) { set(node, kRefuse); }
  // `node` (-1: every node) acts and answers again.
  void answer(int node) { set(node, kAnswer); }

  // Downloads the nodes acted on and did not answer, since install.
  uint32_t withheld() const {
    std::lock_guard<std::mutex> lock(mu_);
    return withheld_;
  }
  // Waits until `count` downloads were withheld: true, or false when
  // `limit_ms` passed first.
  bool wait_withheld(uint32_t count, int limit_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return withheld_ >= count; });
  }

 private:
  enum Mode : int { kAnswer, kWithhold, kRefuse };
  struct Node {
    LockerDownloadAnswers* owner = nullptr;
    TestnetHandlerFn inner = nullptr;
    void* inner_user = nullptr;
    std::atomic<int> mode{kAnswer};
  };

  void set(int node, Mode mode) {
    for (int n = 0; n < TESTNET_NODE_COUNT; ++n)
      if (node < 0 || node == n) nodes_[n].mode.store(mode);
  }

  static void wrapped(const TestnetCall* call, TestnetReply* reply, void* user) {
    Node* node = static_cast<Node*>(user);
    const int mode = node->mode.load();
    if (mode == kRefuse) {
      reply->status = KALDU_STATUS_ALL_FAIL;
      return;
    }
    node->inner(call, reply, node->inner_user);
    if (mode != kWithhold) return;
    reply->withhold = 1;  // what the node changed stays
    std::lock_guard<std::mutex> lock(node->owner->mu_);
    ++node->owner->withheld_;
    node->owner->cv_.notify_all();
  }

  Node nodes_[TESTNET_NODE_COUNT];
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint32_t withheld_ = 0;  // guarded by mu_
};

}  // namespace coin_test
