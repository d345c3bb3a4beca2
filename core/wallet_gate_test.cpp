/*
 * Exercises the wallet gate, a shared/exclusive lock with admission rules, while a fake session
 * supplies the answers the gate asks for. The hook functions read file-level atomics, so a test
 * changes the session by assigning to a global and then calls the gate's free functions. The
 * gate's state outlives a test, so a successful entry needs its matching leave on the same thread
 * before TearDown thaws the gate and removes the hooks. Blocking is observed from helper threads:
 * a 200 ms timeout shows a call still waiting, and a 10 s bound catches one that never gets
 * through.
 */
#include "core/wallet_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A stand-in session whose answers the tests set.
std::atomic<int> g_state{3};
// Shared by three hooks: s_refresh sets it on success, s_cache_valid reports it, and
// s_has_encrypted answers true while it is false.
std::atomic<bool> g_cache_valid{true};
std::atomic<CoreResult> g_refresh_result{RESULT_SUCCESS};
std::atomic<int> g_refresh_calls{0};
std::atomic<bool> g_has_encrypted{false};
// The one token s_authority accepts; while it is null, no token is valid.
std::atomic<const T10Authority*> g_valid_token{nullptr};

int s_state() { return g_state.load(); }
bool s_cache_valid() { return g_cache_valid.load(); }
// Counts every call, failed ones too. Only a successful refresh makes the cache valid, so after a
// failure s_has_encrypted keeps answering true.
CoreResult s_refresh() {
  g_refresh_calls++;
  if (g_refresh_result.load() == RESULT_SUCCESS) g_cache_valid = true;
  return g_refresh_result.load();
}
// A stale cache answers as if encrypted files existed. The gate must therefore refresh before it
// asks: with state 0, a stale cache and no encrypted files, asking first would give LOCKED instead
// of the expected SUCCESS.
bool s_has_encrypted() { return !g_cache_valid.load() || g_has_encrypted.load(); }
// The null test comes first so that a null token does not match a null g_valid_token.
bool s_authority(const T10Authority* token) { return token && token == g_valid_token.load(); }
// Filled by position, so the order must follow the fields of WalletGateSessionHooks.
const WalletGateSessionHooks kSession = {s_state, s_cache_valid, s_refresh, s_has_encrypted, s_authority};

// Tokens are opaque to the gate: any distinct addresses do.
int g_token_storage[2];
// The address serves as an identity only. An int lives there, so the pointer may be compared but
// not dereferenced.
const T10Authority* token_a() { return reinterpret_cast<const T10Authority*>(&g_token_storage[0]); }
const T10Authority* token_b() { return reinterpret_cast<const T10Authority*>(&g_token_storage[1]); }

constexpr auto kLong = 10s;  // generous bound for something that must happen

class WalletGate : public ::testing::Test {
 protected:
  // The globals keep their values between tests, so each one is reset here. State 3 with a valid
  // cache is the starting point at which a plain entry is admitted.
  void SetUp() override {
    g_state = 3;
    g_cache_valid = true;
    g_refresh_result = RESULT_SUCCESS;
    g_refresh_calls = 0;
    g_has_encrypted = false;
    g_valid_token = nullptr;
    wallet_gate_set_session_hooks(&kSession);
  }
  // Thawing matters because a test may end frozen. It answers BUSY if this thread still holds the
  // gate, so a forgotten leave would carry over into the next test.
  void TearDown() override {
    wallet_gate_set_frozen(false);
    wallet_gate_set_session_hooks(nullptr);
  }
};

// Runs fn on its own thread; the future is ready when fn returned.
template <typename F>
std::future<CoreResult> on_thread(F fn) {
  // The async policy forces a real thread. The default policy may defer fn until get(), which
  // would run it on the caller's thread, where the gate sees the caller's own hold and bypass.
  return std::async(std::launch::async, [fn]() -> CoreResult { return fn(); });
}

}  // namespace

// Each row runs twice, once through the plain check and once through a shared entry, to show that
// both follow the same rule.
TEST_F(WalletGate, CheckRuleFollowsTheSession) {
  struct {
    int state;
    bool cache_valid;
    CoreResult refresh;
    bool encrypted;
    CoreResult want;
    // The refresh count shows that the cache is consulted only when it matters: just the state 0
    // rows with a stale cache expect 1.
    int refreshes;
  } cases[] = {
      {3, true, 0, true, RESULT_SUCCESS, 0},    // confirmed key: always
      {1, true, 0, false, RESULT_LOCKED, 0},    // candidate
      {2, true, 0, false, RESULT_LOCKED, 0},    // establishing
      {0, true, 0, false, RESULT_SUCCESS, 0},   // no key, no encrypted files
      {0, true, 0, true, RESULT_LOCKED, 0},     // no key, encrypted files
      {0, false, 0, false, RESULT_SUCCESS, 1},  // stale cache refreshed first
      {0, false, 1, false, RESULT_LOCKED, 1},   // failed scan
      {9, true, 0, false, RESULT_LOCKED, 0},    // unknown state
  };
  for (auto& c : cases) {
    for (int enter = 0; enter < 2; enter++) {
      g_state = c.state;
      // Set again in each pass because a successful refresh turns it true. Without this, the
      // second pass of the stale row would count 0 refreshes instead of 1.
      g_cache_valid = c.cache_valid;
      g_refresh_result = c.refresh;
      g_has_encrypted = c.encrypted;
      g_refresh_calls = 0;
      CoreResult r = enter ? wallet_gate_enter_shared(nullptr) : wallet_gate_check();
      EXPECT_EQ(r, c.want) << "state " << c.state << " enter " << enter;
      EXPECT_EQ(g_refresh_calls.load(), c.refreshes) << "state " << c.state;
      // The check takes no hold, and a refused entry takes none either, so only a successful entry
      // is left.
      if (enter && r == RESULT_SUCCESS) wallet_gate_leave();
    }
  }
}

TEST_F(WalletGate, WithoutSessionHooksEveryCheckedEntryFailsClosed) {
  wallet_gate_set_session_hooks(nullptr);
  EXPECT_EQ(wallet_gate_check(), RESULT_LOCKED);
  EXPECT_EQ(wallet_gate_enter_shared(nullptr), RESULT_LOCKED);
  EXPECT_EQ(wallet_gate_enter_exclusive(nullptr), RESULT_LOCKED);
  // With a token the refusal is CANCELLED, not LOCKED: the token rule decides, and nobody is there
  // to vouch for the token.
  EXPECT_EQ(wallet_gate_enter_shared(token_a()), RESULT_CANCELLED);
  WalletGateSessionHooks partial = kSession;
  // State 3 needs no refresh, yet the answer below is LOCKED, so a table with one missing hook
  // counts as no table.
  partial.refresh_encrypted_cache = nullptr;
  wallet_gate_set_session_hooks(&partial);
  EXPECT_EQ(wallet_gate_check(), RESULT_LOCKED);
  wallet_gate_set_session_hooks(&kSession);
  // The unchecked entry asks nobody.
  wallet_gate_set_session_hooks(nullptr);
  ASSERT_EQ(wallet_gate_enter_exclusive_unchecked(), RESULT_SUCCESS);
  wallet_gate_leave();
}

TEST_F(WalletGate, FrozenRefusesCheckedEntriesButNotTheUncheckedOne) {
  ASSERT_EQ(wallet_gate_set_frozen(true), RESULT_SUCCESS);
  EXPECT_EQ(wallet_gate_check(), RESULT_LOCKED);
  EXPECT_EQ(wallet_gate_enter_shared(nullptr), RESULT_LOCKED);
  EXPECT_EQ(wallet_gate_enter_exclusive(nullptr), RESULT_LOCKED);
  g_valid_token = token_a();
  EXPECT_EQ(wallet_gate_enter_shared(token_a()), RESULT_LOCKED);  // frozen beats a valid token

  // This hold stays open across the next two lines, which try a nested entry and a thaw from the
  // holding thread.
  ASSERT_EQ(wallet_gate_enter_exclusive_unchecked(), RESULT_SUCCESS);
  EXPECT_EQ(wallet_gate_enter_shared(nullptr), RESULT_LOCKED);  // nested: the check rule still sees frozen
  EXPECT_EQ(wallet_gate_set_frozen(false), RESULT_BUSY);        // would wait on itself
  wallet_gate_leave();
  ASSERT_EQ(wallet_gate_set_frozen(false), RESULT_SUCCESS);
  EXPECT_EQ(wallet_gate_enter_shared(nullptr), RESULT_SUCCESS);
  wallet_gate_leave();
}

TEST_F(WalletGate, TokenRuleAppliesToTheHeldTokenAtEveryDepth) {
  g_valid_token = token_a();
  g_state = 1;  // the check rule would refuse; the token rule decides
  ASSERT_EQ(wallet_gate_enter_exclusive(token_a()), RESULT_SUCCESS);
  // No token is passed, but the one held since the outer entry is asked again. State 1 would
  // otherwise give LOCKED.
  EXPECT_EQ(wallet_gate_enter_shared(nullptr), RESULT_SUCCESS);
  wallet_gate_leave();
  g_valid_token = token_b();                                       // the session moved on
  EXPECT_EQ(wallet_gate_enter_shared(nullptr), RESULT_CANCELLED);  // not counted
  wallet_gate_leave();                                             // the outermost leave
  // Nothing is held now, so token_a is judged as passed in and fails, because the session accepts
  // token_b.
  EXPECT_EQ(wallet_gate_enter_shared(token_a()), RESULT_CANCELLED);
  g_state = 3;
  // After the outermost leave the held token is gone: the check rule again.
  EXPECT_EQ(wallet_gate_enter_shared(nullptr), RESULT_SUCCESS);
  wallet_gate_leave();
}

// Three entries are tried on this thread and two succeed, the outer one and the bypassed one,
// hence two leaves at the end.
TEST_F(WalletGate, BypassSkipsNestedChecksOnlyOnItsThread) {
  ASSERT_EQ(wallet_gate_enter_shared(nullptr), RESULT_SUCCESS);
  g_state = 1;
  EXPECT_EQ(wallet_gate_enter_shared(nullptr), RESULT_LOCKED);
  wallet_gate_set_bypass(true);
  EXPECT_EQ(wallet_gate_enter_shared(nullptr), RESULT_SUCCESS);
  EXPECT_EQ(on_thread([] { return wallet_gate_enter_shared(nullptr); }).get(), RESULT_LOCKED);
  wallet_gate_leave();
  wallet_gate_set_bypass(false);
  wallet_gate_leave();
}

TEST_F(WalletGate, SharedHolderAskingExclusiveStaysSharedForOthers) {
  ASSERT_EQ(wallet_gate_enter_shared(nullptr), RESULT_SUCCESS);
  // The nested request succeeds without upgrading the hold. Waiting for shared holders to go would
  // mean waiting for itself.
  ASSERT_EQ(wallet_gate_enter_exclusive(nullptr), RESULT_SUCCESS);  // answers at once
  auto other = on_thread([] {
    CoreResult r = wallet_gate_enter_shared(nullptr);
    if (r == RESULT_SUCCESS) wallet_gate_leave();
    return r;
  });
  ASSERT_EQ(other.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(other.get(), RESULT_SUCCESS);
  wallet_gate_leave();
  wallet_gate_leave();
}

TEST_F(WalletGate, SharedWritersRunTogether) {
  constexpr int kWriters = 4;
  std::atomic<int> inside{0};
  std::atomic<int> saw_all{0};
  // Declared after the counters so that it is destroyed before them: futures from std::async wait
  // for their threads, which use the counters by reference.
  std::vector<std::future<CoreResult>> writers;
  for (int i = 0; i < kWriters; i++) {
    writers.push_back(on_thread([&] {
      CoreResult r = wallet_gate_enter_shared(nullptr);
      if (r != RESULT_SUCCESS) return r;
      inside++;
      auto deadline = std::chrono::steady_clock::now() + kLong;
      while (inside.load() < kWriters && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      // The count never goes down, so a slow thread still reads 4 after others have left. A gate
      // admitting one writer at a time would keep the first one spinning until the deadline, and
      // saw_all would fall short.
      if (inside.load() == kWriters) saw_all++;
      wallet_gate_leave();
      return r;
    }));
  }
  for (auto& w : writers) EXPECT_EQ(w.get(), RESULT_SUCCESS);
  EXPECT_EQ(saw_all.load(), kWriters);  // every writer was inside while all others were
}

TEST_F(WalletGate, ExclusiveHolderWaitsForSharedHoldersAndKeepsThemOut) {
  ASSERT_EQ(wallet_gate_enter_shared(nullptr), RESULT_SUCCESS);
  std::atomic<bool> exclusive_in{false};
  std::promise<void> release_exclusive;
  auto exclusive = on_thread([&] {
    CoreResult r = wallet_gate_enter_exclusive(nullptr);
    // Set whatever the result was; the result itself is checked through the future later.
    exclusive_in = true;
    release_exclusive.get_future().wait();
    if (r == RESULT_SUCCESS) wallet_gate_leave();
    return r;
  });
  EXPECT_EQ(exclusive.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(exclusive_in.load());
  wallet_gate_leave();

  // The future cannot signal the entry, because its thread stays blocked on the promise while
  // inside. The flag is polled instead.
  auto deadline = std::chrono::steady_clock::now() + kLong;
  while (!exclusive_in.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(exclusive_in.load());
  auto shared = on_thread([] {
    CoreResult r = wallet_gate_enter_shared(nullptr);
    if (r == RESULT_SUCCESS) wallet_gate_leave();
    return r;
  });
  EXPECT_EQ(shared.wait_for(200ms), std::future_status::timeout);  // kept out by the exclusive holder
  release_exclusive.set_value();
  EXPECT_EQ(exclusive.get(), RESULT_SUCCESS);
  ASSERT_EQ(shared.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(shared.get(), RESULT_SUCCESS);
}

TEST_F(WalletGate, FreezingWaitsForTheGateToEmpty) {
  ASSERT_EQ(wallet_gate_enter_shared(nullptr), RESULT_SUCCESS);
  // The holder's own thread gets BUSY at once, since it would wait for its own hold; another
  // thread waits instead.
  EXPECT_EQ(wallet_gate_set_frozen(true), RESULT_BUSY);
  auto freezer = on_thread([] { return wallet_gate_set_frozen(true); });
  EXPECT_EQ(freezer.wait_for(200ms), std::future_status::timeout);
  wallet_gate_leave();
  ASSERT_EQ(freezer.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(freezer.get(), RESULT_SUCCESS);
  EXPECT_EQ(wallet_gate_enter_shared(nullptr), RESULT_LOCKED);
}

TEST_F(WalletGate, RefusalsAndStrayLeavesLeaveNoTrace) {
  wallet_gate_leave();  // never entered: nothing happens
  g_state = 1;
  EXPECT_EQ(wallet_gate_enter_exclusive(nullptr), RESULT_LOCKED);
  wallet_gate_leave();  // the refused entry left nothing to leave
  g_state = 3;

  // A stray leave on another thread must not release this thread's hold.
  ASSERT_EQ(wallet_gate_enter_shared(nullptr), RESULT_SUCCESS);
  on_thread([] {
    wallet_gate_leave();
    return RESULT_SUCCESS;
  }).get();
  // An exclusive entry serves as the probe: it would get in at once if the stray leave had dropped
  // this thread's hold.
  auto exclusive = on_thread([] {
    CoreResult r = wallet_gate_enter_exclusive(nullptr);
    if (r == RESULT_SUCCESS) wallet_gate_leave();
    return r;
  });
  EXPECT_EQ(exclusive.wait_for(200ms), std::future_status::timeout);
  wallet_gate_leave();
  ASSERT_EQ(exclusive.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(exclusive.get(), RESULT_SUCCESS);
}
