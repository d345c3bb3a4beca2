// Exporting a coin file from a wallet's Bank, against a real registered
// wallet, the real write gate and the real encryption session.
#include <gtest/gtest.h>

#include <string>

#include "coins/coin_file_test_support.h"
#include "coins/wallet_export.h"

namespace {

using namespace coin_test;

class WalletExport : public WalletFixture {
 protected:
  std::string exported(const std::string& name) const { return folder(WALLET_FOLDER_EXPORT) + "/" + name; }
  bool holds(const std::string& path, const CoinRecord& coin) {
    CoinRecord back;
    return coin_file_read(path.c_str(), &back) == RESULT_SUCCESS && coin_record_same_stored(&back, &coin);
  }
};

TEST_F(WalletExport, CopiesToExportAndWritesTheDestination) {
  const std::string name = "1 Tavisk #7.bin";
  const CoinRecord coin = make_coin(7);
  test_write_file(bank(name), tkv3(coin));
  const std::string out = dir_ + "/out.bin";

  ASSERT_EQ(wallet_export_coin_file(wallet_.c_str(), name.c_str(), out.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(bank(name)), tkv3(coin));  // the wallet keeps its coin
  EXPECT_EQ(test_read_bytes(exported(name)), tkv3(coin));
  EXPECT_EQ(test_read_bytes(out), tkv3(coin));

  // Again: the identical copy and the same coin at the destination are fine.
  EXPECT_EQ(wallet_export_coin_file(wallet_.c_str(), name.c_str(), out.c_str()), RESULT_SUCCESS);
  // No destination: only the copy.
  test_write_file(bank("b.bin"), tkv3(make_coin(8)));
  EXPECT_EQ(wallet_export_coin_file(wallet_.c_str(), "b.bin", nullptr), RESULT_SUCCESS);
  EXPECT_EQ(wallet_export_coin_file(wallet_.c_str(), "b.bin", ""), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(exported("b.bin")), tkv3(make_coin(8)));
}

TEST_F(WalletExport, RefusalsLeaveEverythingAsItWas) {
  const CoinRecord coin = make_coin(7);
  test_write_file(bank("c.bin"), tkv3(coin));
  const std::string out = dir_ + "/out.bin";

  // Another file already in Export is not replaced, and nothing goes further.
  const Bytes other = tkv3(make_coin(9));
  test_write_file(exported("c.bin"), other);
  EXPECT_EQ(wallet_export_coin_file(wallet_.c_str(), "c.bin", out.c_str()), RESULT_BUSY);
  EXPECT_EQ(test_read_bytes(exported("c.bin")), other);
  EXPECT_FALSE(exists(out));

  EXPECT_EQ(wallet_export_coin_file(wallet_.c_str(), "missing.bin", out.c_str()), RESULT_FILE_ERROR);
  EXPECT_FALSE(exists(exported("missing.bin")));
  for (const char* bad : {"../c.bin", "Bank/c.bin", "..", ""})
    EXPECT_EQ(wallet_export_coin_file(wallet_.c_str(), bad, out.c_str()), RESULT_INVALID_PARAM) << bad;
  EXPECT_EQ(wallet_export_coin_file(nullptr, "c.bin", out.c_str()), RESULT_INVALID_PARAM);
  EXPECT_EQ(wallet_export_coin_file(wallet_.c_str(), nullptr, out.c_str()), RESULT_INVALID_PARAM);
  EXPECT_FALSE(exists(out));
}

TEST_F(WalletExport, EncryptedWalletExportsPlaintextOutsideAndType10Inside) {
  const CoinRecord coin = make_coin(100);
  const std::string name = "1 Tavisk #100.bin";
  confirm_session("correct horse", coin, name);
  const Bytes sealed = test_read_bytes(bank(name));
  ASSERT_EQ(sealed.size(), 612u);

  // Outside the wallets: plaintext, since no wallet key would open it there.
  const std::string out = dir_ + "/out.bin";
  ASSERT_EQ(wallet_export_coin_file(wallet_.c_str(), name.c_str(), out.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(out), tkv3(coin));
  EXPECT_EQ(test_read_bytes(exported(name)), sealed);  // the copy is the file as it is
  EXPECT_FALSE(coin_write_plaintext_mode_is_on());

  // Inside a registered wallet: the wallets' encryption rules.
  const std::string vault = folder(WALLET_FOLDER_VAULT) + "/" + name;
  ASSERT_EQ(wallet_export_coin_file(wallet_.c_str(), name.c_str(), vault.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(vault).size(), 612u);
  EXPECT_TRUE(holds(vault, coin));

  // Locked: the gate refuses and nothing is written.
  t10_logout();
  const std::string later = dir_ + "/later.bin";
  EXPECT_EQ(wallet_export_coin_file(wallet_.c_str(), name.c_str(), later.c_str()), RESULT_LOCKED);
  EXPECT_FALSE(exists(later));
}

}  // namespace
