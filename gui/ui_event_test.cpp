// The UI event ring: order, fullness, wrap-around, pushes from several
// threads, and the core progress callback's wake. Suites named
// *Concurrency also run under ThreadSanitizer (scripts/tsan.sh).
#include "gui/ui_event.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "bindings/core_ops.h"
#include "gui/app_state.h"
#include "gui/app_state_test_support.h"

namespace {

// The number travels in the first click argument, so a drained event can be matched to the push
// that made it.
UiEvent numbered(int32_t n) {
  UiEvent event{};
  event.kind = UI_EVENT_TICK;
  event.args.click.first = n;
  return event;
}

// An event is as large as its biggest union member, a paste of 16384 bytes, so 32 slots take over
// half a megabyte. That is why the ring lives on the heap and not on the test's stack.
std::unique_ptr<UiEventRing> fresh_ring() {
  auto ring = std::make_unique<UiEventRing>();
  ui_event_ring_clear(ring.get());
  return ring;
}

TEST(UiEventRing, ThirtyThirdPushIsRefusedAndTheThirtyTwoDrainInOrder) {
  auto ring = fresh_ring();
  for (int32_t i = 0; i < UI_EVENT_RING_SIZE; i++) {
    const UiEvent event = numbered(i);
    ASSERT_EQ(CORE_CODE_DONE, ui_event_ring_push(ring.get(), &event));
  }
  const UiEvent extra = numbered(99);
  EXPECT_EQ(CORE_CODE_NO_MEMORY, ui_event_ring_push(ring.get(), &extra));

  // Room for 64 is more than the ring can hold, so it is the empty ring and not `max` that ends
  // the drain.
  std::vector<UiEvent> out(64);
  ASSERT_EQ(32, ui_event_ring_drain(ring.get(), out.data(), 64));
  for (int32_t i = 0; i < 32; i++) EXPECT_EQ(i, out[i].args.click.first) << i;
  EXPECT_EQ(0, ui_event_ring_drain(ring.get(), out.data(), 64));
}

TEST(UiEventRing, OrderHoldsAcrossTheWrap) {
  auto ring = fresh_ring();
  std::vector<UiEvent> out(64);
  int32_t next_in = 0;
  int32_t next_out = 0;
  // 40 pushes in uneven bursts carry both indexes past slot 31.
  for (int burst : {7, 13, 5, 11, 4}) {
    for (int i = 0; i < burst; i++) {
      const UiEvent event = numbered(next_in++);
      ASSERT_EQ(CORE_CODE_DONE, ui_event_ring_push(ring.get(), &event));
    }
    // Bursts above 6 leave three events behind. The drains move 4, 10, 5, 8 and 4, so nine events
    // wait for the last drain and the ring never holds more than 17; no push is refused.
    const int32_t moved = ui_event_ring_drain(ring.get(), out.data(), burst > 6 ? burst - 3 : burst);
    for (int32_t i = 0; i < moved; i++) EXPECT_EQ(next_out++, out[i].args.click.first);
  }
  const int32_t moved = ui_event_ring_drain(ring.get(), out.data(), 64);
  for (int32_t i = 0; i < moved; i++) EXPECT_EQ(next_out++, out[i].args.click.first);
  EXPECT_EQ(40, next_in);
  EXPECT_EQ(40, next_out);
  // The write index is 40 % 32 = 8 here. Reading it directly needs the lock that guards it.
  MutexLock hold(ring->lock);
  EXPECT_NE(0, ring->write_index);  // wrapped, not reset
}

TEST(UiEventRing, MissingArgumentsChangeNothing) {
  auto ring = fresh_ring();
  const UiEvent event = numbered(1);
  UiEvent out[2];
  EXPECT_EQ(CORE_CODE_REFUSED, ui_event_ring_push(nullptr, &event));
  EXPECT_EQ(CORE_CODE_REFUSED, ui_event_ring_push(ring.get(), nullptr));
  ASSERT_EQ(CORE_CODE_DONE, ui_event_ring_push(ring.get(), &event));
  EXPECT_EQ(0, ui_event_ring_drain(ring.get(), nullptr, 2));
  EXPECT_EQ(0, ui_event_ring_drain(ring.get(), out, 0));
  MutexLock hold(ring->lock);
  EXPECT_EQ(1, ring->count);
}

// A full ring may refuse pushes here, so each thread records just the numbers that were accepted.
// It writes its own list only, which is why the lists need no lock until the threads are joined.
TEST(UiEventRingConcurrency, EveryAcceptedPushIsDrainedOnce) {
  auto ring = fresh_ring();
  constexpr int kThreads = 3;
  constexpr int kPushes = 2000;
  std::atomic<int> running{kThreads};
  std::vector<std::vector<int32_t>> accepted(kThreads);
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; t++) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kPushes; i++) {
        // The number encodes its thread: push 5 of thread 2 is 2 * 2000 + 5 = 4005, and 4005 /
        // 2000 gives the 2 back.
        const UiEvent event = numbered(t * kPushes + i);
        if (ui_event_ring_push(ring.get(), &event) == CORE_CODE_DONE) accepted[t].push_back(t * kPushes + i);
        if (i % 64 == 0) std::this_thread::yield();
      }
      running--;
    });
  }
  std::vector<int32_t> drained;
  std::vector<UiEvent> out(64);
  while (true) {
    // Must be read before the drain. If it is zero here, the pushes are over, so an empty drain
    // afterwards proves that nothing is left. Read after the drain, it could hide an event pushed
    // in between.
    const bool last_round = running.load() == 0;
    const int32_t moved = ui_event_ring_drain(ring.get(), out.data(), 64);
    for (int32_t i = 0; i < moved; i++) drained.push_back(out[i].args.click.first);
    if (last_round && moved == 0) break;
  }
  for (auto& thread : pushers) thread.join();

  // A multiset keeps repeats, so an event drained twice fails the comparison as surely as a lost
  // one.
  std::multiset<int32_t> want;
  for (const auto& list : accepted) want.insert(list.begin(), list.end());
  EXPECT_EQ(want, std::multiset<int32_t>(drained.begin(), drained.end()));
  // Each thread's events come out in the order that thread pushed them.
  for (int t = 0; t < kThreads; t++) {
    std::vector<int32_t> mine;
    for (int32_t n : drained)
      if (n / kPushes == t) mine.push_back(n);
    EXPECT_EQ(accepted[t], mine) << "thread " << t;
  }
}

// The core progress callback on another thread, against a real SDL event
// queue (dummy video driver).
class CoreProgressConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(0, SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) << SDL_GetError();
    // SDL returns (Uint32)-1 when it has no user event numbers left.
    wake_type_ = SDL_RegisterEvents(1);
    ASSERT_NE((Uint32)-1, wake_type_);
    state_ = test_app_state();
    ASSERT_TRUE(state_);
  }
  void TearDown() override {
    state_.reset();
    SDL_Quit();
  }

  TestAppState state_;
  Uint32 wake_type_ = 0;
};

TEST_F(CoreProgressConcurrency, QueuesEventEightyOneAndWakesTheWaitingLoop) {
  // Any non-null pointer stands for the job system: the wake never reads it.
  auto* system = reinterpret_cast<JobSystem*>(state_.get());
  ui_event_ring_set_wake(&state_->ring, system, wake_type_);
  // Removes what SDL queued during start-up, so that the wait below starts from an empty queue.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);

  std::thread core([this] { app_core_progress(state_.get(), 3, 7, 42); });
  SDL_Event event{};
  bool woken = false;
  // Generous bound only so that a broken wake fails instead of hanging.
  while (SDL_WaitEventTimeout(&event, 30000)) {
    if (event.type == wake_type_) {
      woken = true;
      break;
    }
  }
  // The thread uses the state, so it has to end before the checks and before TearDown releases
  // that state.
  core.join();
  EXPECT_TRUE(woken);

  UiEvent out[4];
  ASSERT_EQ(1, ui_event_ring_drain(&state_->ring, out, 4));
  EXPECT_EQ(UI_EVENT_CORE_PROGRESS, out[0].kind);
  EXPECT_EQ(3, out[0].args.core_progress.first);
  EXPECT_EQ(7, out[0].args.core_progress.second);
  EXPECT_EQ(42, out[0].args.core_progress.third);
}

TEST_F(CoreProgressConcurrency, WithoutAJobSystemItOnlyQueues) {
  // With a null system the ring stores type 0, whatever type is passed along.
  ui_event_ring_set_wake(&state_->ring, nullptr, wake_type_);
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  std::thread core([this] { app_core_progress(state_.get(), 1, 2, 3); });
  // Joining first means the callback has finished, so a wake found missing below was not merely
  // late.
  core.join();

  SDL_PumpEvents();
  // Without a buffer the peek counts matching events and leaves them queued.
  EXPECT_EQ(0, SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, wake_type_, wake_type_));
  UiEvent out[4];
  ASSERT_EQ(1, ui_event_ring_drain(&state_->ring, out, 4));
  EXPECT_EQ(UI_EVENT_CORE_PROGRESS, out[0].kind);
}

}  // namespace
