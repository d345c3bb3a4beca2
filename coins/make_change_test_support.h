// Test-only: make change (MakeChange, 9/90) against simulated nodes whose
// replies go astray. The faults are arranged on the network's side, in the
// process that runs the simulated nodes, so the make change or export with
// change itself may run in the same process or in a fresh child program:
// the child needs nothing but coin_child_setup's set-up (its attempt
// time-out is kNetTimeoutMs, which a late reply outlasts).
//
//   MakeChangeReplies replies(net);            // the locker service started
//   replies.set(10, 15, MakeChangeReply::kLost);
//   ... run make change here or in a child (test_child_run / _start) ...
//   replies.clear();                           // or let it go out of scope
//   ... recovery with well-behaved nodes ...
//
// One MakeChangeReplies at a time in a process; it must end (clear or go
// out of scope) before its network stops.
#pragma once

#include <atomic>
#include <cstdint>

#include "coins/coin_net_test_support.h"
#include "coins/make_change.h"
#include "testing/wait_test_support.h"
#include "testnet/testnet.h"

namespace coin_test {

// What one node does with a MakeChange request.
enum class MakeChangeReply : uint8_t {
  kAnswer = 0,  // acts and answers (a well-behaved node)
  kLost,        // acts; its reply never leaves (the node withholds it)
  kCut,         // acts; its reply is cut mid-body (knob close_mid_body: every request to the node)
  kLate,        // acts; its reply comes after kMakeChangeLateMs (knob delay_ms: every request to the node)
  kRefused,     // does nothing and answers kMakeChangeRefusedStatus
};

// Far past any attempt time-out a test installs; a network that stops cuts
// the wait short.
constexpr uint32_t kMakeChangeLateMs = 40 * kNetTimeoutMs;
// A failure status that is neither "issued" nor "serial numbers taken".
constexpr uint8_t kMakeChangeRefusedStatus = 200;

// The process-wide wrapper state: the wrapped handler per node and what the
// node does. Static, so a handler call still in flight when the faults end
// never reads freed memory.
struct MakeChangeReplySlot {
  TestnetHandlerFn fn = nullptr;
  void* user = nullptr;
  std::atomic<uint8_t> reply{0};
  uint8_t wrapped = 0;
  std::atomic<uint32_t> acted{0};   // requests the node carried out since the wrapper began
  TestnetNodeKnobs knobs_before{};  // close_mid_body and delay_ms to put back
  uint8_t knobs_changed = 0;
};

inline MakeChangeReplySlot* make_change_reply_slots() {
  static MakeChangeReplySlot slots[TESTNET_NODE_COUNT];
  return slots;
}

inline void make_change_reply_handler(const TestnetCall* call, TestnetReply* reply, void* user) {
  MakeChangeReplySlot* slot = static_cast<MakeChangeReplySlot*>(user);
  const MakeChangeReply what = static_cast<MakeChangeReply>(slot->reply.load());
  if (what == MakeChangeReply::kRefused) {
    reply->status = kMakeChangeRefusedStatus;
    return;
  }
  if (slot->fn != nullptr) slot->fn(call, reply, slot->user);
  slot->acted.fetch_add(1);
  if (what == MakeChangeReply::kLost) reply->withhold = 1;
}

class MakeChangeReplies {
 public:
  // Wraps every node's 9/90 handler of `net` (the locker service's); every
  // node answers until set() says otherwise. ok() tells whether it worked.
  explicit MakeChangeReplies(Testnet* net) : net_(net) {
    MakeChangeReplySlot* slots = make_change_reply_slots();
    for (int n = 0; n < TESTNET_NODE_COUNT; ++n) {
      MakeChangeReplySlot& s = slots[n];
      s.reply.store(0);
      s.acted.store(0);
      s.knobs_changed = 0;
      s.wrapped = 0;
      if (testnet_get_handler(net_, n, MAKE_CHANGE_GROUP, MAKE_CHANGE_COMMAND, &s.fn, &s.user) != RESULT_SUCCESS ||
          testnet_set_handler(net_, n, MAKE_CHANGE_GROUP, MAKE_CHANGE_COMMAND, make_change_reply_handler, &s) !=
              RESULT_SUCCESS) {
        ok_ = false;
        continue;
      }
      s.wrapped = 1;
    }
  }
  ~MakeChangeReplies() { clear(); }
  MakeChangeReplies(const MakeChangeReplies&) = delete;
  MakeChangeReplies& operator=(const MakeChangeReplies&) = delete;

  bool ok() const { return ok_; }

  // Nodes first .. first + count - 1 do `what` from now on.
  CoreResult set(int first, int count, MakeChangeReply what) {
    if (net_ == nullptr || first < 0 || count < 0 || first + count > TESTNET_NODE_COUNT) return RESULT_INVALID_PARAM;
    MakeChangeReplySlot* slots = make_change_reply_slots();
    for (int n = first; n < first + count; ++n) {
      MakeChangeReplySlot& s = slots[n];
      TestnetNodeKnobs k;
      CoreResult rc = testnet_get_knobs(net_, n, &k);
      if (rc != RESULT_SUCCESS) return rc;
      if (!s.knobs_changed) {
        s.knobs_before = k;
        s.knobs_changed = 1;
      }
      k.close_mid_body = what == MakeChangeReply::kCut ? 1 : s.knobs_before.close_mid_body;
      k.delay_ms = what == MakeChangeReply::kLate ? kMakeChangeLateMs : s.knobs_before.delay_ms;
      rc = testnet_set_knobs(net_, n, &k);
      if (rc != RESULT_SUCCESS) return rc;
      s.reply.store(static_cast<uint8_t>(what));
    }
    return RESULT_SUCCESS;
  }

  // Waits until nodes first .. first + count - 1 each carried out a request
  // (a busy machine may serve them only after the run gave up on them);
  // false when one has not within the load-scaled limit.
  bool wait_acted(int first, int count) const {
    MakeChangeReplySlot* slots = make_change_reply_slots();
    return test_wait_until(
        [&] {
          for (int n = first; n < first + count; ++n)
            if (slots[n].acted.load() == 0) return false;
          return true;
        },
        test_load_scaled_ms(10000));
  }

  // Every node answers again: the handlers and the two knobs as they were
  // (the node's other knobs are left as the test set them).
  void clear() {
    if (net_ == nullptr) return;
    MakeChangeReplySlot* slots = make_change_reply_slots();
    for (int n = 0; n < TESTNET_NODE_COUNT; ++n) {
      MakeChangeReplySlot& s = slots[n];
      s.reply.store(0);
      if (s.knobs_changed) {
        TestnetNodeKnobs k;
        if (testnet_get_knobs(net_, n, &k) == RESULT_SUCCESS) {
          k.close_mid_body = s.knobs_before.close_mid_body;
          k.delay_ms = s.knobs_before.delay_ms;
          testnet_set_knobs(net_, n, &k);
        }
        s.knobs_changed = 0;
      }
      if (s.wrapped) testnet_set_handler(net_, n, MAKE_CHANGE_GROUP, MAKE_CHANGE_COMMAND, s.fn, s.user);
      s.wrapped = 0;
    }
    net_ = nullptr;
  }

 private:
  Testnet* net_;
  bool ok_ = true;
};

}  // namespace coin_test
