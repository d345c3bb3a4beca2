// Conversion recovery and completion against the 25 simulated nodes: the
// test drives the switch itself (GetSNs, the journal, SwitchShardNoSum) and
// then leaves it where a stop would, and the recovery pass finishes it.
#include "coins/convert_recovery.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/coin_child_test_support.h"
#include "coins/coin_file_write.h"
#include "coins/coin_net_test_support.h"
#include "coins/convert_cmd.h"
#include "coins/convert_credit.h"
#include "coins/convert_journal.h"
#include "coins/grading.h"
#include "coins/leftover_sweep.h"
#include "coins/recovery_pending.h"
#include "coins/t10_session.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/fs_durable.h"
#include "core/units.h"
#include "testing/log_test_support.h"
#include "testing/process_test_support.h"
#include "testing/wait_test_support.h"
#include "testnet/convert_service.h"
#include "testnet/credit_service.h"
#include "testnet/legacy_coins.h"

namespace {

using namespace coin_test;
namespace fs = std::filesystem;

constexpr const char* kId = "switch-1";
constexpr char kPassword[] = "convert pass";

class ConvertRecovery : public ConvertNetFixture {
 protected:
  ConvertRecovery() : ConvertNetFixture("convert-task", kId) {}

  void TearDown() override {
    for (LegacyCoin& c : legacy_) crypto_wipe(&c, sizeof c);
    convert_new_coins_free(fresh_, fresh_count_);
    ConvertNetFixture::TearDown();
  }

  std::string staged(int generation = 1) const {
    return wallet_ + (generation == 1 ? "/Import/TKv1/Incomplete/" : "/Import/TKv2/Incomplete/") + kId;
  }
  std::string journal() const { return wallet_ + "/Recovery/" + kId + ".bin"; }

  // Three 1 TK TKv1 coins in the staged folder; their new coins from GetSNs
  // and the journal of the switch (embedding the sources when `embed`).
  void prepare_switch(bool embed = true, uint32_t first = 1000) {
    fs::create_directories(staged());
    legacy_.resize(3);
    ASSERT_EQ(testnet_issue_legacy_coins(service, TESTNET_LEGACY_TKV1, first, 3, (staged() + "/old.stack").c_str(),
                                         legacy_.data()),
              RESULT_SUCCESS);
    ASSERT_EQ(GetSNs(1, 3, 7, &context_, &fresh_, &fresh_count_), RESULT_SUCCESS);
    ASSERT_EQ(fresh_count_, 3);
    ASSERT_EQ(crypto_random_bytes(values_, sizeof values_), RESULT_SUCCESS);
    ASSERT_EQ(convert_journal_save(fresh_, fresh_count_, values_, wallet_.c_str(), kId,
                                   embed ? legacy_.data() : nullptr, embed ? 3 : 0, 1),
              RESULT_SUCCESS);
  }
  CoreResult do_switch() {
    int32_t quorum = 0;
    uint8_t authentic[3] = {};
    return switch_shard_no_sum_guarded(legacy_.data(), 3, fresh_, fresh_count_, 1, 7, &context_, values_, &quorum,
                                       authentic, nullptr, nullptr);
  }

  // 175 silent (nothing done) on nodes first..last, or answered again.
  void silence_switch(int first, int last, bool silent) {
    for (int n = first; n <= last; ++n) {
      TestnetConvertKnobs k;
      testnet_convert_knobs_init(&k);
      k.silence = silent ? TESTNET_CONVERT_SILENT_BEFORE : TESTNET_CONVERT_ANSWER;
      ASSERT_EQ(testnet_convert_set_knobs(convert_, n, CONVERT_CMD_SWITCH, &k), RESULT_SUCCESS);
    }
  }
  uint32_t switches(int node) { return testnet_convert_requests(convert_, node, CONVERT_CMD_SWITCH); }
  uint32_t all_switches() {
    uint32_t n = 0;
    for (int i = 0; i < 25; ++i) n += switches(i);
    return n;
  }
  void nodes_down(int first, int last, bool down) {
    for (int n = first; n <= last; ++n)
      set_knob(
          n, down ? [](TestnetNodeKnobs* k) { k->down = 1; } : [](TestnetNodeKnobs* k) { k->down = 0; });
  }
  // Detect and DetectHash requests the nodes served.
  void detect_counts(uint32_t* detect, uint32_t* hash) {
    *detect = *hash = 0;
    for (int n = 0; n < 25; ++n) {
      TestnetCoinServiceStats st{};
      testnet_coin_service_stats(service, n, &st);
      *detect += st.detect;
      *hash += st.detect_hash;
    }
  }

  // The journal's notes, each once, in Bank, held by all 25 nodes.
  void expect_notes_in_bank() {
    std::vector<CoinRecord> bank;
    for (const auto& e : fs::directory_iterator(folder(WALLET_FOLDER_BANK))) {
      CoinRecord c;
      ASSERT_EQ(coin_file_read(e.path().c_str(), &c), RESULT_SUCCESS);
      if (c.serial_number != key_.serial_number) bank.push_back(c);
    }
    ASSERT_EQ(bank.size(), (size_t)fresh_count_);
    for (int i = 0; i < fresh_count_; ++i) {
      auto it = std::find_if(bank.begin(), bank.end(), [&](const CoinRecord& c) {
        return c.serial_number == fresh_[i].serial_number && c.denomination == fresh_[i].denomination;
      });
      ASSERT_NE(it, bank.end()) << "note " << fresh_[i].serial_number << " not in Bank";
      for (int n = 0; n < 25; ++n) {
        uint8_t an[16];
        ASSERT_TRUE(testnet_node_coin_an(net, n, it->denomination, it->serial_number, an));
        EXPECT_EQ(memcmp(an, it->an[n], 16), 0) << "node " << n;
      }
    }
    EXPECT_EQ(grade_files(), 0);
  }
  // Coin files (".bin") in Grade.
  int grade_files() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder(WALLET_FOLDER_GRADE))) n += e.path().extension() == ".bin";
    return n;
  }
  void expect_finished() {
    expect_notes_in_bank();
    EXPECT_FALSE(exists(journal()));
    EXPECT_FALSE(exists(staged()));
    EXPECT_TRUE(exists(folder(WALLET_FOLDER_IMPORTED) + "/old.stack"));
  }
  void expect_kept(const Bytes& journal_bytes) {
    EXPECT_EQ(test_read_bytes(journal()), journal_bytes);
    EXPECT_TRUE(exists(staged() + "/old.stack"));
    EXPECT_EQ(grade_files(), 0);
  }

  void encrypt_wallet() { encrypt_with_key_coin(key_, kPassword); }
  CoreResult unlock(T10LoadResult* load) {
    char password[sizeof kPassword];
    memcpy(password, kPassword, sizeof kPassword);
    return t10_unlock_with_password(password, load);
  }

  std::vector<LegacyCoin> legacy_;
  CoinRecord* fresh_ = nullptr;
  int fresh_count_ = 0;
  uint8_t values_[25][16] = {};
};

// ---------------------------------------------------------------------------
// A switch killed before its notes were written, with its offline twin

class ConvertRecoveryKill : public ConvertRecovery, public ::testing::WithParamInterface<bool> {};

// The switch of the "legacy" coins into the "fresh" notes with the "values"
// (as ConvertRecovery::do_switch), then the notes written into Grade, the
// process killed (SIGKILL) as the first of them commits.
TEST_CHILD(ConvertSwitchKilledWritingItsNotes) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  std::vector<LegacyCoin> legacy;
  std::vector<CoinRecord> fresh;
  uint8_t values[25][16];
  if (!coin_child_unhex(a.get("legacy"), &legacy) || !coin_child_unhex(a.get("fresh"), &fresh) ||
      !coin_child_unhex(a.get("values"), values, sizeof values))
    return kCoinChildSetUpFailed;
  const std::string wallet = a.get("wallet");
  const ConvertContext context{wallet.c_str(), "convert-task", 0, kId};
  int32_t quorum = 0;
  uint8_t authentic[3] = {};
  const CoreResult rc = switch_shard_no_sum_guarded(legacy.data(), (int)legacy.size(), fresh.data(), (int)fresh.size(),
                                                    1, 7, &context, values, &quorum, authentic, nullptr, nullptr);
  if (rc != RESULT_SUCCESS) {
    printf("the switch failed: result %d\n", (int)rc);
    return 3;
  }
  coin_file_test_set_before_commit([](const char*) { raise(SIGKILL); });
  const GradeTarget target = {wallet.c_str(), kId};
  grade_write_new_coins_gated(fresh.data(), (int)fresh.size(), &target);
  printf("the notes were written without a kill\n");
  return 0;
}

TEST_P(ConvertRecoveryKill, ASwitchKilledBeforeItsNotesIsFinishedByTheRecoveryPass) {
  const bool offline_first = GetParam();
  prepare_switch();
  std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
  args.push_back(coin_child_arg("convert", "1"));
  args.push_back(coin_child_arg("legacy", coin_child_hex(legacy_)));
  args.push_back(coin_child_arg("fresh", coin_child_hex(fresh_, sizeof(CoinRecord) * fresh_count_)));
  args.push_back(coin_child_arg("values", coin_child_hex(values_, sizeof values_)));
  ASSERT_TRUE(coin_child_ran("ConvertSwitchKilledWritingItsNotes", args, 128 + SIGKILL,
                             "a switch killed as its first note commits"));
  ASSERT_TRUE(exists(journal()));
  const Bytes kept = test_read_bytes(journal());

  if (offline_first) {
    nodes_down(0, 24, true);
    EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
    expect_kept(kept);
    nodes_down(0, 24, false);
  }
  const uint32_t sent = all_switches();
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  expect_finished();
  EXPECT_EQ(all_switches(), sent);  // landed on every node: nothing re-sent
  // Finished once: a second pass finds nothing.
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  expect_finished();
}

INSTANTIATE_TEST_SUITE_P(Twins, ConvertRecoveryKill, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "OfflineFirst" : "Online");
                         });

// ---------------------------------------------------------------------------
// How far the switch landed

TEST_F(ConvertRecovery, NotesOnTwentyNodesNeedNoSwitchAgain) {
  prepare_switch();
  silence_switch(20, 24, true);
  ASSERT_EQ(do_switch(), RESULT_SUCCESS);
  silence_switch(20, 24, false);
  const uint32_t sent = all_switches();
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(all_switches(), sent);
  // Fracked on five nodes: the notes were filed where grading puts them.
  EXPECT_FALSE(exists(journal()));
  EXPECT_TRUE(exists(folder(WALLET_FOLDER_IMPORTED) + "/old.stack"));
  int fracked = 0;
  for (const auto& e : fs::directory_iterator(folder(WALLET_FOLDER_FRACKED))) fracked += e.is_regular_file();
  EXPECT_EQ(fracked, 3);
}

TEST_F(ConvertRecovery, ASwitchLandedOnTwelveNodesIsCompletedOnTheOtherThirteen) {
  prepare_switch();
  silence_switch(12, 24, true);
  ASSERT_EQ(do_switch(), RESULT_CONVERT_INCOMPLETE);
  silence_switch(12, 24, false);
  uint32_t before[25];
  for (int n = 0; n < 25; ++n) before[n] = switches(n);
  LogCapture log;
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  for (int n = 0; n < 25; ++n) EXPECT_EQ(switches(n) - before[n], n < 12 ? 0u : 1u) << "node " << n;
  EXPECT_TRUE(log.contains("attempting completion"));
  expect_finished();
}

TEST_F(ConvertRecovery, WeakestTwelveWithOnlyElevenAnsweringKeepsEverything) {
  prepare_switch();
  silence_switch(12, 24, true);
  ASSERT_EQ(do_switch(), RESULT_CONVERT_INCOMPLETE);
  silence_switch(12, 24, false);
  const Bytes kept = test_read_bytes(journal());
  nodes_down(11, 24, true);
  EXPECT_EQ(convert_completion_gated(wallet_.c_str(), journal().c_str()), RESULT_RECOVERY_PENDING);
  expect_kept(kept);
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  expect_kept(kept);
  // The nodes back: the same journal finishes.
  nodes_down(11, 24, false);
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  expect_finished();
}

// ---------------------------------------------------------------------------
// The sources of the completion

TEST_F(ConvertRecovery, AStagedFolderOfMoreThanOneBatchIsRefused) {
  // The staged folder holds 1,412 coins besides the batch's.
  struct Row {
    bool embedded;
    CoreResult want;
  };
  for (const Row row : {Row{true, RESULT_SUCCESS}, Row{false, RESULT_INVALID_PARAM}}) {
    SCOPED_TRACE(row.embedded ? "embedded sources" : "no embedded sources");
    convert_new_coins_free(fresh_, fresh_count_);
    fresh_ = nullptr;
    prepare_switch(row.embedded, row.embedded ? 1000 : 2000);
    silence_switch(12, 24, true);
    ASSERT_EQ(do_switch(), RESULT_CONVERT_INCOMPLETE);
    silence_switch(12, 24, false);
    std::vector<LegacyCoin> many(1412);
    for (size_t i = 0; i < many.size(); ++i) {
      memset(&many[i], 0, sizeof many[i]);
      many[i].serial_number = 100000 + (uint32_t)i;
      many[i].generation = 1;
    }
    ASSERT_EQ(testnet_legacy_write_file((staged() + "/more.stack").c_str(), 1, many.data(), many.size()),
              RESULT_SUCCESS);
    LogCapture log;
    EXPECT_EQ(convert_completion_gated(wallet_.c_str(), journal().c_str()), row.want);
    EXPECT_TRUE(log.contains("exceeds one batch"));
    EXPECT_TRUE(exists(staged() + "/more.stack"));
    if (row.embedded) {
      EXPECT_TRUE(log.contains("embedded in the v2 journal"));
      EXPECT_FALSE(exists(journal()));
      expect_notes_in_bank();
    } else {
      EXPECT_TRUE(exists(journal()));
      EXPECT_EQ(grade_files(), 0);
    }
    fs::remove_all(staged());
    for (const auto& e : fs::directory_iterator(folder(WALLET_FOLDER_BANK)))
      if (e.path().filename().string().find("900000") == std::string::npos) fs::remove(e.path());
    fs::remove(journal());
  }
}

TEST_F(ConvertRecovery, WithoutAKeyCoinOnlyDetectHashAndNoSwitch) {
  prepare_switch();
  silence_switch(12, 24, true);
  ASSERT_EQ(do_switch(), RESULT_CONVERT_INCOMPLETE);
  silence_switch(12, 24, false);
  for (const auto& e : fs::directory_iterator(folder(WALLET_FOLDER_BANK))) fs::remove(e.path());
  const Bytes kept = test_read_bytes(journal());
  uint32_t detect0, hash0;
  detect_counts(&detect0, &hash0);
  const uint32_t sent = all_switches();
  LogCapture log;
  EXPECT_EQ(convert_completion_gated(wallet_.c_str(), journal().c_str()), RESULT_NOT_FOUND);
  EXPECT_TRUE(log.contains("no encryption key"));
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  uint32_t detect1, hash1;
  detect_counts(&detect1, &hash1);
  EXPECT_EQ(detect1, detect0);
  EXPECT_GT(hash1, hash0);
  EXPECT_EQ(all_switches(), sent);
  expect_kept(kept);
}

// ---------------------------------------------------------------------------
// Encrypted wallets

TEST_F(ConvertRecovery, AnEncryptedWalletWaitsForUnlockAndThePostConfirmHookRecoversIt) {
  encrypt_wallet();
  prepare_switch();
  silence_switch(12, 24, true);
  ASSERT_EQ(do_switch(), RESULT_CONVERT_INCOMPLETE);
  silence_switch(12, 24, false);
  const Bytes kept = test_read_bytes(journal());
  ASSERT_EQ(memcmp(kept.data(), CONVERT_JOURNAL_SEALED_MAGIC, 4), 0);

  // NO_KEY, then CANDIDATE (the nodes unreachable at unlock): nothing sent,
  // nothing touched.
  t10_logout();
  const uint32_t requests_before = total_requests();
  EXPECT_EQ(convert_recover_wallet(wallet_.c_str()), RESULT_SUCCESS);  // installs the hook
  convert_recover_all_wallets();
  EXPECT_EQ(total_requests(), requests_before);
  expect_kept(kept);
  nodes_down(0, 24, true);
  T10LoadResult load{};
  ASSERT_EQ(unlock(&load), RESULT_SUCCESS);
  ASSERT_EQ(load.state, T10_CANDIDATE);
  nodes_down(0, 24, false);
  const uint32_t candidate_requests = total_requests();
  EXPECT_EQ(convert_recover_wallet(wallet_.c_str()), RESULT_SUCCESS);
  convert_recover_all_wallets();
  t10_run_post_confirm_hook();  // runs only when CONFIRMED
  EXPECT_EQ(total_requests(), candidate_requests);
  expect_kept(kept);

  ASSERT_EQ(t10_reconfirm_candidate(&load), RESULT_SUCCESS);
  ASSERT_TRUE(t10_session_is_confirmed());
  t10_run_post_confirm_hook();
  expect_finished();
}

TEST_F(ConvertRecovery, APlainJournalInAnEncryptedWalletIsSealedFirst) {
  prepare_switch();
  const Bytes plain = test_read_bytes(journal());
  ASSERT_NE(memcmp(plain.data(), CONVERT_JOURNAL_SEALED_MAGIC, 4), 0);
  encrypt_wallet();
  // Every node down: nothing can be decided, but the journal is sealed.
  nodes_down(0, 24, true);
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  const Bytes sealed = test_read_bytes(journal());
  ASSERT_GE(sealed.size(), 4u);
  EXPECT_EQ(memcmp(sealed.data(), CONVERT_JOURNAL_SEALED_MAGIC, 4), 0);
  CoinRecord* notes = nullptr;
  int count = 0;
  uint8_t values[25][16];
  LegacyCoin* sources = nullptr;
  int source_count = 0;
  ASSERT_EQ(convert_journal_load(journal().c_str(), &notes, &count, values, &sources, &source_count, nullptr),
            RESULT_SUCCESS);
  EXPECT_EQ(count, fresh_count_);
  EXPECT_EQ(source_count, 3);
  EXPECT_EQ(memcmp(values, values_, sizeof values), 0);
  convert_new_coins_free(notes, count);
  legacy_coins_free(sources, (size_t)source_count);
  // The nodes back: the switch (never sent) is completed from the journal.
  nodes_down(0, 24, false);
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  expect_finished();
}

// ---------------------------------------------------------------------------
// Credit journals in the pass

class ConvertRecoveryCredit : public ConvertRecovery {
 protected:
  std::string cjournal() const { return wallet_ + "/Recovery/" + kId + ".cjournal"; }
  // Three TKv1 coins staged under the batch id and a credit session killed
  // after its first pickup.
  void killed_session() {
    fs::create_directories(staged());
    legacy_.resize(3);
    ASSERT_EQ(testnet_issue_legacy_coins(service, TESTNET_LEGACY_TKV1, 1000, 3, (staged() + "/old.stack").c_str(),
                                         legacy_.data()),
              RESULT_SUCCESS);
    std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
    args.push_back(coin_child_arg("convert", "1"));
    for (const std::string& a : coin_child_credit_args(legacy_, context_, "credit.after_177", 1)) args.push_back(a);
    ASSERT_TRUE(coin_child_ran("ConvertCreditInChild", args, FS_FAILPOINT_EXIT_CODE,
                               "a credit session ended after its first pickup"));
    ASSERT_TRUE(exists(cjournal()));
  }
  int coins_in(int index) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder(index))) n += e.path().extension() == ".bin";
    return n;
  }
};

TEST_F(ConvertRecoveryCredit, ATemporaryBesideItsJournalIsIgnoredAloneItIsTheJournal) {
  killed_session();
  // Beside its journal: a stale temporary, not counted, not deleted as
  // obsolete, swept at start.
  test_write_file(cjournal() + ".tmp", Bytes{'x', 'y'});
  EXPECT_EQ(convert_recovery_pending_in_wallet(wallet_.c_str()), 1);
  EXPECT_TRUE(exists(cjournal() + ".tmp"));
  EXPECT_EQ(wallet_recovery_pending_count(), 1);
  LeftoverSweepCounts counts{};
  leftover_sweep_wallet(wallet_.c_str(), &counts);
  EXPECT_FALSE(exists(cjournal() + ".tmp"));
  EXPECT_TRUE(exists(cjournal()));

  // Alone (the first write killed before its rename): the journal itself,
  // pending, kept by the sweep and drained by the pass.
  fs::rename(cjournal(), cjournal() + ".tmp");
  EXPECT_EQ(wallet_recovery_pending_count(), 1);
  EXPECT_EQ(convert_recovery_journal_count(wallet_.c_str()), 1);
  leftover_sweep_wallet(wallet_.c_str(), &counts);
  ASSERT_TRUE(exists(cjournal() + ".tmp"));
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(exists(cjournal()));
  EXPECT_FALSE(exists(cjournal() + ".tmp"));
  EXPECT_EQ(coins_in(WALLET_FOLDER_GRADE), 3);
  // The drained session retires its staged folder.
  EXPECT_FALSE(exists(staged()));
  EXPECT_TRUE(exists(folder(WALLET_FOLDER_IMPORTED) + "/old.stack"));
  EXPECT_EQ(wallet_recovery_pending_count(), 0);
}

TEST_F(ConvertRecoveryCredit, ObsoleteCreditJournalsAreDeleted) {
  fs::create_directories(wallet_ + "/Recovery");
  test_write_file(wallet_ + "/Recovery/old.cjournal", Bytes{'C', 'J', '2', '!', 0});
  test_write_file(wallet_ + "/Recovery/lone.cjournal.tmp", Bytes{'C', 'J'});
  test_write_file(wallet_ + "/Recovery/other.bin", Bytes{1, 0, 0, 0});
  LogCapture log;
  EXPECT_EQ(convert_recovery_pending_in_wallet(wallet_.c_str()), 1);  // other.bin
  EXPECT_EQ(log.count("deleted obsolete convert journal"), 2);
  EXPECT_FALSE(exists(wallet_ + "/Recovery/old.cjournal"));
  EXPECT_FALSE(exists(wallet_ + "/Recovery/lone.cjournal.tmp"));
  // A truncated conversion journal stays where it is.
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_TRUE(exists(wallet_ + "/Recovery/other.bin"));
  EXPECT_TRUE(log.contains("unreadable journal"));
}

TEST_F(ConvertRecoveryCredit, APlainCreditJournalInAnEncryptedWalletIsSealedBeforeItIsDrained) {
  killed_session();
  ASSERT_EQ(memcmp(test_read_bytes(cjournal()).data(), CREDIT_JOURNAL_MAGIC, 4), 0);
  encrypt_wallet();
  t10_logout();
  const Bytes plain = test_read_bytes(cjournal());
  EXPECT_EQ(convert_recover_wallet(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(cjournal()), plain);  // locked: untouched
  T10LoadResult load{};
  ASSERT_EQ(unlock(&load), RESULT_SUCCESS);
  ASSERT_TRUE(t10_session_is_confirmed());
  // The nodes down: the pass seals the journal and keeps it.
  nodes_down(0, 24, true);
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  const Bytes sealed = test_read_bytes(cjournal());
  EXPECT_EQ(memcmp(sealed.data(), CREDIT_JOURNAL_SEALED_MAGIC, 4), 0);
  for (int n = 0; n < 25; ++n) {
    std::vector<uint8_t> ids;
    ASSERT_EQ(testnet_credit_node_ids(credit_, n, &ids), RESULT_SUCCESS);
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), ids.begin(), ids.end()), sealed.end()) << "node " << n;
  }
  nodes_down(0, 24, false);
  t10_run_post_confirm_hook();
  EXPECT_FALSE(exists(cjournal()));
  // The drained coins wait in Grade for the next grading.
  EXPECT_EQ(coins_in(WALLET_FOLDER_GRADE), 3);
  for (const auto& e : fs::directory_iterator(folder(WALLET_FOLDER_GRADE)))
    if (e.path().extension() == ".bin") {
      EXPECT_EQ(test_read_bytes(e.path().string())[0], 10) << e.path();
    }
}

// The coins' 176 carried out late by every node: the session killed once its
// 176 went unanswered, the recovery run while the nodes still do not know the
// transaction, and only then the late 176 lands.
class ConvertRecoveryLateCredit : public ConvertRecoveryCredit {
 protected:
  void late_session() {
    fs::create_directories(staged());
    legacy_.resize(3);
    ASSERT_EQ(testnet_issue_legacy_coins(service, TESTNET_LEGACY_TKV1, 1000, 3, (staged() + "/old.stack").c_str(),
                                         legacy_.data()),
              RESULT_SUCCESS);
    TestnetCommandFault late;
    testnet_command_fault_init(&late);
    late.kind = TESTNET_FAULT_LATE;
    late.late_ms = 600000;  // lands only when the test lets it
    ASSERT_EQ(testnet_set_command_fault(net, -1, CREDIT_GROUP, CREDIT_CMD_AUTHENTICATE, &late), RESULT_SUCCESS);
    std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
    args.push_back(coin_child_arg("convert", "1"));
    for (const std::string& a : coin_child_credit_args(legacy_, context_, "credit.after_176", 1)) args.push_back(a);
    ASSERT_TRUE(coin_child_ran("ConvertCreditInChild", args, FS_FAILPOINT_EXIT_CODE,
                               "a credit session ended after its unanswered 176"));
    testnet_clear_command_faults(net);
    ASSERT_TRUE(exists(cjournal()));
    ASSERT_TRUE(test_wait_until([&] { return testnet_late_actions_pending(net) == 25; }, test_load_scaled_ms(10000)))
        << "the 25 late 176 requests waiting";
  }
  void land() {
    testnet_late_actions_land_now(net);
    ASSERT_TRUE(test_wait_until([&] { return testnet_late_actions_pending(net) == 0; }, test_load_scaled_ms(10000)))
        << "the late 176 requests landed";
  }
  // Nodes whose numbers for a coin match `an`.
  int matching(uint8_t shard, int8_t denomination, uint32_t serial, const uint8_t an[25][16]) {
    int n = 0;
    uint8_t got[16];
    for (int node = 0; node < 25; ++node)
      n += testnet_coin_service_an(service, node, shard, denomination, serial, got) && memcmp(got, an[node], 16) == 0;
    return n;
  }
  // What the wallet can still spend or convert: its new coins (in Grade, as
  // the pass leaves them) live on 13 nodes, and the legacy coins live on 13
  // whose file the wallet keeps.
  uint64_t value_held() {
    uint64_t units = 0;
    for (const auto& e : fs::directory_iterator(folder(WALLET_FOLDER_GRADE))) {
      CoinRecord c;
      if (e.path().extension() == ".bin" && coin_file_read(e.path().c_str(), &c) == RESULT_SUCCESS &&
          matching(TESTNET_SHARD_CURRENT, c.denomination, c.serial_number, c.an) >= 13)
        units += denom_units(c.denomination);
    }
    const bool filed = exists(staged() + "/old.stack") || exists(folder(WALLET_FOLDER_IMPORT_TKV1) + "/old.stack");
    for (const LegacyCoin& c : legacy_)
      if (filed && matching(TESTNET_LEGACY_TKV1, 0, c.serial_number, c.an) >= 13)
        units += legacy_coin_value_units(&c, 1);
    return units;
  }
  // After the late landing and one more pass, the 3 TK stand as new coins
  // and the session is settled.
  void expect_nothing_lost() {
    ASSERT_NO_FATAL_FAILURE(land());
    EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
    EXPECT_EQ(value_held(), 3 * UNITS_PER_TK);
    EXPECT_FALSE(exists(cjournal()));
    EXPECT_FALSE(exists(staged()));
    EXPECT_TRUE(exists(folder(WALLET_FOLDER_IMPORTED) + "/old.stack"));
  }
};

TEST_F(ConvertRecoveryLateCredit, AnUnknownTransactionWhose176LandsLateLosesNothing) {
  late_session();
  ASSERT_EQ(value_held(), 3 * UNITS_PER_TK);
  // The nodes do not know the transaction yet: unknown is no answer while its
  // 176 waits, so the coins are not handed back to be spent by it later.
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  expect_nothing_lost();
}

// Offline twin: a pass with every node down decides and moves nothing; with
// the nodes back (the 176 still waiting) it settles all the same.
TEST_F(ConvertRecoveryLateCredit, EveryNodeDownThenUpBeforeTheLate176LosesNothing) {
  late_session();
  const Bytes journal_before = test_read_bytes(cjournal());
  nodes_down(0, 24, true);
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(cjournal()), journal_before);
  EXPECT_TRUE(exists(staged() + "/old.stack"));
  EXPECT_FALSE(exists(folder(WALLET_FOLDER_IMPORT_TKV1) + "/old.stack"));
  nodes_down(0, 24, false);
  EXPECT_EQ(convert_recover_wallet_gated(wallet_.c_str()), RESULT_SUCCESS);
  expect_nothing_lost();
}

// ---------------------------------------------------------------------------
// Counting

TEST_F(ConvertRecovery, CountsUnderARootAndSourceSerials) {
  prepare_switch();
  const std::string root = dir_ + "/Wallets";
  EXPECT_EQ(convert_recovery_count_under(root.c_str()), 1);
  EXPECT_EQ(convert_recovery_count_under(nullptr), 0);
  uint32_t* serials = nullptr;
  ASSERT_EQ(convert_journal_source_serials(wallet_.c_str(), &serials), 3);
  std::vector<uint32_t> got(serials, serials + 3);
  free(serials);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint32_t>{1000, 1001, 1002}));
  EXPECT_EQ(convert_journal_source_serials((dir_ + "/none").c_str(), &serials), 0);
  EXPECT_EQ(serials, nullptr);
  EXPECT_EQ(convert_journal_source_serials(wallet_.c_str(), nullptr), 0);
  // The root pass finishes the wallet's journal.
  EXPECT_EQ(convert_recover_root_gated(root.c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(exists(journal()));
  EXPECT_EQ(convert_recovery_count_under(root.c_str()), 0);
}

}  // namespace
