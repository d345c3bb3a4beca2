/*
 * Walks the coin files of the registered wallets, sorts them by how they are encrypted, and turns
 * the tally into a boot-time lock decision. t10_scan_counts and t10_boot_scan build on
 * t10_scan_wallet_files, which descends through scan_folder to scan_file and adds up one
 * WalletCounts per wallet. Separately, t10_confirm_candidate_key asks nodes about one coin through
 * providers held in atomic slots, so the setters have to run before a confirmation can be
 * conclusive. Doubt is reported rather than hidden: an unreadable entry clears the result's
 * complete flag, and the boot check then locks.
 */
#include "coins/t10_scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "coins/coin_file.h"
#include "coins/session_check.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/coin_record.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/unique_fd.h"

namespace {

// Node status bytes of a detect answer (on the wire).
constexpr uint8_t kAllPass = 241;
constexpr uint8_t kAllFail = 242;
// Gives no verdict by itself; t10_tally_report then looks at the coin status of that node.
constexpr uint8_t kMixed = 243;

// Null means not installed. Setters go through install_once, so a slot that has been filled keeps
// its function while the program runs.
std::atomic<T10DetectProvider> g_detect{nullptr};
std::atomic<T10DetectHashProvider> g_detect_hash{nullptr};
std::atomic<T10HelperKeySearch> g_key_search{nullptr};
// Stays false until t10_boot_scan stores its verdict, so that scan has to run before anything
// relies on the flag.
std::atomic<bool> g_boot_locked{false};

// Counts of one wallet, folded into the fingerprint.
struct WalletCounts {
  uint32_t type10;
  uint32_t plaintext;
  uint32_t legacy;
  // Added to the result's total but not hashed by wallet_fingerprint; a change in this count alone
  // leaves the fingerprint as it was.
  uint32_t corrupt;
};

// Everything one scan collects across wallets.
struct ScanState {
  // Borrowed from the caller, like first_path. Its salt_count also says how many leading rows of
  // salts are filled.
  T10ScanResult* result;
  char* first_path;
  size_t first_size;
  uint8_t salts[T10_SCAN_SALT_MAX][T10_SALT_SIZE];
};

// Keeps distinct salts only: files with salts A, B, A leave salt_count at 2. Once the table is
// full, further new salts are dropped, so a count of T10_SCAN_SALT_MAX means at least that many.
void note_salt(ScanState* scan, const uint8_t salt[T10_SALT_SIZE]) {
  uint32_t held = scan->result->salt_count;
  for (uint32_t i = 0; i < held; ++i)
    if (memcmp(scan->salts[i], salt, T10_SALT_SIZE) == 0) return;
  if (held >= T10_SCAN_SALT_MAX) return;
  memcpy(scan->salts[held], salt, T10_SALT_SIZE);
  scan->result->salt_count = held + 1;
}

// Looks at one coin file; false when it could not be opened or its first
// byte read (the scan is then incomplete). A name that is not a regular file
// (a FIFO, a device, a folder) and an empty file hold no coin: they are
// reported and passed over, so that one stray entry cannot lock every wallet
// (the gate runs this scan under its mutex).
bool scan_file(ScanState* scan, const char* path, WalletCounts* counts) {
  UniqueFd fd;
  do {
    // Non-blocking: opening a FIFO for reading would wait for a writer.
    fd.reset(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  } while (!fd && errno == EINTR);
  if (!fd) return false;
  struct stat st;
  // Asks about the open descriptor, not the path, so the type and size belong to the very file
  // that is read below, even if the name is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    fd.reset();
    if (S_ISREG(st.st_mode))
      log_warn(LOG_CMD, "T10-SESSION: scan skipped an empty coin file: %s", path);
    else
      log_warn(LOG_CMD, "T10-SESSION: scan skipped a coin name that is not a regular file: %s", path);
    return true;
  }
  uint8_t bytes[TYPE10_FILE_SIZE];
  // The first byte alone picks the branch: Type 10 files have a fixed size and their own parser,
  // others go through the general header decoder.
  if (file_io_read_upto(fd.get(), bytes, 1) != 1) return false;
  if (bytes[0] != TYPE10_FILE_TYPE) {
    ssize_t n = file_io_read_upto(fd.get(), bytes + 1, TKV3_HEADER_SIZE - 1);
    fd.reset();
    CoinFileHeader header;
    // A short read is allowed; the decoder is told the real length, n plus the type byte already
    // held. Only single-coin TKV3 files are counted here; a header of another kind or one that
    // does not decode adds to no count.
    if (n >= 0 &&
        coin_file_header_decode(bytes, static_cast<size_t>(n) + 1, &header, nullptr, nullptr) == RESULT_SUCCESS &&
        header.kind == COIN_FILE_KIND_TKV3 && header.single_coin) {
      if (header.encryption_type == 0)
        ++counts->plaintext;
      else
        ++counts->legacy;
    }
    return true;
  }
  // Exact size is tested first, so a file that is too long or too short is never read further and
  // counts as corrupt.
  bool whole = st.st_size == TYPE10_FILE_SIZE &&
               file_io_read_upto(fd.get(), bytes + 1, TYPE10_FILE_SIZE - 1) == TYPE10_FILE_SIZE - 1;
  fd.reset();
  CoinType10Parsed parsed;
  if (!whole || coin_type10_parse(bytes, &parsed) != RESULT_SUCCESS) {
    // Returns true because the file was reached and judged; complete stays set, and the boot check
    // locks on corrupt_count instead.
    ++counts->corrupt;
    return true;
  }
  ++counts->type10;
  note_salt(scan, parsed.salt);
  // The empty string marks the path as not yet taken, so the first valid Type 10 file met wins and
  // later ones leave it alone. This relies on t10_scan_wallet_files clearing the buffer
  // beforehand.
  if (scan->first_path != nullptr && scan->first_size > 0 && scan->first_path[0] == '\0')
    snprintf(scan->first_path, scan->first_size, "%s", path);
  return true;
}

// Scans one folder; false when it exists but could not be read whole.
bool scan_folder(ScanState* scan, const char* folder, WalletCounts* counts) {
  DIR* dir = opendir(folder);
  // A folder that does not exist counts as an empty one; any other error makes the scan
  // incomplete.
  if (dir == nullptr) return errno == ENOENT;
  bool complete = true;
  bool failed = false;
  while (struct dirent* entry = wallet_dir_next(dir, &failed)) {
    const char* name = entry->d_name;
    size_t length = strlen(name);
    // The length test must come before the suffix compare, which would otherwise point ahead of
    // the name's start. The suffix match is case-sensitive.
    if (name[0] == '.' || length < 4 || strcmp(name + length - 4, ".bin") != 0) continue;
    char path[WALLET_PATH_SIZE];
    // A result as long as the buffer means the path was cut and could name another file, so it is
    // not opened. Either failure marks the folder incomplete, but the loop goes on to count the
    // rest.
    if (snprintf(path, sizeof path, "%s/%s", folder, name) >= static_cast<int>(sizeof path) ||
        !scan_file(scan, path, counts))
      complete = false;
  }
  closedir(dir);
  return complete && !failed;
}

// Notes the wallet's session check record; false when it is there but could not be read.
bool scan_check_record(T10ScanResult* result, const char* wallet) {
  uint8_t salt[T10_SALT_SIZE];
  const CoreResult rc = session_check_salt(wallet, salt);
  if (rc == RESULT_NOT_FOUND) return true;
  if (rc != RESULT_SUCCESS) return false;
  // Only the first record found supplies check_salt; later wallets just raise the count.
  if (result->check_records++ == 0) memcpy(result->check_salt, salt, sizeof salt);
  return true;
}

// One FNV-1a style round, XOR then multiply, wrapping modulo 2^64. The result depends on the order
// of the values.
uint64_t fingerprint_step(uint64_t h, uint64_t value) { return (h ^ value) * T10_SCAN_FINGERPRINT_PRIME; }

uint64_t wallet_fingerprint(const char* path, const WalletCounts& counts) {
  uint64_t h = T10_SCAN_FINGERPRINT_BASIS;
  // Read as unsigned so that path bytes above 127 are not sign-extended into the upper bits of the
  // hash.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != '\0'; ++p)
    h = fingerprint_step(h, *p);
  // Each count is folded in as one whole value. The fixed order keeps one plaintext file distinct
  // from one Type 10 file; reordering these steps changes the fingerprints.
  h = fingerprint_step(h, counts.plaintext);
  h = fingerprint_step(h, counts.type10);
  h = fingerprint_step(h, counts.legacy);
  return h;
}

void log_fallback(int pass, int fail, int usable) {
  log_warn(LOG_CMD,
           "T10-SESSION: detect_hash unavailable/inconclusive (pass=%d fail=%d usable=%d) — falling back to "
           "encrypted detect",
           pass, fail, usable);
}

// False when the slot already held a provider (fn is then ignored).
template <typename Fn>
bool install_once(std::atomic<Fn>* slot, Fn fn) {
  // A null function is ignored without a warning and leaves the slot open. Otherwise the
  // compare-exchange lets exactly one of several racing callers install.
  if (fn == nullptr) return true;
  Fn expected = nullptr;
  return slot->compare_exchange_strong(expected, fn);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scan

CoreResult t10_scan_wallet_files(const char* wallet_filter, T10ScanResult* result, char* first_type10_path,
                                 size_t size) {
  if (result == nullptr) return RESULT_INVALID_PARAM;
  memset(result, 0, sizeof *result);
  result->complete = true;
  if (first_type10_path != nullptr && size > 0) first_type10_path[0] = '\0';

  char filter[WALLET_REGISTRY_PATH_SIZE] = "";
  const bool filtered = wallet_filter != nullptr && wallet_filter[0] != '\0';
  // A filter the registry cannot resolve is compared as typed. If it equals no registered path,
  // the loop skips every wallet and the result is zero counts with complete still true.
  if (filtered && wallet_registry_resolve(wallet_filter, filter, sizeof filter) != RESULT_SUCCESS)
    snprintf(filter, sizeof filter, "%s", wallet_filter);

  WalletRegistrySnapshot wallets;
  if (wallet_registry_snapshot(&wallets) != RESULT_SUCCESS) {
    // An unreadable registry still returns success, so callers must check complete before trusting
    // zero counts.
    result->complete = false;
    return RESULT_SUCCESS;
  }
  ScanState scan;
  memset(&scan, 0, sizeof scan);
  scan.result = result;
  scan.first_path = first_type10_path;
  scan.first_size = size;
  for (int w = 0; w < wallets.count; ++w) {
    const char* wallet = wallets.entries[w].path;
    if (filtered && strcmp(wallet, filter) != 0) continue;
    WalletCounts counts = {};
    for (int f = 0; f < WALLET_SCAN_FOLDER_COUNT; ++f) {
      char folder[WALLET_PATH_SIZE];
      // A failing folder does not stop the scan; the counts are then a lower bound and complete
      // tells so.
      if (wallet_folder_path(wallet, kWalletScanFolders[f], folder, sizeof folder) != RESULT_SUCCESS ||
          !scan_folder(&scan, folder, &counts))
        result->complete = false;
    }
    if (!scan_check_record(result, wallet)) result->complete = false;
    result->type10_count += counts.type10;
    result->plaintext_count += counts.plaintext;
    result->legacy_count += counts.legacy;
    result->corrupt_count += counts.corrupt;
    // XOR makes the total independent of the order of wallets in the registry. The path inside
    // each hash keeps two wallets with equal counts from cancelling out.
    result->fingerprint ^= wallet_fingerprint(wallet, counts);
  }
  wallet_registry_snapshot_free(&wallets);
  crypto_wipe(scan.salts, sizeof scan.salts);
  return RESULT_SUCCESS;
}

CoreResult t10_scan_counts(T10ScanResult* result_out) {
  if (result_out == nullptr) return RESULT_INVALID_PARAM;
  CoreResult rc = t10_scan_wallet_files(nullptr, result_out, nullptr, 0);
  // Incomplete results are stored too, with their complete flag cleared.
  if (rc == RESULT_SUCCESS) t10_encrypted_cache_store(result_out);
  return rc;
}

CoreResult t10_scan_summary(uint32_t* type10_out, uint32_t* plaintext_out, uint32_t* legacy_out) {
  T10ScanResult result;
  CoreResult rc = t10_scan_counts(&result);
  if (rc != RESULT_SUCCESS) return rc;
  if (type10_out != nullptr) *type10_out = result.type10_count;
  if (plaintext_out != nullptr) *plaintext_out = result.plaintext_count;
  if (legacy_out != nullptr) *legacy_out = result.legacy_count;
  // The outputs are already written at this point, so a caller that gets RESULT_ERROR still holds
  // the partial counts.
  return result.complete ? RESULT_SUCCESS : RESULT_ERROR;
}

// ---------------------------------------------------------------------------
// Boot check

bool t10_boot_scan() {
  T10ScanResult result;
  bool locked;
  if (t10_scan_counts(&result) != RESULT_SUCCESS) {
    // Zeroed so that the log line below prints defined values.
    memset(&result, 0, sizeof result);
    locked = true;
  } else if (!result.complete || result.type10_count > 0 || result.corrupt_count > 0) {
    locked = true;
  } else if (result.check_records > 0) {
    // Every coin was spent, the wallet is still encrypted.
    log_info(LOG_GEN, "BOOT: session check record in %d wallet(s) — encrypted, no Type 10 file left",
             static_cast<int>(result.check_records));
    locked = true;
  } else {
    // Plaintext coins alone do not lock: 3 plaintext files give false, while 3 plaintext and 1
    // legacy give true.
    locked = result.legacy_count > 0;
  }
  // A failed refresh can only add the lock, never lift it, and must be known before the flag is
  // published.
  if (t10_refresh_encrypted_cache() != RESULT_SUCCESS) locked = true;
  g_boot_locked.store(locked);
  log_info(LOG_GEN, "BOOT: encrypted=%d plaintext=%d legacy=%d corrupt=%d complete=%d locked=%d",
           static_cast<int>(result.type10_count), static_cast<int>(result.plaintext_count),
           static_cast<int>(result.legacy_count), static_cast<int>(result.corrupt_count), result.complete ? 1 : 0,
           locked ? 1 : 0);
  return locked;
}

bool t10_boot_is_locked() { return g_boot_locked.load(); }
void t10_boot_locked_clear() { g_boot_locked.store(false); }

// ---------------------------------------------------------------------------
// Key confirmation

// Log texts are literal: string arguments never reach the log.
void t10_set_detect_provider(T10DetectProvider fn) {
  if (!install_once(&g_detect, fn))
    log_warn(LOG_CMD, "T10-SESSION: detect provider already installed — ignoring subsequent set (one-shot lock-down)");
}
void t10_set_detect_hash_provider(T10DetectHashProvider fn) {
  if (!install_once(&g_detect_hash, fn))
    log_warn(LOG_CMD,
             "T10-SESSION: detect_hash provider already installed — ignoring subsequent set (one-shot lock-down)");
}
void t10_set_helper_key_search(T10HelperKeySearch fn) {
  if (!install_once(&g_key_search, fn))
    log_warn(LOG_CMD,
             "T10-SESSION: helper key search already installed — ignoring subsequent set (one-shot lock-down)");
}

// Turns one report for a single coin into node votes. Statuses 241, 241, 242 and a 243 whose coin
// status is authentic give pass 3, fail 1. Other values count for neither side, so the sum may be
// below COIN_NODE_COUNT; a null report gives 0 and 0.
void t10_tally_report(const T10DetectReport* report, int* pass_out, int* fail_out) {
  int pass = 0, fail = 0;
  if (report != nullptr) {
    for (int i = 0; i < COIN_NODE_COUNT; ++i) {
      uint8_t status = report->node_status[i];
      if (status == kAllPass) {
        ++pass;
      } else if (status == kAllFail) {
        ++fail;
      } else if (status == kMixed) {
        if (report->coin_status[i] == COIN_NODE_STATUS_AUTHENTIC_SUCCESS)
          ++pass;
        else if (report->coin_status[i] == COIN_NODE_STATUS_FAILED_SUCCESS)
          ++fail;
      }
    }
  }
  if (pass_out != nullptr) *pass_out = pass;
  if (fail_out != nullptr) *fail_out = fail;
}

// Tries detect-hash first and the encrypted detect only if that reaches no quorum. Success means
// just that the arguments were valid; an inconclusive check also returns it, so callers must judge
// by the counts.
CoreResult t10_confirm_candidate_key(const CoinRecord* coin, int* pass_out, int* fail_out, int* usable_out) {
  if (coin == nullptr || pass_out == nullptr || fail_out == nullptr || usable_out == nullptr)
    return RESULT_INVALID_PARAM;
  *pass_out = *fail_out = *usable_out = 0;

  // Providers get a mutable copy, which keeps the caller's coin untouched.
  CoinRecord copy = *coin;
  T10HelperKey key;
  memset(&key, 0, sizeof key);
  T10DetectReport report;
  int pass = 0, fail = 0;
  bool decided = false;

  T10DetectHashProvider detect_hash = g_detect_hash.load();
  if (detect_hash != nullptr) {
    memset(&report, 0, sizeof report);
    if (detect_hash(&copy, 1, &report) != RESULT_SUCCESS) {
      log_fallback(0, 0, 0);
    } else {
      t10_tally_report(&report, &pass, &fail);
      log_info(LOG_CMD, "T10-SESSION: confirm detect_hash pass=%d fail=%d usable=%d", pass, fail, pass + fail);
      // A quorum of refusals settles the matter just as a quorum of passes does.
      if (pass >= COIN_NODE_QUORUM || fail >= COIN_NODE_QUORUM)
        decided = true;
      else
        log_fallback(pass, fail, pass + fail);
    }
  } else {
    log_fallback(0, 0, 0);
  }

  if (!decided) {
    // Definite answers of detect-hash that decide nothing are kept for when
    // the encrypted detect cannot run: they still tell a caller that nodes
    // refused the key rather than stayed silent.
    const int hash_pass = pass, hash_fail = fail;
    pass = fail = 0;
    T10DetectProvider detect = g_detect.load();
    T10HelperKeySearch search = g_key_search.load();
    // Taken afresh, since detect-hash may have written to the copy.
    copy = *coin;
    if (detect == nullptr) {
      log_warn(LOG_CMD, "T10-SESSION: no detect provider installed — confirmation inconclusive (candidate)");
    } else if (search == nullptr ||
               (search(coin->serial_number, &key) != RESULT_SUCCESS && search(0, &key) != RESULT_SUCCESS)) {
      log_warn(LOG_CMD, "T10-SESSION: no KALDU helper key for confirmation — staying candidate (inconclusive)");
    } else {
      memset(&report, 0, sizeof report);
      CoreResult rc = detect(&key, &copy, 1, &report);
      if (rc != RESULT_SUCCESS) {
        log_warn(LOG_CMD, "T10-SESSION: detect_execute_ex returned %d — inconclusive", rc);
      } else {
        t10_tally_report(&report, &pass, &fail);
        log_info(LOG_CMD, "T10-SESSION: confirm detect pass=%d fail=%d usable=%d (raw fail_count=%d error_count=%d)",
                 pass, fail, pass + fail, report.fail_count, report.error_count);
      }
    }
    // The two rounds are never added together. With 3 and 2 from detect-hash, an encrypted detect
    // that yields 0 and 0 reports 3 and 2, while one that yields 1 and 0 reports 1 and 0.
    if (pass + fail == 0) {
      pass = hash_pass;
      fail = hash_fail;
    }
  }

  // Every path past the argument check ends here, so the coin copy and helper key do not linger on
  // the stack. An early return added above would skip this.
  crypto_wipe(&copy, sizeof copy);
  crypto_wipe(&key, sizeof key);
  crypto_wipe(&report, sizeof report);
  *pass_out = pass;
  *fail_out = fail;
  *usable_out = pass + fail;
  return RESULT_SUCCESS;
}

#ifdef OMBRIX_FAILPOINTS
// Empties the slots so that a test can install providers again, which install_once otherwise
// refuses.
void t10_scan_test_reset() {
  g_detect.store(nullptr);
  g_detect_hash.store(nullptr);
  g_key_search.store(nullptr);
  g_boot_locked.store(false);
}
#endif
