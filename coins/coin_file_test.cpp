// Coin file formats and readers: golden files from an independent encoder
// (testdata/make_golden.py), the checks of every reader, the header probe.
#include "coins/coin_file.h"

#include <gtest/gtest.h>

#include "coins/coin_file_test_support.h"
#include "coins/t10_session.h"
#include "core/crypto.h"

namespace {

using namespace coin_test;

// Compares field by field and leaves `flag` out, so records that differ only there still pass.
void expect_same(const CoinRecord& a, const CoinRecord& b) {
  EXPECT_EQ(a.serial_number, b.serial_number);
  EXPECT_EQ(a.denomination, b.denomination);
  EXPECT_EQ(a.carried_value, b.carried_value);
  EXPECT_EQ(memcmp(a.an, b.an, sizeof a.an), 0);
  EXPECT_EQ(memcmp(a.node_status, b.node_status, sizeof a.node_status), 0);
}

// Gives the tests a fresh wallet and a session without a key; a test that reads Type 10 coins by
// path must set the key itself.
class CoinFile : public WalletFixture {};

// ---------------------------------------------------------------------------
// Golden files, byte for byte

TEST_F(CoinFile, GoldenPlaintextSingleReadsAndWritesByteForByte) {
  const std::string golden = testdata("coin_single.bin");
  const Bytes bytes = test_read_bytes(golden);
  // A 32-byte header and one coin of 407 bytes.
  ASSERT_EQ(bytes.size(), 439u);

  CoinRecord coin;
  ASSERT_EQ(coin_file_read(golden.c_str(), &coin), RESULT_SUCCESS);
  expect_same(coin, golden_single());

  // Three writers must agree with the golden bytes: the in-memory encoder here, then the in-place
  // writer, then the atomic one.
  EXPECT_EQ(tkv3(coin), bytes);
  const std::string in_place = dir_ + "/in_place.bin";
  ASSERT_EQ(coin_file_write_tkv3(in_place.c_str(), &coin), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(in_place), bytes);

  // The atomic writer (no Type 10 anywhere: plaintext), mode 0600.
  const std::string path = bank("1 Tavisk #10597059.bin");
  ASSERT_EQ(coin_file_save(path.c_str(), &coin), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(path), bytes);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask keeps only the permission bits, since st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CoinFile, GoldenMultiCoinReadsAndWritesByteForByte) {
  const std::string golden = testdata("coin_multi.bin");
  const Bytes bytes = test_read_bytes(golden);
  // One shared header, then 407 bytes for each coin: 32 + 1,221 = 1,253.
  ASSERT_EQ(bytes.size(), 32u + 407u * 3);
  const std::vector<CoinRecord> expected = golden_multi();

  CoinRecord* coins = nullptr;
  size_t count = 0;
  ASSERT_EQ(coin_file_read_multi(golden.c_str(), &coins, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 3u);
  for (size_t i = 0; i < count; ++i) {
    // The expected coins are built without statuses, so this also proves that the multi-coin
    // reader leaves node_status zero.
    expect_same(coins[i], expected[i]);
    EXPECT_EQ(coins[i].flag, 0);
  }

  Bytes encoded(bytes.size());
  // The buffer is exactly the size of the file; one byte less is refused, as the codec test at the
  // end shows.
  ASSERT_EQ(coin_tkv3_multi_encode(coins, count, encoded.data(), encoded.size()), RESULT_SUCCESS);
  EXPECT_EQ(encoded, bytes);
  const std::string path = bank("3 Tavisk.bin");
  ASSERT_EQ(coin_file_save_multi(path.c_str(), coins, count), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(path), bytes);
  // The reader allocated this array and the caller must release it, so the free waits until the
  // last writer has used it.
  coin_records_free(coins);

  // Read as one coin: its first coin, no statuses.
  CoinRecord first;
  ASSERT_EQ(coin_file_read(golden.c_str(), &first), RESULT_SUCCESS);
  expect_same(first, expected[0]);
}

TEST_F(CoinFile, GoldenType10SealsByteForByteAndOpens) {
  const std::string golden = testdata("coin_type10.bin");
  const Bytes bytes = test_read_bytes(golden);
  ASSERT_EQ(bytes.size(), 612u);
  const CoinRecord coin = golden_type10();

  Bytes sealed(612);
  // Byte equality is possible only because the nonce and the carried bytes are passed in. With a
  // random nonce two seals of the same coin differ, as the end of this test checks.
  ASSERT_EQ(coin_type10_seal(sealed.data(), &coin, golden_key(), golden_salt(), golden_nonce(), golden_carried()),
            RESULT_SUCCESS);
  EXPECT_EQ(sealed, bytes);

  CoinType10Parsed parsed;
  ASSERT_EQ(coin_type10_parse(bytes.data(), &parsed), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(parsed.carried, golden_carried(), 7), 0);
  EXPECT_EQ(memcmp(parsed.salt, golden_salt(), 16), 0);
  CoinRecord opened;
  // Decrypts with a key handed in directly, so the format is proved before the session has any
  // part in it.
  ASSERT_EQ(coin_type10_decrypt(&parsed, golden_key(), &opened), RESULT_SUCCESS);
  expect_same(opened, coin);

  // By path: the session's key for the salt, else 20 (locked).
  ASSERT_EQ(coin_file_read(golden.c_str(), &opened), RESULT_LOCKED);
  // The key is stored together with its salt. The reader takes the salt from the file to find the
  // key, so both have to match what the file was sealed with.
  ASSERT_EQ(t10_key_set(golden_key(), golden_salt()), RESULT_SUCCESS);
  ASSERT_EQ(coin_file_read(golden.c_str(), &opened), RESULT_SUCCESS);
  expect_same(opened, coin);
  // The right coin is not enough: the file must also be of the kind asked for.
  EXPECT_TRUE(coin_file_holds_coin(golden.c_str(), &coin, COIN_FILE_KIND_TYPE10));
  EXPECT_FALSE(coin_file_holds_coin(golden.c_str(), &coin, COIN_FILE_KIND_TKV3));
  CoinRecord other = coin;
  // One changed status bit makes it a different coin, so the comparison covers the node statuses
  // as well as serial number and ANs.
  other.node_status[3] ^= 1;
  EXPECT_FALSE(coin_file_holds_coin(golden.c_str(), &other, COIN_FILE_KIND_TYPE10));

  // A fresh nonce each time; the image still opens to the same coin.
  Bytes fresh(612), fresh2(612);
  ASSERT_EQ(coin_type10_seal_fresh_nonce(fresh.data(), &coin, golden_key(), golden_salt()), RESULT_SUCCESS);
  ASSERT_EQ(coin_type10_seal_fresh_nonce(fresh2.data(), &coin, golden_key(), golden_salt()), RESULT_SUCCESS);
  EXPECT_NE(fresh, fresh2);
  // Takes no key argument; it opens the image with the session key set above.
  ASSERT_EQ(coin_type10_open(fresh.data(), &opened), RESULT_SUCCESS);
  expect_same(opened, coin);
}

// ---------------------------------------------------------------------------
// Type 10 checks

TEST_F(CoinFile, AnyFlippedBitInBytes1To611IsACrcError) {
  // Flips each bit in turn, 611 bytes times 8 or 4,888 images. The checksum must be tested before
  // any field is judged: a flip in byte 1 or byte 9 would otherwise come back as a bad
  // denomination or an unsupported key scheme.
  const Bytes bytes = test_read_bytes(testdata("coin_type10.bin"));
  CoinType10Parsed parsed;
  for (size_t i = 1; i < bytes.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes damaged = bytes;
      damaged[i] ^= static_cast<uint8_t>(1u << bit);
      ASSERT_EQ(coin_type10_parse(damaged.data(), &parsed), RESULT_CRC_ERROR) << "byte " << i << " bit " << bit;
    }
  }
  // Through the reader and the probe as well, at both ends of the range.
  t10_key_set(golden_key(), golden_salt());
  // The first covered byte, the key scheme, one in the middle and the last byte of the checksum
  // itself.
  for (size_t i : {size_t(1), size_t(9), size_t(300), size_t(611)}) {
    Bytes damaged = bytes;
    damaged[i] ^= 0x10;
    const std::string path = dir_ + "/flip.bin";
    test_write_file(path, damaged);
    CoinRecord coin;
    CoinFileHeader header;
    EXPECT_EQ(coin_file_read(path.c_str(), &coin), RESULT_CRC_ERROR) << i;
    EXPECT_EQ(coin_file_read_header(path.c_str(), &header, nullptr, nullptr), RESULT_CRC_ERROR) << i;
  }
  // Byte 0 decides the family: no longer Type 10, and not TKv3 either.
  Bytes damaged = bytes;
  // Byte 0 is left out of the loop above because it picks the parser: once changed, the file is
  // judged as TKv3 and fails there, so the result is a corrupt file and not a checksum error.
  damaged[0] ^= 0x01;
  test_write_file(dir_ + "/flip0.bin", damaged);
  CoinRecord coin;
  EXPECT_EQ(coin_file_read((dir_ + "/flip0.bin").c_str(), &coin), RESULT_CORRUPT_FILE);
}

// Each case edits one image and repairs its checksum, so that the parser gets as far as the field
// under test. Denominations run from -8 to 11, which puts 12 and -9 (0xF7 as a signed byte) just
// outside.
TEST_F(CoinFile, Type10StructuralChecks) {
  const Bytes good = test_read_bytes(testdata("coin_type10.bin"));
  struct Case {
    const char* what;
    void (*edit)(Bytes&);
    CoreResult expected;
  } cases[] = {
      {"key scheme 4 (unknown version)", [](Bytes& b) { b[9] = 4; }, RESULT_FORMAT_UNSUPPORTED},
      {"key scheme 6", [](Bytes& b) { b[9] = 6; }, RESULT_FORMAT_UNSUPPORTED},
      {"denomination 12", [](Bytes& b) { b[1] = 12; }, RESULT_CORRUPT_FILE},
      {"denomination -9", [](Bytes& b) { b[1] = 0xF7; }, RESULT_CORRUPT_FILE},
      {"marker nibble 8", [](Bytes& b) { b[28] = static_cast<uint8_t>((b[28] & 0xF0) | 8); }, RESULT_CORRUPT_FILE},
      {"two equal slots", [](Bytes& b) { b[29 + 6 * 7 + 5] = 3; }, RESULT_CORRUPT_FILE},
      {"slots differing in byte 2 only are distinct",
       [](Bytes& b) {
         // Slots are 7 bytes long and start at byte 29, so slot 6 begins at 29 + 42 = 71 and this
         // is its byte 5. Alone, the edit gives the equal slots of the case before; the change to
         // byte 2 makes them differ again, so the duplicate check must look at more than byte 5.
         b[29 + 6 * 7 + 5] = 3;
         b[29 + 6 * 7 + 2] = 1;
       },
       RESULT_SUCCESS},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that edits do not add up.
    Bytes b = good;
    c.edit(b);
    // Without this every case would end in a checksum error and the field checks would never run.
    fix_crc(b);
    CoinType10Parsed parsed;
    EXPECT_EQ(coin_type10_parse(b.data(), &parsed), c.expected) << c.what;
    const std::string path = dir_ + "/case.bin";
    test_write_file(path, b);
    CoinFileHeader header;
    // The probe must give the same answer as the parser, so a scan and a full read agree on which
    // files are bad.
    EXPECT_EQ(coin_file_read_header(path.c_str(), &header, nullptr, nullptr), c.expected) << c.what;
  }
}

TEST_F(CoinFile, ReaderResultsByShape) {
  // Set so that the Type 10 cases fail for their length and not for a missing key.
  t10_key_set(golden_key(), golden_salt());
  const Bytes type10 = test_read_bytes(testdata("coin_type10.bin"));
  const Bytes single = test_read_bytes(testdata("coin_single.bin"));
  Bytes interim = single;
  // Byte 5 of a TKv3 header is the encryption type; the golden file has 0 there.
  interim[5] = 1;
  Bytes wrong_id = single;
  wrong_id[3] = 7;
  Bytes wrong_type = single;
  wrong_type[0] = 0x08;
  struct Case {
    const char* what;
    Bytes bytes;
    CoreResult read;
  } cases[] = {
      {"Type 10 of 611 bytes", Bytes(type10.begin(), type10.end() - 1), RESULT_CORRUPT_FILE},
      {"Type 10 of 613 bytes",
       [&] {
         Bytes b = type10;
         b.push_back(0);
         return b;
       }(),
       RESULT_CORRUPT_FILE},
      {"empty", Bytes(), RESULT_CORRUPT_FILE},
      {"TKv3 short header", Bytes(single.begin(), single.begin() + 20), RESULT_CORRUPT_FILE},
      {"TKv3 short coin", Bytes(single.begin(), single.end() - 1), RESULT_CORRUPT_FILE},
      {"TKv3 wrong coin id", wrong_id, RESULT_CORRUPT_FILE},
      {"TKv3 wrong type byte", wrong_type, RESULT_CORRUPT_FILE},
      {"TKv3 interim-encrypted", interim, RESULT_FORMAT_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/shape.bin";
    test_write_file(path, c.bytes);
    CoinRecord coin;
    // Filled with a non-zero pattern first; otherwise a reader that never touched the record could
    // pass the zero check below.
    memset(&coin, 0xEE, sizeof coin);
    EXPECT_EQ(coin_file_read(path.c_str(), &coin), c.read) << c.what;
    CoinRecord zero;
    memset(&zero, 0, sizeof zero);
    // Compares the whole record, padding included, so the reader has to clear all of it and not
    // just set its fields to zero.
    EXPECT_EQ(memcmp(&coin, &zero, sizeof coin), 0) << c.what << ": a failed read leaves the record zeroed";
  }
  CoinRecord coin;
  EXPECT_EQ(coin_file_read((dir_ + "/missing.bin").c_str(), &coin), RESULT_FILE_ERROR);
  // A directory exists but is no regular file, and counts as a file error like a missing one.
  EXPECT_EQ(coin_file_read(dir_.c_str(), &coin), RESULT_FILE_ERROR);
  EXPECT_EQ(coin_file_read(nullptr, &coin), RESULT_INVALID_PARAM);
  // The path is a directory, yet the answer is about the argument: parameters are checked before
  // the file is.
  EXPECT_EQ(coin_file_read(dir_.c_str(), nullptr), RESULT_INVALID_PARAM);
}

TEST_F(CoinFile, InterimEncryptedFileIsUnsupportedAndLogged) {
  Bytes interim = test_read_bytes(testdata("coin_single.bin"));
  interim[5] = 1;
  const std::string path = dir_ + "/interim.bin";
  test_write_file(path, interim);
  // Must exist before the read, since it has to be listening when the message is written.
  LogCapture log;
  CoinRecord coin;
  EXPECT_EQ(coin_file_read(path.c_str(), &coin), RESULT_FORMAT_UNSUPPORTED);
  EXPECT_TRUE(log.contains("Legacy interim-encrypted coin file not supported"));
  EXPECT_TRUE(log.contains("(encryption_type=1). Restore a plaintext backup."));
  // The probe reports it without refusing (the scan counts it as legacy).
  CoinFileHeader header;
  // Reader and probe differ on purpose here: the reader refuses the file, while the probe succeeds
  // and leaves the decision to its caller through encryption_type.
  ASSERT_EQ(coin_file_read_header(path.c_str(), &header, nullptr, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(header.encryption_type, 1);
}

// ---------------------------------------------------------------------------
// Multi-coin reader

TEST_F(CoinFile, MultiReaderChecks) {
  const Bytes multi = test_read_bytes(testdata("coin_multi.bin"));
  const std::string path = dir_ + "/multi.bin";
  CoinRecord* coins = nullptr;
  // Starts at a non-zero value so that the check for 0 after the failed read proves the reader
  // reset it.
  size_t count = 7;

  Bytes longer = multi;
  // The size must match the coin count exactly: three coins need 32 + 3 * 407 = 1,253 bytes, so
  // even one trailing byte is refused.
  longer.push_back(0);
  test_write_file(path, longer);
  {
    LogCapture log;
    EXPECT_EQ(coin_file_read_multi(path.c_str(), &coins, &count), RESULT_CORRUPT_FILE);
    EXPECT_TRUE(log.contains("coin_file_read_multi: size mismatch on"));
    EXPECT_TRUE(log.contains("(expected 1253, got 1254; token_count=3)"));
  }
  EXPECT_EQ(coins, nullptr);
  EXPECT_EQ(count, 0u);

  Bytes empty(multi.begin(), multi.begin() + 32);
  // Bytes 6 and 7 hold the coin count. With a count of 0 the bare 32-byte header is exactly the
  // right size, so the read succeeds with a null array and nothing to free.
  empty[6] = empty[7] = 0;
  test_write_file(path, empty);
  EXPECT_EQ(coin_file_read_multi(path.c_str(), &coins, &count), RESULT_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(coins, nullptr);

  test_write_file(path, test_read_bytes(testdata("coin_type10.bin")));
  // Refused for its format, not as locked: this reader does not handle Type 10 at all, with or
  // without a key.
  EXPECT_EQ(coin_file_read_multi(path.c_str(), &coins, &count), RESULT_FORMAT_UNSUPPORTED);
  Bytes wrong_id = multi;
  wrong_id[2] = 1;
  test_write_file(path, wrong_id);
  EXPECT_EQ(coin_file_read_multi(path.c_str(), &coins, &count), RESULT_CORRUPT_FILE);

  // A single-coin file is a multi-coin file of one.
  ASSERT_EQ(coin_file_read_multi(testdata("coin_single.bin").c_str(), &coins, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(coins[0].serial_number, 0x00A1B2C3u);
  // The golden file stores status 1 for node 0, from (1 + 0 * 5) % 16. Zero here shows that this
  // reader ignores the header statuses even for a single coin, unlike coin_file_read.
  EXPECT_EQ(coins[0].node_status[0], 0);
  coin_records_free(coins);
  // Null is accepted, so callers can free after an empty or failed read without a check.
  coin_records_free(nullptr);
}

// ---------------------------------------------------------------------------
// Probe and raw readers

TEST_F(CoinFile, HeaderProbeReportsEachFamily) {
  CoinFileHeader h;
  uint32_t sn = 0;
  int8_t dn = 0;
  // The serial number and denomination are optional outputs, taken from the coin body and not the
  // header.
  ASSERT_EQ(coin_file_read_header(testdata("coin_single.bin").c_str(), &h, &sn, &dn), RESULT_SUCCESS);
  EXPECT_EQ(h.kind, COIN_FILE_KIND_TKV3);
  EXPECT_EQ(h.coin_count, 1);
  EXPECT_TRUE(h.single_coin);
  EXPECT_EQ(h.encryption_type, 0);
  EXPECT_EQ(h.byte1, 1);
  EXPECT_EQ(h.packed_status[12] & 0x0F, 9);
  EXPECT_EQ(sn, 0x00A1B2C3u);
  EXPECT_EQ(dn, 1);

  ASSERT_EQ(coin_file_read_header(testdata("coin_multi.bin").c_str(), &h, &sn, &dn), RESULT_SUCCESS);
  EXPECT_EQ(h.coin_count, 3);
  EXPECT_FALSE(h.single_coin);
  // For several coins the probe gives the first one's serial number and denomination.
  EXPECT_EQ(sn, 1001u);
  EXPECT_EQ(dn, 0);

  ASSERT_EQ(coin_file_read_header(testdata("coin_type10.bin").c_str(), &h, &sn, &dn), RESULT_SUCCESS);
  EXPECT_EQ(h.kind, COIN_FILE_KIND_TYPE10);
  EXPECT_EQ(h.encryption_type, 5);
  EXPECT_TRUE(h.single_coin);
  // No key was set in this test, so the carried value, serial number and denomination of a Type 10
  // file can be read while the wallet is locked.
  EXPECT_EQ(h.value24, 0x0ABCDEu);
  EXPECT_EQ(sn, 123456u);
  EXPECT_EQ(dn, 2);

  // A TKv3 header alone: enough for the probe, not for a serial number.
  const std::string path = dir_ + "/header_only.bin";
  Bytes single = test_read_bytes(testdata("coin_single.bin"));
  test_write_file(path, Bytes(single.begin(), single.begin() + 32));
  EXPECT_EQ(coin_file_read_header(path.c_str(), &h, nullptr, nullptr), RESULT_SUCCESS);
  // Asking for the serial number makes the probe read on past byte 32, where this file ends. The
  // same file passes when both outputs are null.
  EXPECT_EQ(coin_file_read_header(path.c_str(), &h, &sn, nullptr), RESULT_CORRUPT_FILE);
}

TEST_F(CoinFile, RawAndSaltReaders) {
  const std::string type10 = testdata("coin_type10.bin");
  const std::string single = testdata("coin_single.bin");
  const std::string missing = dir_ + "/missing.bin";
  Bytes damaged = test_read_bytes(type10);
  // The damage is in the body, away from the salt, so only a reader that verifies the checksum can
  // notice it.
  damaged[300] ^= 1;
  const std::string bad = dir_ + "/bad.bin";
  test_write_file(bad, damaged);

  uint8_t raw[612];
  uint8_t salt[16];
  EXPECT_EQ(coin_type10_read_raw(type10.c_str(), raw), RESULT_SUCCESS);
  EXPECT_EQ(coin_type10_read_raw(single.c_str(), raw), RESULT_CORRUPT_FILE);
  EXPECT_EQ(coin_type10_read_raw(missing.c_str(), raw), RESULT_FILE_ERROR);

  ASSERT_EQ(coin_type10_read_salt(type10.c_str(), salt), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(salt, golden_salt(), 16), 0);
  EXPECT_EQ(coin_type10_read_salt(bad.c_str(), salt), RESULT_SUCCESS);  // no check
  // The two salt readers name the same TKv3 file differently: unsupported format here, corrupt
  // file from the checked one below. Callers that branch on the result must know which they
  // called.
  EXPECT_EQ(coin_type10_read_salt(single.c_str(), salt), RESULT_FORMAT_UNSUPPORTED);
  EXPECT_EQ(coin_type10_read_salt(missing.c_str(), salt), RESULT_FILE_ERROR);

  EXPECT_EQ(coin_type10_read_salt_checked(type10.c_str(), salt), RESULT_SUCCESS);
  EXPECT_EQ(coin_type10_read_salt_checked(bad.c_str(), salt), RESULT_CRC_ERROR);
  EXPECT_EQ(coin_type10_read_salt_checked(single.c_str(), salt), RESULT_CORRUPT_FILE);
  EXPECT_EQ(coin_type10_read_salt_checked(missing.c_str(), salt), RESULT_FILE_ERROR);
}

// Needs no wallet or session, since these functions work on memory alone.
TEST(CoinFileCodec, SealAndEncodeRefuseInvalidCoins) {
  uint8_t out[612];
  CoinRecord coin = golden_type10();
  // One more than fits: the carried value has 24 bits, so 0xFFFFFF is the largest accepted.
  coin.carried_value = 0x1000000;
  EXPECT_EQ(coin_type10_seal(out, &coin, golden_key(), golden_salt(), golden_nonce(), nullptr), RESULT_INVALID_PARAM);
  coin.carried_value = 0xFFFFFF;
  EXPECT_EQ(coin_type10_seal(out, &coin, golden_key(), golden_salt(), golden_nonce(), nullptr), RESULT_SUCCESS);
  coin.serial_number = 0;
  EXPECT_EQ(coin_type10_seal(out, &coin, golden_key(), golden_salt(), golden_nonce(), nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(coin_tkv3_encode(&coin, out), RESULT_INVALID_PARAM);
  coin.serial_number = 5;
  coin.denomination = 12;
  EXPECT_EQ(coin_tkv3_encode(&coin, out), RESULT_INVALID_PARAM);
  // The lowest denomination allowed, matching the -9 that the Type 10 parser refuses.
  coin.denomination = -8;
  EXPECT_EQ(coin_tkv3_encode(&coin, out), RESULT_SUCCESS);
  // Both coins are identical and the last call still succeeds, so the encoder does not look for
  // duplicates; that is left to its callers.
  std::vector<CoinRecord> many(2, coin);
  std::vector<uint8_t> buffer(coin_tkv3_multi_size(2));
  // Encoding no coins is refused, although the multi-coin reader accepts a file with a count of 0.
  EXPECT_EQ(coin_tkv3_multi_encode(many.data(), 0, buffer.data(), buffer.size()), RESULT_INVALID_PARAM);
  // Two coins need 32 + 2 * 407 = 846 bytes; 845 is refused up front.
  EXPECT_EQ(coin_tkv3_multi_encode(many.data(), 2, buffer.data(), buffer.size() - 1), RESULT_INVALID_PARAM);
  EXPECT_EQ(coin_tkv3_multi_encode(many.data(), 2, buffer.data(), buffer.size()), RESULT_SUCCESS);
}

}  // namespace

namespace {

// A FIFO named like a coin file is refused at once instead of stalling the reader.
TEST_F(CoinFile, FifoNamedLikeACoinFileIsRefusedWithoutBlocking) {
  // Opening a FIFO for reading normally waits until a writer appears, and none ever does here. A
  // regression would therefore show as a hanging test rather than a failed check.
  const std::string fifo = dir_ + "/1.unit.100.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  CoinRecord coin;
  EXPECT_EQ(coin_file_read(fifo.c_str(), &coin), RESULT_FILE_ERROR);
}

}  // namespace
