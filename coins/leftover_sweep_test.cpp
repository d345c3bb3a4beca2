// The start-up sweep of what killed writers leave in a wallet: redundant
// copies go, a coin that is no provable copy is kept in Trash (never back in
// Bank), torn temporaries and journal temporaries go.
#include "coins/leftover_sweep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coins/coin_file.h"
#include "coins/coin_file_test_support.h"
#include "coins/recovery_pending.h"
#include "core/fs_durable.h"

namespace {

using namespace coin_test;

class LeftoverSweep : public WalletFixture {};

TEST_F(LeftoverSweep, RemovesCopiesAndKeepsWhatIsNoProvableCopy) {
  const CoinRecord kept = make_coin(1, 1), spent = make_coin(2, 1), other = make_coin(3, 0);
  // Killed after the publish rename, before the temporary went: a copy.
  test_write_file(bank("1.bin"), tkv3(kept));
  const std::string copy = bank("1.bin.4242.1700000000000.tmp");
  test_write_file(copy, tkv3(kept));
  // Killed before the rename: the marker of a temporary that is there.
  const std::string copy2 = bank("1.bin.4242.1700000000001.2.tmp");
  test_write_file(copy2, tkv3(kept));
  test_write_file(copy2 + FS_PUBLISH_MARKER_SUFFIX, Bytes{1, 2});
  // The coin it was written for left the folder (spent): kept, but in Trash.
  const std::string orphan = bank("2.bin.4242.1700000000002.tmp");
  test_write_file(orphan, tkv3(spent));
  // Another coin under the target's name: not a copy of it either.
  test_write_file(bank("3.bin"), tkv3(other));
  const std::string differs = bank("3.bin.4242.1700000000003.tmp");
  test_write_file(differs, tkv3(golden_coin(0, 3, 7, true)));
  // Torn write, staging copy, and a journal temporary in Recovery.
  const std::string torn = folder(WALLET_FOLDER_GRADE) + "/4.bin.4242.1700000000004.tmp";
  test_write_file(torn, Bytes{1, 2, 3});
  const std::string staging = bank("5.bin" FS_MOVE_STAGING_SUFFIX);
  test_write_file(staging, tkv3(make_coin(5, 0)));
  std::filesystem::create_directories(wallet_ + "/Recovery");
  const std::string journal_tmp = wallet_ + "/Recovery/0123456789abcdef.mchange.0badf00d.tmp";
  test_write_file(journal_tmp, Bytes{'O', 'B', 'R', 'J', 1});
  // A user's file in Import is not touched.
  const std::string user = folder(WALLET_FOLDER_IMPORT) + "/mine.0badf00d.tmp";
  test_write_file(user, tkv3(make_coin(6, 0)));

  LeftoverSweepCounts counts{};
  leftover_sweep_wallet(wallet_.c_str(), &counts);
  EXPECT_EQ(counts.removed, 6);
  EXPECT_EQ(counts.trashed, 2);
  EXPECT_EQ(counts.kept, 0);
  for (const std::string& gone :
       {copy, copy2, copy2 + FS_PUBLISH_MARKER_SUFFIX, orphan, differs, torn, staging, journal_tmp})
    EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_EQ(test_read_bytes(bank("1.bin")), tkv3(kept));
  EXPECT_EQ(test_read_bytes(bank("3.bin")), tkv3(other));
  EXPECT_FALSE(exists(bank("2.bin")));  // a spent coin never comes back
  EXPECT_EQ(test_read_bytes(folder(WALLET_FOLDER_TRASH) + "/2.bin"), tkv3(spent));
  EXPECT_EQ(test_read_bytes(folder(WALLET_FOLDER_TRASH) + "/3.bin"), tkv3(golden_coin(0, 3, 7, true)));
  EXPECT_TRUE(exists(user));
  EXPECT_EQ(wallet_recovery_pending_count(), 0);

  LeftoverSweepCounts again{};
  leftover_sweep_wallet(wallet_.c_str(), &again);
  EXPECT_EQ(again.removed + again.trashed + again.kept, 0);
}

// After the journal recoveries: a Trash file holding the coin and numbers of
// a sealed Bank file goes (the two compared after decoding, never byte for
// byte); a plaintext Trash coin with no such twin is sealed in place, never
// deleted, in an encrypted wallet.
TEST_F(LeftoverSweep, TrashTwinsGoAndPlaintextTrashCoinsAreSealed) {
  const CoinRecord owned = make_coin(11, 1), alone = make_coin(12, 0);
  confirm_session("pass phrase", owned, "11.bin");
  const std::string trash = folder(WALLET_FOLDER_TRASH);
  test_write_file(trash + "/11.bin", tkv3(owned));
  test_write_file(trash + "/12.bin", tkv3(alone));
  const CoinRecord other_numbers = golden_coin(1, 11, 5, true);
  test_write_file(trash + "/11 (2).bin", tkv3(other_numbers));

  LeftoverSweepCounts counts{};
  leftover_settle_trash(wallet_.c_str(), &counts);
  EXPECT_EQ(counts.removed, 1);
  EXPECT_FALSE(exists(trash + "/11.bin"));
  EXPECT_TRUE(exists(bank("11.bin")));
  for (const std::string& name : {std::string("12.bin"), std::string("11 (2).bin")}) {
    SCOPED_TRACE(name);
    CoinFileHeader header;
    ASSERT_EQ(coin_file_read_header((trash + "/" + name).c_str(), &header, nullptr, nullptr), RESULT_SUCCESS);
    EXPECT_EQ(header.kind, COIN_FILE_KIND_TYPE10);
    CoinRecord read;
    ASSERT_EQ(coin_file_read((trash + "/" + name).c_str(), &read), RESULT_SUCCESS);
    const CoinRecord& expected = name == "12.bin" ? alone : other_numbers;
    EXPECT_EQ(memcmp(read.an, expected.an, sizeof read.an), 0);
  }
}

}  // namespace
