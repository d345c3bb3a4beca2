// Funding journal rows: validity of intents and paths, a coin promised to one
// unfinished intent refused to another (no partial rows), the path steps up
// to dispatch, idempotent completion with its single pool row, completion
// refused once the pool row left the intent's status, damaged rows failing the
// whole list, the pending order, parent-job flags and the growable buffer.
#include "mail/funding_intents.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "mail/mail_test_support.h"

namespace {

// Builds an intent whose units agree with its coins, so a test can break one rule at a time. Each
// pair is denomination first, then serial number, and a coin adds 10^(dn + 8) units: dn 0 gives
// 100,000,000, dn -1 gives 10,000,000. The code has to fit its array with the terminator.
FundingIntent make_intent(const char* code, std::initializer_list<FundingCoin> coins, int pool_type = 1) {
  FundingIntent in;
  memset(&in, 0, sizeof in);
  strcpy(in.code, code);
  in.pool_type = pool_type;
  in.pool_status = 0;
  for (const FundingCoin& c : coins) {
    in.coins[in.coin_count++] = c;
    uint64_t v = 1;
    for (int e = 0; e < c.dn + 8; e++) v *= 10;
    in.units += v;
  }
  return in;
}

// Makes one planned move per coin, in the intent's order: coin 30 of dn 0 in LK-1 goes from
// Bank/0.Coin.30.bin to Locker/LK-1_30_0.bin. No file is created and the hash is made up, so these
// rows suit journal calls that work on the database, not ones that read coin files.
std::vector<FundingPath> paths_for(const FundingIntent& in) {
  std::vector<FundingPath> out(in.coin_count);
  for (int i = 0; i < in.coin_count; i++) {
    FundingPath& p = out[i];
    memset(&p, 0, sizeof p);
    p.sn = in.coins[i].sn;
    p.dn = in.coins[i].dn;
    snprintf(p.source, sizeof p.source, "Bank/%d.Coin.%u.bin", p.dn, p.sn);
    snprintf(p.quarantine, sizeof p.quarantine, "Locker/%s_%u_%d.bin", in.code, p.sn, p.dn);
    p.sha256[0] = 1;
    p.size = 440;
  }
  return out;
}

class FundingIntents : public mailtest::MailDbTest {
 protected:
  void SetUp() override {
    MailDbTest::SetUp();
    wallet_ = dir_ + "/Wallets/Default";
    std::filesystem::create_directories(wallet_);
  }
  std::string wallet_;
};

TEST(FundingRules, IntentAndPathValidity) {
  // The units are 100,000,000 + 1,000,000,000. The cast gives the temporary an address, and it
  // lives until the whole expression ends, so the call may read it.
  EXPECT_TRUE(funding_intent_valid(&static_cast<const FundingIntent&>(make_intent("AB-1", {{0, 5}, {1, 6}}))));
  const FundingIntent bad_dn = make_intent("AB-1", {{7, 5}});
  EXPECT_FALSE(funding_intent_valid(&bad_dn));
  // The units are the correct sum of both entries, 200,000,000; the repeated coin alone makes it
  // invalid.
  FundingIntent twice = make_intent("AB-1", {{0, 5}, {0, 5}});
  EXPECT_FALSE(funding_intent_valid(&twice));
  FundingIntent wrong_units = make_intent("AB-1", {{0, 5}});
  wrong_units.units += 1;
  EXPECT_FALSE(funding_intent_valid(&wrong_units));
  FundingIntent long_code = make_intent("AB-1", {{0, 5}});
  // Fills the code to its last byte with no terminator, so the check has to bound its search by
  // the array size.
  memset(long_code.code, 'A', sizeof long_code.code);
  EXPECT_FALSE(funding_intent_valid(&long_code));

  // Kind 0 is a source path under Bank or Fracked, kind 1 a quarantine path under Locker; one
  // Locker path is tried as both. In the control character row the hex escape ends at the dot,
  // which is no hex digit, so the name is one odd byte plus the extension.
  struct Case {
    const char* path;
    int kind;
    bool ok;
  } cases[] = {
      {"Bank/1.Coin.5.bin", 0, true},  {"Fracked/x.bin", 0, true},  {"Locker/AB_5_0.bin", 1, true},
      {"Locker/AB_5_0.bin", 0, false}, {"Bank/../x.bin", 0, false}, {"Bank/a/b.bin", 0, false},
      {"Bank/.bin", 0, false},         {"Bank/x.txt", 0, false},    {"Bank/a:b.bin", 0, false},
      {"Bank/a\x01.bin", 0, false},    {"bank/x.bin", 0, false},    {"Locker/x|y.bin", 1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(funding_rel_path_valid(c.path, c.kind), c.ok) << c.path;
}

TEST_F(FundingIntents, CoinPromisedTwiceIsRefusedWholly) {
  const FundingIntent a = make_intent("CODE-A", {{0, 10}, {1, 11}});
  ASSERT_EQ(funding_prepare_unowned(wallet_.c_str(), &a), RESULT_SUCCESS);
  // The free coin 12 comes first and the promised coin 11 second, so the clash appears only after
  // a coin that could have been taken. Neither the intent nor coin 12 may leave a row.
  const FundingIntent b = make_intent("CODE-B", {{2, 12}, {1, 11}});
  EXPECT_EQ(funding_prepare_unowned(wallet_.c_str(), &b), RESULT_ERROR);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_funding_intents WHERE locker_key='CODE-B'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_funding_coins WHERE locker_key='CODE-B'"), 0);
  const FundingIntent seven = make_intent("CODE-C", {{7, 1}});
  EXPECT_EQ(funding_prepare_unowned(wallet_.c_str(), &seven), RESULT_INVALID_PARAM);
  // Owner rules: a parent needs a non-zero GUID and slot 0 for the inbox fee.
  const uint8_t guid[16] = {9};
  // make_intent gives pool type 1 by default, so slot 3 is refused and slot 0 accepted for the
  // same intent. The refused call leaves nothing that blocks the second.
  const FundingIntent c = make_intent("CODE-D", {{0, 20}});
  EXPECT_EQ(funding_prepare(wallet_.c_str(), &c, guid, 3), RESULT_INVALID_PARAM);
  EXPECT_EQ(funding_prepare(wallet_.c_str(), &c, guid, 0), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT slot FROM ombrix_funding_owners WHERE locker_key='CODE-D'"), 0);

  std::vector<FundingIntent> open;
  // A null code lists the whole wallet: CODE-A and CODE-D, while the refused CODE-B and CODE-C are
  // absent.
  ASSERT_EQ(funding_intents_list(wallet_.c_str(), nullptr, &open), RESULT_SUCCESS);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_STREQ(open[0].code, "CODE-A");
  EXPECT_EQ(open[0].coins[1].sn, 11u);
  // Stored relative to the data root.
  EXPECT_EQ(text_on(db(), "SELECT wallet_path FROM ombrix_funding_intents WHERE locker_key='CODE-A'"),
            "Wallets/Default");
}

TEST_F(FundingIntents, PathStepsDispatchAndIdempotentCompletion) {
  // The units are 100,000,000 + 10,000,000 + 10,000,000,000 = 10,110,000,000, which the pool row
  // must show after completion.
  const FundingIntent in = make_intent("LK-1", {{0, 30}, {-1, 31}, {2, 32}});
  std::vector<FundingPath> paths = paths_for(in);
  // Two coins sharing a quarantine path are refused.
  std::vector<FundingPath> dup = paths;
  strcpy(dup[1].quarantine, dup[0].quarantine);
  EXPECT_EQ(funding_paths_prepare(wallet_.c_str(), &in, dup.data(), nullptr, -1), RESULT_INVALID_PARAM);
  // A null parent with slot -1 stands for an intent without an owner. The call records the intent
  // and its moves together, so no separate prepare comes first.
  ASSERT_EQ(funding_paths_prepare(wallet_.c_str(), &in, paths.data(), nullptr, -1), RESULT_SUCCESS);

  std::vector<FundingPending> pending;
  ASSERT_EQ(funding_intents_list_pending(8, &pending), RESULT_SUCCESS);
  ASSERT_EQ(pending.size(), 1u);
  // The row stores the path relative to the data root, yet the pending entry carries the full
  // path, ready to be passed back.
  EXPECT_EQ(pending[0].wallet, wallet_);

  std::vector<FundingPath> listed;
  ASSERT_EQ(funding_paths_list(wallet_.c_str(), "LK-1", &listed), RESULT_SUCCESS);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].sn, 30u);
  // Not all moved: no dispatch, no completion.
  EXPECT_EQ(funding_path_mark_moved(wallet_.c_str(), "LK-1", &listed[0]), RESULT_SUCCESS);
  EXPECT_EQ(funding_paths_mark_dispatched(wallet_.c_str(), "LK-1"), RESULT_ERROR);
  EXPECT_EQ(funding_complete(wallet_.c_str(), &in), RESULT_ERROR);
  EXPECT_EQ(funding_path_mark_moved(wallet_.c_str(), "LK-1", &listed[1]), RESULT_SUCCESS);
  EXPECT_EQ(funding_path_mark_moved(wallet_.c_str(), "LK-1", &listed[2]), RESULT_SUCCESS);
  ASSERT_EQ(funding_paths_mark_dispatched(wallet_.c_str(), "LK-1"), RESULT_SUCCESS);
  EXPECT_EQ(funding_paths_mark_dispatched(wallet_.c_str(), "LK-1"), RESULT_ERROR);  // once only

  EXPECT_EQ(funding_complete(wallet_.c_str(), &in), RESULT_SUCCESS);
  EXPECT_EQ(funding_complete(wallet_.c_str(), &in), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_locker_pool WHERE locker_key='LK-1'"), 1);
  EXPECT_EQ(scalar("SELECT funded_units FROM ombrix_locker_pool WHERE locker_key='LK-1'"), (int64_t)in.units);
  FundingIntent got;
  ASSERT_EQ(funding_intent_get(wallet_.c_str(), "LK-1", &got), RESULT_SUCCESS);
  EXPECT_EQ(got.done, 1);
  EXPECT_EQ(funding_path_job_touch(wallet_.c_str(), "LK-1"), RESULT_BUSY);  // done: no more steps
  ASSERT_EQ(funding_intents_list_pending(8, &pending), RESULT_SUCCESS);
  EXPECT_TRUE(pending.empty());
  // The coins are free again for a new intent once this one is done.
  const FundingIntent again = make_intent("LK-2", {{0, 30}});
  EXPECT_EQ(funding_prepare_unowned(wallet_.c_str(), &again), RESULT_SUCCESS);
}

TEST_F(FundingIntents, CompletionNeedsThePoolRowInTheIntentsStatus) {
  const FundingIntent in = make_intent("LK-3", {{0, 40}});
  ASSERT_EQ(funding_prepare_unowned(wallet_.c_str(), &in), RESULT_SUCCESS);
  // Sets the dispatch mark by hand, since this intent has no path job, and so leaves the pool row
  // as the one obstacle.
  exec("UPDATE ombrix_funding_intents SET dispatched=1 WHERE locker_key='LK-3'");
  // Type and units agree with the intent, 100,000,000 for one coin of dn 0. Only status 1 differs
  // from the pool_status 0 set by make_intent.
  exec(
      "INSERT INTO ombrix_locker_pool(locker_key,pool_type,funded_amount,funded_units,status) "
      "VALUES('LK-3',1,0," +
      std::to_string(in.units) + ",1)");
  EXPECT_EQ(funding_complete(wallet_.c_str(), &in), RESULT_ERROR);
  FundingIntent got;
  ASSERT_EQ(funding_intent_get(wallet_.c_str(), "LK-3", &got), RESULT_SUCCESS);
  EXPECT_EQ(got.done, 0);
}

TEST_F(FundingIntents, DamagedRowFailsTheWholeListAndPendingOrder) {
  const FundingIntent a = make_intent("P-A", {{0, 50}}), b = make_intent("P-B", {{0, 51}});
  ASSERT_EQ(funding_paths_prepare(wallet_.c_str(), &a, paths_for(a).data(), nullptr, -1), RESULT_SUCCESS);
  ASSERT_EQ(funding_paths_prepare(wallet_.c_str(), &b, paths_for(b).data(), nullptr, -1), RESULT_SUCCESS);
  ASSERT_EQ(funding_path_job_touch(wallet_.c_str(), "P-A"), RESULT_SUCCESS);  // A goes behind B
  std::vector<FundingPending> pending;
  ASSERT_EQ(funding_intents_list_pending(8, &pending), RESULT_SUCCESS);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_STREQ(pending[0].code, "P-B");
  EXPECT_STREQ(pending[1].code, "P-A");

  // Done without dispatched is a state the journal steps do not produce, since completion needs
  // the dispatch first.
  exec("UPDATE ombrix_funding_intents SET done=1, dispatched=0 WHERE locker_key='P-B'");
  std::vector<FundingIntent> list;
  EXPECT_EQ(funding_intents_list(wallet_.c_str(), "P-B", &list), RESULT_ERROR);
  EXPECT_TRUE(list.empty());
  // Now the flags agree but the row claims two coins while one is stored. P-A is intact, yet the
  // list of the whole wallet stays empty, so a caller cannot act on part of the journal.
  exec("UPDATE ombrix_funding_intents SET done=0, dispatched=0, coin_count=2 WHERE locker_key='P-B'");
  EXPECT_EQ(funding_intents_list(wallet_.c_str(), nullptr, &list), RESULT_ERROR);
  EXPECT_TRUE(list.empty());
}

TEST_F(FundingIntents, ParentJobFlags) {
  const uint8_t guid[16] = {1, 2, 3};
  const uint8_t zero[16] = {};
  exec("INSERT INTO ombrix_parent_jobs(guid,task_id,last_attempt) VALUES(x'01020300000000000000000000000000','T1',5)");
  exec("INSERT INTO ombrix_parent_jobs(guid,task_id,last_attempt) VALUES(x'AA','T2',9)");
  EXPECT_EQ(parent_job_set_flag(zero, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(parent_job_set_flag(guid, 0), RESULT_SUCCESS);
  // T1 moves to 10, one past the highest value among the jobs, the 9 of T2. Counting on from its
  // own 5 would give 6.
  EXPECT_EQ(scalar("SELECT last_attempt FROM ombrix_parent_jobs WHERE task_id='T1'"), 10);
  // Handed off only when the task owner row names the same task.
  EXPECT_EQ(parent_job_set_flag(guid, 1), RESULT_ERROR);
  exec("INSERT INTO ombrix_send_task_owners(guid,task_id) VALUES(x'01020300000000000000000000000000','T1')");
  EXPECT_EQ(parent_job_set_flag(guid, 1), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT handed_off FROM ombrix_parent_jobs WHERE task_id='T1'"), 1);
}

// Reserving pool lockers for send slots: exact amounts for uploads, at least
// the amount for the inbox fee, the same locker when asked again, a slot
// being funded by the journal, and a reservation asked for another amount.
TEST_F(FundingIntents, ReserveSlotsFromThePool) {
  const uint8_t parent[16] = {9, 9};
  const uint8_t zero[16] = {};
  // UP-BIG is the first row but holds 200,000,000 units, so a search that accepted more than the
  // amount would pick it for an upload. UP-1 and UP-2 hold exactly 100,000,000; IF-1 is the one
  // locker of type 1.
  exec(
      "INSERT INTO ombrix_locker_pool(locker_key,pool_type,funded_amount,funded_units,status) VALUES"
      "('UP-BIG',0,2,200000000,0),('UP-1',0,1,100000000,0),('UP-2',0,1,100000000,0),('IF-1',1,600,60000000000,0)");
  FundingReservation r;
  EXPECT_EQ(funding_reserve(wallet_.c_str(), zero, 0, 0, 100000000, &r), RESULT_INVALID_PARAM);
  EXPECT_EQ(funding_reserve(wallet_.c_str(), parent, 0, 25, 100000000, &r), RESULT_INVALID_PARAM);
  EXPECT_EQ(funding_reserve(wallet_.c_str(), parent, 1, 1, 100000000, &r), RESULT_INVALID_PARAM);
  EXPECT_EQ(funding_reserve(wallet_.c_str(), parent, 0, 0, 0, &r), RESULT_INVALID_PARAM);

  ASSERT_EQ(funding_reserve(wallet_.c_str(), parent, 0, 0, 100000000, &r), RESULT_SUCCESS);
  EXPECT_STREQ(r.code, "UP-1");  // the oldest of exactly the amount
  EXPECT_EQ(r.funded_units, 100000000u);
  EXPECT_EQ(r.pool_status, 1);
  FundingReservation again;
  ASSERT_EQ(funding_reserve(wallet_.c_str(), parent, 0, 0, 100000000, &again), RESULT_SUCCESS);
  EXPECT_STREQ(again.code, "UP-1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_funding_reservations"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_locker_pool WHERE status=1"), 1);
  // Slot 0 already holds UP-1 with 100,000,000 units. UP-BIG would fit the new amount, but a slot
  // keeps the amount it was first reserved for.
  EXPECT_EQ(funding_reserve(wallet_.c_str(), parent, 0, 0, 200000000, &again), RESULT_INVALID_PARAM);
  const std::string other = dir_ + "/Wallets/Other";
  std::filesystem::create_directories(other);
  EXPECT_EQ(funding_reserve(other.c_str(), parent, 0, 0, 100000000, &again), RESULT_INVALID_PARAM);

  ASSERT_EQ(funding_reserve(wallet_.c_str(), parent, 0, 1, 100000000, &r), RESULT_SUCCESS);
  EXPECT_STREQ(r.code, "UP-2");
  // UP-1 and UP-2 are taken and UP-BIG is not an exact match, so nothing is left for slot 2.
  EXPECT_EQ(funding_reserve(wallet_.c_str(), parent, 0, 2, 100000000, &r), RESULT_NOT_FOUND);
  ASSERT_EQ(funding_reserve(wallet_.c_str(), parent, 1, 0, 50000000000ull, &r), RESULT_SUCCESS);
  EXPECT_STREQ(r.code, "IF-1");  // at least the amount
  EXPECT_EQ(r.funded_units, 60000000000u);
  EXPECT_EQ(
      scalar(
          "SELECT COUNT(*) FROM ombrix_locker_pool WHERE status=1 AND file_guid=x'09090000000000000000000000000000'"),
      3);

  // A slot whose locker the journal is funding has an owner but no reservation.
  const FundingIntent in = make_intent("J-1", {{0, 70}}, 0);
  ASSERT_EQ(funding_prepare(wallet_.c_str(), &in, parent, 3), RESULT_SUCCESS);
  // RESULT_BUSY rather than RESULT_NOT_FOUND tells the caller that the slot is being funded
  // already and needs no second locker.
  EXPECT_EQ(funding_reserve(wallet_.c_str(), parent, 0, 3, 100000000, &r), RESULT_BUSY);
  // A damaged reservation (pool row no longer matching) is reported.
  exec("UPDATE ombrix_locker_pool SET funded_units=5 WHERE locker_key='UP-2'");
  // Slot 1 was reserved with UP-2 at 100,000,000 units and the row now says 5, so the repeated
  // request fails instead of returning that locker.
  EXPECT_EQ(funding_reserve(wallet_.c_str(), parent, 0, 1, 100000000, &r), RESULT_ERROR);
}

// Owners, the dispatch step of an owned intent, and the unowned transition.
TEST_F(FundingIntents, OwnersDispatchAndTransition) {
  const uint8_t parent[16] = {4};
  FundingIntent got;
  EXPECT_EQ(funding_owners_find(wallet_.c_str(), parent, 0, 2, &got), RESULT_NOT_FOUND);
  const FundingIntent owned = make_intent("OW-1", {{0, 80}}, 0);
  ASSERT_EQ(funding_prepare(wallet_.c_str(), &owned, parent, 2), RESULT_SUCCESS);
  ASSERT_EQ(funding_owners_find(wallet_.c_str(), parent, 0, 2, &got), RESULT_SUCCESS);
  EXPECT_STREQ(got.code, "OW-1");
  EXPECT_EQ(got.coins[0].sn, 80u);
  EXPECT_EQ(funding_owners_find(wallet_.c_str(), parent, 1, 0, &got), RESULT_NOT_FOUND);

  EXPECT_EQ(funding_intent_mark_dispatched(wallet_.c_str(), parent, 0, 5), RESULT_NOT_FOUND);
  ASSERT_EQ(funding_intent_mark_dispatched(wallet_.c_str(), parent, 0, 2), RESULT_SUCCESS);
  // A repeat answers RESULT_BUSY here, while a repeat of funding_paths_mark_dispatched answers
  // RESULT_ERROR; callers must not treat the two alike.
  EXPECT_EQ(funding_intent_mark_dispatched(wallet_.c_str(), parent, 0, 2), RESULT_BUSY);
  // An owned intent with a path job is dispatched by its path steps only.
  const FundingIntent pathed = make_intent("OW-2", {{0, 81}}, 0);
  ASSERT_EQ(funding_paths_prepare(wallet_.c_str(), &pathed, paths_for(pathed).data(), parent, 3), RESULT_SUCCESS);
  // The move of OW-2 is not recorded yet, and a mark set here would pass over the rule that files
  // move first.
  EXPECT_EQ(funding_intent_mark_dispatched(wallet_.c_str(), parent, 0, 3), RESULT_ERROR);
  // An owner row whose intent is gone is reported.
  exec(
      "INSERT INTO ombrix_funding_owners(parent_guid,pool_type,slot,locker_key) "
      "VALUES(x'04000000000000000000000000000000',0,9,'GONE')");
  // This is RESULT_ERROR and not RESULT_NOT_FOUND, which a caller could take to mean that the slot
  // is free to be funded.
  EXPECT_EQ(funding_owners_find(wallet_.c_str(), parent, 0, 9, &got), RESULT_ERROR);

  // Unowned intents: dispatched only all together in the expected number.
  const FundingIntent u1 = make_intent("UN-1", {{0, 90}}), u2 = make_intent("UN-2", {{0, 91}});
  ASSERT_EQ(funding_prepare_unowned(wallet_.c_str(), &u1), RESULT_SUCCESS);
  ASSERT_EQ(funding_prepare_unowned(wallet_.c_str(), &u2), RESULT_SUCCESS);
  // Two unowned intents wait but three are expected, so the call changes neither of them.
  EXPECT_EQ(funding_transition_dispatch(wallet_.c_str(), 3), RESULT_ERROR);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_funding_intents WHERE dispatched=1"), 1);  // only OW-1
  ASSERT_EQ(funding_transition_dispatch(wallet_.c_str(), 2), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_funding_intents WHERE locker_key LIKE 'UN-%' AND dispatched=1"), 2);

  // Delete removes only undispatched unowned intents, coins first.
  const FundingIntent u3 = make_intent("UN-3", {{0, 92}});
  ASSERT_EQ(funding_prepare_unowned(wallet_.c_str(), &u3), RESULT_SUCCESS);
  ASSERT_EQ(funding_transition_delete(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_funding_intents WHERE locker_key='UN-3'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_funding_coins WHERE locker_key='UN-3'"), 0);
  // OW-1, OW-2, UN-1 and UN-2 remain. OW-2 is undispatched but has an owner, and the first two UN
  // intents are kept because they are dispatched.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_funding_intents"), 4);
  ASSERT_EQ(funding_prepare_unowned(wallet_.c_str(), &u3), RESULT_SUCCESS);  // its coin is free again
}

TEST(FundingBuf, GrowsAndStopsAfterFailure) {
  FundingBuf b;
  std::vector<uint8_t> chunk(700, 7);
  funding_buf_append(&b, chunk.data(), chunk.size());
  EXPECT_EQ(b.capacity, 1024u);
  funding_buf_append(&b, chunk.data(), chunk.size());
  EXPECT_EQ(b.capacity, 2048u);
  EXPECT_EQ(b.length, 1400u);
  // The chunk holds only 700 bytes, so the size has to be refused before anything is read from it.
  funding_buf_append(&b, chunk.data(), FUNDING_BUF_MAX);  // past the limit: the flag turns false
  EXPECT_FALSE(b.ok);
  // After a failure even one byte is ignored, so a caller can append many pieces and look at the
  // flag once at the end.
  funding_buf_append(&b, chunk.data(), 1);
  EXPECT_EQ(b.length, 1400u);
  funding_buf_free(&b);
}

}  // namespace
