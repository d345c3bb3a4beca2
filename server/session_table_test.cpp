// The session table on its own: capacity, busy slots surviving expiry,
// retired ids, and wiping of freed slots.
#include "server/session_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hosting/vault.h"

namespace {

class SessionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_init(&vault_);
    vault_.identity[0] = 3;
    ASSERT_EQ(session_table_init(&table_, 2, 100), 0);
  }
  void TearDown() override {
    session_table_free(&table_);
    vault_release(&vault_);
  }
  ServerSession* create(uint64_t now, uint32_t lifetime = 0) {
    ServerSession* s = nullptr;
    EXPECT_EQ(session_create(&table_, &vault_, 2, nullptr, lifetime, nullptr, now, &s), 0);
    return s;
  }
  VaultKeySet vault_;
  SessionTable table_;
};

TEST_F(SessionTableTest, CapacityAndSlotsBoundCreation) {
  RecursiveMutexLock table_held(*table_.lock);  // as the request handlers hold it
  const uint64_t now = 1000;
  ServerSession* a = create(now);
  ServerSession* b = create(now);
  ASSERT_TRUE(a && b);
  EXPECT_NE(memcmp(a->session_id, b->session_id, SESSION_ID_LEN), 0);
  EXPECT_NE(memcmp(a->session_key, b->session_key, SESSION_KEY_LEN), 0);
  EXPECT_EQ(a->state, SESSION_STATE_TENTATIVE);
  EXPECT_EQ(a->expires_at, now + 100);
  ServerSession* c = nullptr;
  EXPECT_EQ(session_create(&table_, &vault_, 2, nullptr, 0, nullptr, now, &c), -1);
  EXPECT_EQ(table_.active, 2u);
}

TEST_F(SessionTableTest, ABusySessionOutlivesItsExpiryUntilReleased) {
  RecursiveMutexLock table_held(*table_.lock);  // as the request handlers hold it
  ServerSession* s = create(1000, 10);
  uint8_t id[SESSION_ID_LEN];
  memcpy(id, s->session_id, sizeof id);
  ServerSession* held = session_acquire(&table_, id);
  ASSERT_EQ(held, s);
  EXPECT_EQ(session_table_expire(&table_, 2000), 0u);
  EXPECT_EQ(table_.active, 1u);
  session_release(&table_, held);
  EXPECT_EQ(session_table_expire(&table_, 2000), 1u);
  EXPECT_EQ(table_.active, 0u);
  EXPECT_EQ(session_acquire(&table_, id), nullptr);
  // Freed slots hold no key; the expired id is retired for the table lifetime.
  for (uint64_t i = 0; i < table_.slot_count; i++) {
    for (uint8_t b : table_.slots[i].session_key) EXPECT_EQ(b, 0);
  }
  ASSERT_EQ(table_.retired_count, 1u);
  EXPECT_EQ(table_.retired[0].blocked_until, 2100u);
  EXPECT_EQ(session_table_expire(&table_, 2100), 0u);
  EXPECT_EQ(table_.retired_count, 0u);
}

TEST_F(SessionTableTest, ActivationAndClosing) {
  RecursiveMutexLock table_held(*table_.lock);  // as the request handlers hold it
  ServerSession* s = create(1000);
  EXPECT_EQ(session_activate(s, 3, 90001, 1), 0);
  EXPECT_EQ(s->paid, 1);
  EXPECT_EQ(s->payer_serial, 90001u);
  EXPECT_EQ(session_activate(s, 3, 90001, 1), -1);  // not tentative any more
  uint8_t digest[32] = {1};
  uint8_t nonce[12] = {2};
  const uint8_t reply[4] = {9, 9, 9, 9};
  ASSERT_EQ(session_cache_reply(&table_, s, reply, sizeof reply, SESSION_KEPT_BYTES, 5, nonce, digest), 0);
  EXPECT_EQ(session_table_kept_bytes(&table_), sizeof reply);
  EXPECT_EQ(session_close(&table_, s, 1500), 0);
  EXPECT_EQ(session_table_kept_bytes(&table_), 0u);
  EXPECT_EQ(s->state, SESSION_STATE_CLOSED);
  EXPECT_EQ(s->cached, 0);
  EXPECT_EQ(s->cached_reply, nullptr);
  EXPECT_EQ(table_.active, 1u);  // a closed session keeps its slot until it expires
  ASSERT_EQ(table_.retired_count, 1u);
  EXPECT_EQ(table_.retired[0].blocked_until, 1600u);
}

// Over the kept limit, the oldest kept reply above SESSION_KEPT_SMALL of
// another session loses its bytes (its identity stays, marked dropped);
// small ones and the newest are kept, and the count follows every change.
TEST(SessionTableKept, TheOldestLargeReplyOfAnotherSessionLosesItsBytesFirst) {
  VaultKeySet vault;
  vault_init(&vault);
  vault.identity[0] = 3;
  SessionTable table;
  ASSERT_EQ(session_table_init(&table, 4, 100), 0);
  table.kept_limit = 4000;
  ServerSession* s[4] = {};
  {
    RecursiveMutexLock table_held(*table.lock);
    for (ServerSession*& one : s) ASSERT_EQ(session_create(&table, &vault, 2, nullptr, 0, nullptr, 1000, &one), 0);
  }
  const uint8_t nonce[12] = {2}, digest[32] = {1};
  const std::vector<uint8_t> large(2000, 7), small(SESSION_KEPT_SMALL, 8);
  auto keep = [&](ServerSession* one, const std::vector<uint8_t>& reply) {
    RecursiveMutexLock held(*one->lock);
    return session_cache_reply(&table, one, reply.data(), reply.size(), SESSION_KEPT_BYTES, 1, nonce, digest);
  };
  ASSERT_EQ(keep(s[0], large), 0);
  ASSERT_EQ(keep(s[1], small), 0);
  EXPECT_EQ(session_table_kept_bytes(&table), large.size() + small.size());
  ASSERT_EQ(keep(s[2], large), 0);  // over the limit: the first loses its bytes
  EXPECT_EQ(s[0]->cached, 1);
  EXPECT_EQ(s[0]->cached_dropped, 1);
  EXPECT_EQ(s[0]->cached_reply, nullptr);
  EXPECT_NE(s[1]->cached_reply, nullptr);
  EXPECT_EQ(session_table_kept_bytes(&table), large.size() + small.size());
  ASSERT_EQ(keep(s[3], small), 0);  // over it again
  EXPECT_EQ(s[2]->cached_dropped, 1) << "the oldest large one left";
  EXPECT_EQ(session_table_kept_bytes(&table), 2 * small.size());
  EXPECT_EQ(table.kept_dropped, 2u);
  {
    RecursiveMutexLock table_held(*table.lock);
    EXPECT_EQ(session_close(&table, s[1], 1100), 0);
  }
  EXPECT_EQ(session_table_kept_bytes(&table), small.size());
  session_table_free(&table);
  vault_release(&vault);
}

}  // namespace
