// libFuzzer target: the wallet files coins reads back, as a damaged disk or a
// user could hand them over. Input: one selector byte, then the file.
// Selector mod 9: 0 an export journal (the byte codec), 1 a deposit (POWN)
// journal, 2 a recovery journal of the locker download or make change (plain
// or sealed, then both payload readers), 3 transactions.csv, 4 the wallet registry, 5 a PNG template an
// image is made from, 6 the remembered template name, 7 a file dropped into
// Import (classification, the coin reader and the coin file name reader),
// 8 a file dropped into the Import folder of a second wallet, unpacked (a
// name byte picks its extension, then the file).
// Everything lives in a private scratch folder; the session holds the key of
// the seed journals so the sealed paths open.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/coin_export.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_image.h"
#include "coins/coin_import.h"
#include "coins/deposit_journal.h"
#include "coins/locker_download.h"
#include "coins/locker_journal.h"
#include "coins/make_change.h"
#include "coins/t10_session.h"
#include "coins/tx_list.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/coin_status.h"
#include "core/file_io.h"
#include "core/fuzz_test_support.h"
#include "core/platform.h"

namespace {

using fuzz_scratch::check;

const char kCoinName[] = "1 TK #100.bin";

// The wallet: a Bank holding one coin, so a template can become an image.
const std::string& wallet() {
  static const std::string path = [] {
    const std::string w = fuzz_scratch::folder() + "/Wallet";
    CoinRecord coin;
    memset(&coin, 0, sizeof coin);
    coin.serial_number = 100;
    coin.denomination = 0;
    for (int n = 0; n < COIN_NODE_COUNT; ++n)
      for (int i = 0; i < COIN_AN_SIZE; ++i) coin.an[n][i] = (uint8_t)(n * 16 + i);
    uint8_t bytes[TKV3_SINGLE_FILE_SIZE];
    if (coin_tkv3_encode(&coin, bytes) != RESULT_SUCCESS) abort();
    if (!fuzz_scratch::write(fuzz_scratch::path("Wallet/Bank/" + std::string(kCoinName)), bytes, sizeof bytes)) abort();
    fuzz_scratch::path("Wallet/Templates/x");
    fuzz_scratch::path("Wallet/Recovery/x");
    return w;
  }();
  return path;
}

void fuzz_export_journal(const uint8_t* data, size_t size) {
  ExportJournal j;
  memset(&j, 0, sizeof j);
  if (export_journal_decode(data, size, &j) != RESULT_SUCCESS) return;
  check(j.header.entry_count >= 1 && j.header.entry_count <= 1000 && j.entries != nullptr);
  const size_t n = export_journal_size(j.header.entry_count);
  std::vector<uint8_t> again(n);
  check(export_journal_encode(&j, again.data(), again.size()) == RESULT_SUCCESS);
  ExportJournal back;
  memset(&back, 0, sizeof back);
  check(export_journal_decode(again.data(), again.size(), &back) == RESULT_SUCCESS);
  check(back.header.entry_count == j.header.entry_count && back.header.state == j.header.state);
  for (uint32_t i = 0; i < j.header.entry_count; ++i) {
    check(strcmp(back.entries[i].source, j.entries[i].source) == 0);
    check(back.entries[i].serial_number == j.entries[i].serial_number);
  }
  export_journal_free(&back);
  export_journal_free(&j);
}

void fuzz_deposit_journal(const std::string& file) {
  DepositJournal j;
  memset(&j, 0, sizeof j);
  if (deposit_journal_read(file.c_str(), &j) == RESULT_SUCCESS) {
    check(j.count == 0 || j.entries != nullptr);
    for (size_t i = 0; i < j.count; ++i)
      check(memchr(j.entries[i].file_name, 0, sizeof j.entries[i].file_name) != nullptr);
  }
  deposit_journal_free(&j);
}

void fuzz_recovery_journal(const char* name) {
  std::vector<uint8_t> payload;
  const CoreResult rc = recovery_journal_read(wallet().c_str(), name, &payload);
  if (rc != RESULT_SUCCESS) {
    check(payload.empty());
    return;
  }
  // The payload readers of both journal kinds that share the folder.
  locker_journal_payload_ok(payload.data(), payload.size());
  make_change_journal_payload_ok(payload.data(), payload.size());
}

bool count_line(const char* line, void* user) {
  check(strlen(line) <= TX_LINE_PIECE_MAX);
  ++*static_cast<int*>(user);
  return true;
}

void fuzz_png_export(const char* template_path) {
  const std::string output = fuzz_scratch::path("out.png");
  const CoreResult rc = coin_png_export(wallet().c_str(), kCoinName, template_path, output.c_str());
  if (rc == RESULT_SUCCESS) {
    std::vector<uint8_t> png;
    FILE* f = fopen(output.c_str(), "rb");
    check(f != nullptr);
    uint8_t buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) png.insert(png.end(), buffer, buffer + got);
    fclose(f);
    check(png.size() >= COIN_IMAGE_CHUNK_SIZE + COIN_IMAGE_IEND_SIZE);
  }
  unlink(output.c_str());
}

void fuzz_import(const std::string& file, const std::string& text) {
  import_classify_file(file.c_str());
  import_detect_file_kind(file.c_str());
  ImportContext context;
  memset(&context, 0, sizeof context);
  context.wallet_path = wallet().c_str();
  CoinRecord* coins = nullptr;
  size_t count = 0;
  if (import_read_coin_file(file.c_str(), &context, &coins, &count) == RESULT_SUCCESS) check(count == 0 || coins);
  coin_records_free(coins);
  uint32_t serial = 0;
  coin_file_name_parse_sn(text.c_str(), &serial);
  coin_file_name_is_bin(text.c_str());
}

// The unpacking wallet: its Bank holds the same coin, so a dropped copy is
// a duplicate. Everything the last input left elsewhere is removed first.
void fuzz_unpack(const uint8_t* data, size_t size) {
  if (size < 1) return;
  static const std::string w = [] {
    const std::string path = fuzz_scratch::folder() + "/Unpack";
    std::error_code ignored;
    std::filesystem::create_directories(path + "/Bank", ignored);
    std::filesystem::copy_file(wallet() + "/Bank/" + kCoinName, path + "/Bank/" + kCoinName, ignored);
    return path;
  }();
  for (int folder : {WALLET_FOLDER_IMPORT, WALLET_FOLDER_SUSPECT, WALLET_FOLDER_IMPORTED, WALLET_FOLDER_CORRUPTED,
                     WALLET_FOLDER_DUPLICATES, WALLET_FOLDER_TRASH}) {
    char path[WALLET_PATH_SIZE];
    std::error_code ignored;
    if (wallet_folder_path(w.c_str(), folder, path, sizeof path) == RESULT_SUCCESS)
      std::filesystem::remove_all(path, ignored);
  }
  std::error_code ignored;
  std::filesystem::remove_all(w + "/" IMPORT_ENCRYPTED_DIR, ignored);
  static const char* const kNames[] = {"dropped.bin", "dropped.stack", "dropped.png", "dropped.zip", "dropped"};
  const std::string file = fuzz_scratch::path("Unpack/Import/" + std::string(kNames[data[0] % 5]));
  if (!fuzz_scratch::write(file, data + 1, size - 1)) return;
  ImportContext context;
  memset(&context, 0, sizeof context);
  context.wallet_path = w.c_str();
  context.tag = "fuzz";
  context.check_duplicates = 1;
  UnpackResult result;
  if (import_unpack_folder(&context, &result) != RESULT_SUCCESS) return;
  check(result.files_seen == 1 && result.corrupted <= 1 && result.tkv1_parked + result.tkv2_parked <= 1);
  check(result.coins_unpacked >= 0 && result.duplicates >= 0 && result.errors >= 0);
  // The file left Import unless one of its coins could not be written.
  check(result.errors > 0 || !file_io_exists(file.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::quiet_logs();
  platform_set_data_dir(fuzz_scratch::folder().c_str());
  // The key and salt the sealed seed journals were written under.
  uint8_t key[32], salt[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(0xA0 + i);
  t10_key_set(key, salt);
  wallet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  switch (data[0] % 9) {
    case 0:
      fuzz_export_journal(body, length);
      break;
    case 1: {
      const std::string file = fuzz_scratch::path("Wallet/Recovery/deposit.pjournal");
      if (fuzz_scratch::write(file, body, length)) fuzz_deposit_journal(file);
      break;
    }
    case 2: {
      const std::string file = fuzz_scratch::path("Wallet/Recovery/0123456789abcdef.lockerdl");
      if (fuzz_scratch::write(file, body, length)) fuzz_recovery_journal("0123456789abcdef.lockerdl");
      break;
    }
    case 3: {
      const std::string file = fuzz_scratch::path("Wallet/transactions.csv");
      int lines = 0;
      if (fuzz_scratch::write(file, body, length))
        check(transactions_read(wallet().c_str(), count_line, &lines) == RESULT_SUCCESS);
      break;
    }
    case 4: {
      const std::string file = fuzz_scratch::path(WALLET_REGISTRY_FILE);
      if (fuzz_scratch::write(file, body, length)) wallet_registry_load(fuzz_scratch::folder().c_str());
      break;
    }
    case 5: {
      const std::string file = fuzz_scratch::path("template.png");
      if (fuzz_scratch::write(file, body, length)) fuzz_png_export(file.c_str());
      break;
    }
    case 6: {
      const std::string file = fuzz_scratch::path("Wallet/last_png_template.txt");
      if (!fuzz_scratch::write(file, body, length)) break;
      char name[COIN_IMAGE_PATH_SIZE];
      check(png_template_load_last(wallet().c_str(), name, sizeof name) == RESULT_SUCCESS);
      fuzz_png_export(nullptr);
      break;
    }
    case 8:
      fuzz_unpack(body, length);
      break;
    default: {
      const std::string file = fuzz_scratch::path("Wallet/Import/dropped.bin");
      const std::string text(reinterpret_cast<const char*>(body), strnlen(reinterpret_cast<const char*>(body), length));
      if (fuzz_scratch::write(file, body, length)) fuzz_import(file, text);
      break;
    }
  }
  return 0;
}
