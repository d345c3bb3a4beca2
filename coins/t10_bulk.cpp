/*
 * Converts the coin files of registered wallets in place between plaintext and Type 10, and
 * reports the state of single files without changing them. A bulk run enters the wallet gate
 * exclusively, passes start_checks and then sends each listed file through encrypt_file or
 * decrypt_file. Both converters capture the file's bytes, make a token over them, decode the coin
 * from that same capture and hand the token to the writer with the authority. A shared Walk
 * carries the authority and the caller's counts, and the authority is checked again before each
 * file and before each write. The counting and file state functions enter no gate and need no
 * authority.
 */
#include "coins/t10_bulk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "coins/coin_file.h"
#include "coins/coin_file_write.h"
#include "coins/recovery_pending.h"
#include "coins/session_check.h"
#include "coins/t10_scan.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/wallet_gate.h"

namespace {

enum class Direction { kEncrypt, kDecrypt };

// Everything one folder walk needs; the counts are the caller's.
struct Walk {
  Direction direction;
  // Borrowed from the caller for the whole run. Encryption takes its key and salt from here.
  const T10Authority* authority;
  // Updated file by file, so a progress callback sees running numbers and a stopped run still
  // leaves what it had done.
  T10BulkCounts* counts;
  // Handed to the callback unread, as is callback_user.
  const char* user_data;
  T10BulkProgressFn callback;
  void* callback_user;
};

const char* prefix(Direction direction) {
  return direction == Direction::kEncrypt ? "T10-BULK-ENCRYPT" : "T10-BULK-DECRYPT";
}

// Log texts are literal: the path argument reaches the log masked.
void warn(Direction direction, const char* what, const char* path) {
  log_warn(LOG_CMD, "%s: %s %s", prefix(direction), what, path);
}

void warn_code(Direction direction, const char* what, const char* path, int code) {
  log_warn(LOG_CMD, "%s: %s %s (%d)", prefix(direction), what, path, code);
}

// Wipes a byte buffer on every way out.
struct WipedBytes {
  uint8_t* data = nullptr;
  size_t size = 0;
  // Size is set before the allocation is known to have worked, so the null test keeps a failed
  // allocation from being wiped. The wipe has to come before the release.
  ~WipedBytes() {
    if (data != nullptr) crypto_wipe(data, size);
    delete[] data;
  }
};

// Called before the file is converted, so processed includes files that are later skipped or fail,
// and the callback sees the current file counted without its outcome. There is no closing call:
// with an interval of 10, 25 files would report at 10 and 20 only.
void count_processed(const Walk& walk) {
  ++walk.counts->processed;
  if (walk.callback != nullptr && walk.counts->processed % T10_BULK_PROGRESS_EVERY == 0)
    walk.callback(walk.user_data, walk.counts, walk.callback_user);
}

// What a conversion step tells the folder walk: go on, or stop with a code.
enum class Step { kNext, kStop };

// Reads a file's header; a file whose header cannot be read counts as an error.
bool read_header_counted(const Walk& walk, const char* path, CoinFileHeader* header) {
  if (coin_file_read_header(path, header, nullptr, nullptr) == RESULT_SUCCESS) return true;
  ++walk.counts->errors;
  return false;
}

// Opens a file for capture; on failure the walk's errors count it.
int open_counted(const Walk& walk, const char* path) {
  int fd = file_io_open_read(path);
  if (fd < 0) {
    warn(walk.direction, "open failed", path);
    ++walk.counts->errors;
  }
  return fd;
}

// The token over the captured bytes; false (counted) when it cannot be made.
bool make_token(const Walk& walk, const char* path, const uint8_t* bytes, size_t size, ExactBytesToken* token) {
  if (coin_file_token_from_bytes(bytes, size, token) == RESULT_SUCCESS) return true;
  warn(walk.direction, "token hash failed", path);
  ++walk.counts->errors;
  return false;
}

// Whether the walk's authority still holds; when not, the coin is wiped and
// the walk stops cancelled.
bool authority_holds(const Walk& walk, CoinRecord* coin, CoreResult* stop_rc) {
  if (t10_authority_check(walk.authority)) return true;
  crypto_wipe(coin, sizeof *coin);
  *stop_rc = RESULT_CANCELLED;
  return false;
}

// Counts what writing one file answered into the walk's counts (`written`
// on success) and tells whether the walk goes on: a session change or an
// unconfirmed sync stops it.
Step after_write(const Walk& walk, const char* path, CoreResult rc, uint32_t* written, CoreResult* stop_rc) {
  T10BulkCounts* counts = walk.counts;
  switch (rc) {
    case RESULT_SUCCESS:
      ++*written;
      return Step::kNext;
    // A busy file counts twice, under busy and under errors. The rest of the folder is still
    // tried, but the run then ends with RESULT_ERROR.
    case RESULT_BUSY:
      ++counts->busy;
      ++counts->errors;
      return Step::kNext;
    // A session change is not the file's fault, so no error is counted.
    case RESULT_CANCELLED:
      *stop_rc = RESULT_CANCELLED;
      return Step::kStop;
    // Counted as an error and not as written, since the result on disk is not assured; going on
    // would pile up more files in that state.
    case RESULT_DURABILITY_UNCERTAIN:
      ++counts->errors;
      *stop_rc = rc;
      return Step::kStop;
    default:
      warn_code(walk.direction, "write failed", path, rc);
      ++counts->errors;
      return Step::kNext;
  }
}

// Encrypts one plaintext file in place. Sets *stop_rc and answers kStop when
// the walk must end.
Step encrypt_file(const Walk& walk, const char* path, CoreResult* stop_rc) {
  T10BulkCounts* counts = walk.counts;
  CoinFileHeader header;
  if (!read_header_counted(walk, path, &header)) return Step::kNext;
  // An op_id other than 0 marks a first encryption. With op_id 0 a Type 10 file is simply done
  // already, which lets a repeated run pass over what an earlier one converted.
  if (header.kind == COIN_FILE_KIND_TYPE10) {
    if (walk.authority->op_id != 0) {
      // A first encryption starts from plaintext only: a Type 10 file means
      // another key's coins are here.
      log_error(LOG_CMD, "T10-BULK-ENCRYPT: Type 10 encountered mid-ESTABLISHING — aborting: %s", path);
      ++counts->errors;
      *stop_rc = RESULT_ERROR;
      return Step::kStop;
    }
    ++counts->already;
    return Step::kNext;
  }
  // Skips leave errors alone, so a run can end in RESULT_SUCCESS while such files keep their old
  // form; multi_coin and skipped tell the caller.
  if (!header.single_coin) {
    log_warn(LOG_CMD, "T10-BULK-ENCRYPT: skipping multi-coin %s", path);
    ++counts->multi_coin;
    ++counts->skipped;
    return Step::kNext;
  }
  if (header.encryption_type != 0) {
    ++counts->skipped;
    return Step::kNext;
  }

  // The exact bytes the replacement must still find.
  int fd = open_counted(walk, path);
  if (fd < 0) return Step::kNext;
  struct stat st;
  WipedBytes bytes;
  // The size is looked at only after fstat succeeded. Its bounds rule out an empty file and cap
  // the allocation below.
  bool captured = fstat(fd, &st) == 0 && st.st_size >= 1 && st.st_size <= T10_BULK_TOKEN_MAX;
  if (captured) {
    bytes.size = static_cast<size_t>(st.st_size);
    bytes.data = new (std::nothrow) uint8_t[bytes.size];
    // The read must return exactly the size fstat gave, so a file that shrank in between is
    // refused. A failed allocation ends in the same error path instead of an exception.
    captured =
        bytes.data != nullptr && file_io_read_upto(fd, bytes.data, bytes.size) == static_cast<ssize_t>(bytes.size);
  }
  // The write below goes by path, not by this descriptor; the token is what ties the two together.
  close(fd);
  if (!captured) {
    warn(walk.direction, "token capture failed", path);
    ++counts->errors;
    return Step::kNext;
  }
  ExactBytesToken token;
  if (!make_token(walk, path, bytes.data, bytes.size, &token)) return Step::kNext;
  // The coin comes from the same bytes the token covers.
  CoinRecord coin;
  CoreResult rc = coin_tkv3_decode(bytes.data, bytes.size, &coin);
  if (rc != RESULT_SUCCESS) {
    // Wiped on failure too, in case decoding had filled part of the coin.
    crypto_wipe(&coin, sizeof coin);
    warn_code(walk.direction, "read failed", path, rc);
    ++counts->errors;
    return Step::kNext;
  }
  if (!authority_holds(walk, &coin, stop_rc)) return Step::kStop;
  rc = coin_file_save_type10(path, &coin, walk.authority->key, walk.authority->salt, walk.authority, &token);
  // Wiped before the answer is looked at, so no outcome leaves the coin's numbers on the stack.
  crypto_wipe(&coin, sizeof coin);
  // Handled here because after_write would take this code for a failed write and count an error.
  if (rc == RESULT_NO_CHANGE) {
    ++counts->already;
    return Step::kNext;
  }
  return after_write(walk, path, rc, &counts->encrypted, stop_rc);
}

// Decrypts one Type 10 file in place.
Step decrypt_file(const Walk& walk, const char* path, CoreResult* stop_rc) {
  T10BulkCounts* counts = walk.counts;
  CoinFileHeader header;
  if (!read_header_counted(walk, path, &header)) return Step::kNext;
  // Anything that is not Type 10 counts as done, so a decryption that stopped halfway can be run
  // again.
  if (header.kind != COIN_FILE_KIND_TYPE10) {
    ++counts->already;
    return Step::kNext;
  }
  if (!header.single_coin) {
    ++counts->multi_coin;
    ++counts->skipped;
    return Step::kNext;
  }

  int fd = open_counted(walk, path);
  if (fd < 0) return Step::kNext;
  // A Type 10 file has one fixed size, so a stack buffer does, where encryption has to allocate.
  uint8_t bytes[TYPE10_FILE_SIZE];
  ssize_t n = file_io_read_upto(fd, bytes, sizeof bytes);
  close(fd);
  // Fewer bytes than a whole Type 10 file cannot be opened, so the file is counted as an error and
  // left as it is.
  if (n != static_cast<ssize_t>(sizeof bytes)) {
    warn(walk.direction, "short read (token)", path);
    ++counts->errors;
    return Step::kNext;
  }
  ExactBytesToken token;
  if (!make_token(walk, path, bytes, sizeof bytes, &token)) return Step::kNext;
  CoinRecord coin;
  // No key is passed, while encryption passes the one in the authority. The authority check that
  // follows makes sure the walk's session still stands before plaintext is written.
  CoreResult rc = coin_type10_open(bytes, &coin);
  crypto_wipe(bytes, sizeof bytes);
  if (rc != RESULT_SUCCESS) {
    crypto_wipe(&coin, sizeof coin);
    // Only the log text differs for a missing or unconfirmed key; either way the file counts as an
    // error and the walk goes on.
    warn_code(walk.direction, rc == RESULT_LOCKED || rc == RESULT_KEY_UNCONFIRMED ? "locked/unreadable" : "read failed",
              path, rc);
    ++counts->errors;
    return Step::kNext;
  }
  if (!authority_holds(walk, &coin, stop_rc)) return Step::kStop;
  rc = coin_file_replace_plaintext_tok(path, &coin, walk.authority, &token);
  crypto_wipe(&coin, sizeof coin);
  return after_write(walk, path, rc, &counts->decrypted, stop_rc);
}

// One folder of one wallet. 0 when the walk went through (errors, if any,
// are in the counts); 9, 1 or 28 when it stopped; the scan's code when the
// folder could not be listed.
CoreResult walk_folder(const Walk& walk, const char* wallet, int folder_index) {
  CoinFileList list;
  memset(&list, 0, sizeof list);
  CoreResult rc = wallet_scan_folder_lenient(wallet, folder_index, &list);
  if (rc != RESULT_SUCCESS) {
    ++walk.counts->errors;
    log_warn(LOG_CMD, "%s: wallet_scan_folder failed (%d) for %s", prefix(walk.direction), rc,
             wallet_folder_name(folder_index) != nullptr ? wallet_folder_name(folder_index) : "?");
    return rc;
  }
  // Stays RESULT_SUCCESS unless the authority is lost or a converter sets it before answering
  // kStop. Errors of single files do not show here; the callers derive them from the counts.
  CoreResult stop_rc = RESULT_SUCCESS;
  for (size_t i = 0; i < list.count; ++i) {
    // Asked before the file is counted, so a cancelled walk does not report a file it never
    // touched as processed.
    if (!t10_authority_check(walk.authority)) {
      stop_rc = RESULT_CANCELLED;
      break;
    }
    count_processed(walk);
    // Points into the list, which is why the list is freed only after the loop.
    const char* path = list.entries[i].path;
    Step step =
        walk.direction == Direction::kEncrypt ? encrypt_file(walk, path, &stop_rc) : decrypt_file(walk, path, &stop_rc);
    if (step == Step::kStop) break;
  }
  coin_file_list_free(&list);
  return stop_rc;
}

// Tells only that the authority was filled in; whether it still matches the session is for
// t10_authority_check.
bool authority_filled(const T10Authority* authority) { return authority != nullptr && authority->valid != 0; }

// Decryption writes plaintext: only a confirmed session may order it.
bool decrypt_allowed(const T10Authority* authority) {
  T10SessionState state = t10_session_state();
  // An op_id other than 0 belongs to a first encryption still under way, so it cannot order
  // plaintext even in a confirmed state.
  if (state == T10_CONFIRMED && authority->op_id == 0) return true;
  log_warn(LOG_CMD, "T10-BULK-DECRYPT: refused — requires CONFIRMED authority (state=%d op_id=%llu)",
           static_cast<int>(state), static_cast<unsigned long long>(authority->op_id));
  return false;
}

// Journals of interrupted coin operations are written in the wallets' form
// of the moment; converting the wallets under them would strand them.
bool recovery_blocks(Direction direction) {
  // Counts journals of all registered wallets, even when the run is for one wallet or folder. The
  // count is -1 when a wallet's Recovery path does not fit, and since only 0 lets the run pass, a
  // wallet that cannot be looked at blocks it too.
  const int pending = wallet_recovery_pending_count();
  if (pending == 0) return false;
  if (direction == Direction::kEncrypt)
    log_warn(LOG_CMD, "T10-BULK-ENCRYPT: refused — %d recovery journal(s) pending", pending);
  else
    log_warn(LOG_CMD, "T10-BULK-DECRYPT: refused — %d recovery journal(s) pending", pending);
  return true;
}

// Holds the gate exclusively for a bulk run.
struct ExclusiveGate {
  // Must be checked right after construction: the object exists even when the gate was not
  // entered.
  CoreResult rc;
  explicit ExclusiveGate(const T10Authority* authority) : rc(wallet_gate_enter_exclusive(authority)) {}
  // Leaves only a gate that was entered, on whichever return ends the run.
  ~ExclusiveGate() {
    if (rc == RESULT_SUCCESS) wallet_gate_leave();
  }
};

// What every bulk run checks once it holds the gate; the counts are cleared
// when the run may go on.
CoreResult start_checks(Direction direction, const T10Authority* authority, T10BulkCounts* counts) {
  if (direction == Direction::kDecrypt && !decrypt_allowed(authority)) return RESULT_LOCKED;
  if (recovery_blocks(direction)) return RESULT_RECOVERY_PENDING;
  // A refusal above leaves the caller's counts untouched. From here on they are zero, so a run
  // cancelled by the next check reports no work.
  memset(counts, 0, sizeof *counts);
  if (!t10_authority_check(authority)) return RESULT_CANCELLED;
  return RESULT_SUCCESS;
}

// The registered wallet a filter names (its resolved form when it resolves).
void resolve_filter(const char* filter, char* out, size_t size) {
  // An unresolved filter is compared as written with the registered paths. If it equals none of
  // them, the run finds nothing to do and still answers RESULT_SUCCESS.
  if (wallet_registry_resolve(filter, out, size) != RESULT_SUCCESS) snprintf(out, size, "%s", filter);
}

// After a decryption, still inside the gate: a wallet left without any Type 10 file (valid or
// damaged) is no longer encrypted, so its check record goes. A removal that fails leaves the
// wallet counted as encrypted, never the other way round.
void drop_check_record(const char* wallet) {
  T10ScanResult scan;
  // Each doubt keeps the record: a failed or incomplete scan, a Type 10 file left over, or a
  // damaged one. With no record there is nothing to remove.
  if (t10_scan_wallet_files(wallet, &scan, nullptr, 0) != RESULT_SUCCESS || !scan.complete || scan.type10_count > 0 ||
      scan.corrupt_count > 0 || scan.check_records == 0)
    return;
  // The answer can be dropped because session_check_remove logs its own failure, and the
  // decryption itself has already succeeded.
  session_check_remove(wallet);
}

CoreResult bulk_run(Direction direction, const char* wallet_filter, const T10Authority* authority,
                    T10BulkCounts* counts, const char* user_data, T10BulkProgressFn callback, void* callback_user) {
  if (!authority_filled(authority) || counts == nullptr) return RESULT_INVALID_PARAM;
  // Declared ahead of the other locals, so the gate is held until everything below, the removal of
  // check records included, is done.
  ExclusiveGate gate(authority);
  if (gate.rc != RESULT_SUCCESS) return gate.rc;
  CoreResult rc = start_checks(direction, authority, counts);
  if (rc != RESULT_SUCCESS) return rc;
  int32_t total = 0;
  // The total serves progress only: when counting fails it stays 0 and the run goes on.
  if (t10_count_wallet_files(wallet_filter, &total) == RESULT_SUCCESS) counts->total = total;

  char filter[WALLET_REGISTRY_PATH_SIZE] = "";
  // A null or empty filter means every registered wallet.
  const bool filtered = wallet_filter != nullptr && wallet_filter[0] != '\0';
  if (filtered) resolve_filter(wallet_filter, filter, sizeof filter);
  WalletRegistrySnapshot wallets;
  rc = wallet_registry_snapshot(&wallets);
  if (rc != RESULT_SUCCESS) return rc;
  const Walk walk = {direction, authority, counts, user_data, callback, callback_user};
  rc = RESULT_SUCCESS;
  for (int w = 0; w < wallets.count && rc == RESULT_SUCCESS; ++w) {
    const char* wallet = wallets.entries[w].path;
    if (filtered && strcmp(wallet, filter) != 0) continue;
    for (int f = 0; f < WALLET_SCAN_FOLDER_COUNT; ++f) {
      rc = walk_folder(walk, wallet, kWalletScanFolders[f]);
      // The check comes after a whole folder. If one of three files in the first folder is busy,
      // the other two are still converted, errors is 1 and the second folder is not started.
      if (rc == RESULT_SUCCESS && counts->errors > 0) rc = RESULT_ERROR;
      if (rc != RESULT_SUCCESS) break;
    }
  }
  // Reached only when each folder went through without an error, so a stopped decryption keeps the
  // wallets' check records.
  if (direction == Direction::kDecrypt && rc == RESULT_SUCCESS) {
    for (int w = 0; w < wallets.count; ++w)
      if (!filtered || strcmp(wallets.entries[w].path, filter) == 0) drop_check_record(wallets.entries[w].path);
  }
  // The wallet paths used above point into the snapshot, so it is freed last.
  wallet_registry_snapshot_free(&wallets);
  return rc;
}

// The wallet is used as the path given, without the registry lookup of bulk_run. A folder run
// neither writes nor removes check records; it says nothing about the wallet's other folders.
CoreResult bulk_folder(Direction direction, const char* wallet, int folder_index, const T10Authority* authority,
                       T10BulkCounts* counts, const char* user_data, T10BulkProgressFn callback, void* callback_user) {
  if (wallet == nullptr || wallet[0] == '\0' || wallet_folder_name(folder_index) == nullptr ||
      !authority_filled(authority) || counts == nullptr)
    return RESULT_INVALID_PARAM;
  ExclusiveGate gate(authority);
  if (gate.rc != RESULT_SUCCESS) return gate.rc;
  CoreResult rc = start_checks(direction, authority, counts);
  if (rc != RESULT_SUCCESS) return rc;
  CoinFileList list;
  memset(&list, 0, sizeof list);
  // This listing is for the total alone; walk_folder lists the folder again. A failure here leaves
  // the total at 0 and is not reported, as the walk's own listing gives the code.
  if (wallet_scan_folder_lenient(wallet, folder_index, &list) == RESULT_SUCCESS)
    counts->total = static_cast<int32_t>(list.count);
  coin_file_list_free(&list);
  const Walk walk = {direction, authority, counts, user_data, callback, callback_user};
  rc = walk_folder(walk, wallet, folder_index);
  if (rc == RESULT_SUCCESS && counts->errors > 0) rc = RESULT_ERROR;
  return rc;
}

bool is_bin_name(const char* name) {
  size_t length = strlen(name);
  // The length test keeps the comparison from starting before the name, as it would for "ab".
  // "a.bin" passes; ".bin" and ".x.bin" fail on the leading dot, and "a.BIN" fails because case
  // counts.
  return name[0] != '.' && length >= 4 && strcmp(name + length - 4, ".bin") == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bulk runs

CoreResult t10_bulk_encrypt(const char* wallet_filter, const T10Authority* authority, T10BulkCounts* counts,
                            const char* user_data, T10BulkProgressFn callback, void* callback_user) {
  const CoreResult rc =
      bulk_run(Direction::kEncrypt, wallet_filter, authority, counts, user_data, callback, callback_user);
  // The password is set: the record that confirms it later without a coin.
  if (rc == RESULT_SUCCESS) session_check_write_all();
  return rc;
}

CoreResult t10_bulk_decrypt(const char* wallet_filter, const T10Authority* authority, T10BulkCounts* counts,
                            const char* user_data, T10BulkProgressFn callback, void* callback_user) {
  return bulk_run(Direction::kDecrypt, wallet_filter, authority, counts, user_data, callback, callback_user);
}

CoreResult t10_bulk_encrypt_folder(const char* wallet, int folder_index, const T10Authority* authority,
                                   T10BulkCounts* counts, const char* user_data, T10BulkProgressFn callback,
                                   void* callback_user) {
  return bulk_folder(Direction::kEncrypt, wallet, folder_index, authority, counts, user_data, callback, callback_user);
}

CoreResult t10_bulk_decrypt_folder(const char* wallet, int folder_index, const T10Authority* authority,
                                   T10BulkCounts* counts, const char* user_data, T10BulkProgressFn callback,
                                   void* callback_user) {
  return bulk_folder(Direction::kDecrypt, wallet, folder_index, authority, counts, user_data, callback, callback_user);
}

// A folder that cannot be listed does not end the count: the others are still added and the
// partial total comes back with RESULT_ERROR. If the wallet list itself fails, the total is 0.
CoreResult t10_count_wallet_files(const char* wallet_filter, int32_t* total_out) {
  if (total_out == nullptr) return RESULT_INVALID_PARAM;
  *total_out = 0;
  char filter[WALLET_REGISTRY_PATH_SIZE] = "";
  const bool filtered = wallet_filter != nullptr && wallet_filter[0] != '\0';
  if (filtered) resolve_filter(wallet_filter, filter, sizeof filter);
  WalletRegistrySnapshot wallets;
  if (wallet_registry_snapshot(&wallets) != RESULT_SUCCESS) return RESULT_ERROR;
  CoreResult result = RESULT_SUCCESS;
  // Summed in 64 bits and capped once at the end, so 3,000,000,000 files would be reported as
  // 2,147,483,647 instead of wrapping to a negative number.
  int64_t total = 0;
  for (int w = 0; w < wallets.count; ++w) {
    const char* wallet = wallets.entries[w].path;
    if (filtered && strcmp(wallet, filter) != 0) continue;
    for (int f = 0; f < WALLET_SCAN_FOLDER_COUNT; ++f) {
      CoinFileList list;
      memset(&list, 0, sizeof list);
      if (wallet_scan_folder_lenient(wallet, kWalletScanFolders[f], &list) != RESULT_SUCCESS)
        result = RESULT_ERROR;
      else
        total += static_cast<int64_t>(list.count);
      // Also runs after a failed listing, which is why the list is zeroed before each scan.
      coin_file_list_free(&list);
    }
  }
  wallet_registry_snapshot_free(&wallets);
  *total_out = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
  return result;
}

// ---------------------------------------------------------------------------
// File states

CoreResult t10_file_state(const char* path, int* state_out) {
  // RESULT_SUCCESS means a state was found, even a bad one. Other codes come only from null
  // arguments or from a file whose header cannot be read and which stat cannot reach.
  if (path == nullptr || state_out == nullptr) return RESULT_INVALID_PARAM;
  *state_out = T10_FILE_CORRUPT;
  CoinFileHeader header;
  if (coin_file_read_header(path, &header, nullptr, nullptr) != RESULT_SUCCESS) {
    struct stat st;
    // Without a readable header the size decides: exactly the size of a Type 10 file counts as a
    // damaged one, any other size as not Type 10.
    if (stat(path, &st) != 0) return RESULT_FILE_ERROR;
    *state_out = st.st_size == TYPE10_FILE_SIZE ? T10_FILE_CORRUPT : T10_FILE_NOT_TYPE10;
    return RESULT_SUCCESS;
  }
  if (header.kind != COIN_FILE_KIND_TYPE10) {
    *state_out = T10_FILE_NOT_TYPE10;
    return RESULT_SUCCESS;
  }
  if (!header.single_coin) {
    *state_out = T10_FILE_NOT_SINGLE;
    return RESULT_SUCCESS;
  }
  uint8_t key[T10_KEY_SIZE], salt[T10_SALT_SIZE], file_salt[T10_SALT_SIZE];
  // Only the salt is wanted, so the key is wiped at once. Without a key at hand the comparison is
  // skipped and the read below decides.
  if (t10_key_get(key, salt) == RESULT_SUCCESS) {
    crypto_wipe(key, sizeof key);
    // A salt that cannot be read is not taken for a different one; such a file goes on to the full
    // read.
    bool other = coin_type10_read_salt(path, file_salt) == RESULT_SUCCESS && memcmp(file_salt, salt, sizeof salt) != 0;
    crypto_wipe(salt, sizeof salt);
    if (other) {
      *state_out = T10_FILE_OTHER_SALT;
      return RESULT_SUCCESS;
    }
  }
  CoinRecord coin;
  // The file is read in full only to learn whether it opens; the coin is wiped without being used.
  // A missing or unconfirmed key gives locked, and any other failure counts as corrupt.
  CoreResult rc = coin_file_read(path, &coin);
  crypto_wipe(&coin, sizeof coin);
  if (rc == RESULT_SUCCESS)
    *state_out = T10_FILE_READABLE;
  else if (rc == RESULT_LOCKED || rc == RESULT_KEY_UNCONFIRMED)
    *state_out = T10_FILE_LOCKED;
  else
    *state_out = T10_FILE_CORRUPT;
  return RESULT_SUCCESS;
}

// Walks the wallet's folders and passes each file's state to the callback, which ends the walk by
// answering other than 0. RESULT_SUCCESS is returned even when folders or files failed, so a
// caller that cares must pass errors_out.
CoreResult t10_wallet_file_states(const char* wallet, int max_files, T10FileStateFn callback, void* user,
                                  uint32_t* visited_out, bool* truncated_out, uint32_t* errors_out) {
  uint32_t visited = 0, errors = 0;
  bool truncated = false;
  // Cleared before the arguments are checked, so a refused call leaves zeros rather than old
  // values.
  if (visited_out != nullptr) *visited_out = 0;
  if (truncated_out != nullptr) *truncated_out = false;
  if (errors_out != nullptr) *errors_out = 0;
  if (wallet == nullptr || wallet[0] == '\0' || callback == nullptr) return RESULT_INVALID_PARAM;
  bool stop = false;
  for (int f = 0; f < WALLET_SCAN_FOLDER_COUNT && !stop; ++f) {
    char folder[WALLET_PATH_SIZE];
    if (wallet_folder_path(wallet, kWalletScanFolders[f], folder, sizeof folder) != RESULT_SUCCESS) {
      ++errors;
      continue;
    }
    DIR* dir = opendir(folder);
    if (dir == nullptr) {
      // A folder that does not exist holds no files and is not an error.
      if (errno != ENOENT) ++errors;
      continue;
    }
    bool failed = false;
    while (struct dirent* entry = wallet_dir_next(dir, &failed)) {
      if (!is_bin_name(entry->d_name)) continue;
      // Tested when a further file turns up, not when the limit is reached: with a limit of 5,
      // five files leave truncated false, and a sixth sets it with visited still 5. A limit of 0
      // or less means none.
      if (max_files > 0 && visited >= static_cast<uint32_t>(max_files)) {
        truncated = true;
        stop = true;
        break;
      }
      char path[WALLET_PATH_SIZE];
      // snprintf returns the length it needed, so a value at or above the buffer size means the
      // path was cut. Such a file counts as an error but not as visited.
      if (snprintf(path, sizeof path, "%s/%s", folder, entry->d_name) >= static_cast<int>(sizeof path)) {
        ++errors;
        continue;
      }
      ++visited;
      int state = T10_FILE_CORRUPT;
      // The file stays counted as visited, but the callback is not called for it.
      if (t10_file_state(path, &state) != RESULT_SUCCESS) {
        ++errors;
        continue;
      }
      // A stop asked for by the callback leaves truncated false, which tells it apart from
      // reaching the limit.
      if (callback(path, state, user) != 0) {
        stop = true;
        break;
      }
    }
    // A failed directory read counts once for the folder. The breaks above leave only the inner
    // loop, so the directory is closed on those ways too.
    if (failed) ++errors;
    closedir(dir);
  }
  if (visited_out != nullptr) *visited_out = visited;
  if (truncated_out != nullptr) *truncated_out = truncated;
  if (errors_out != nullptr) *errors_out = errors;
  return RESULT_SUCCESS;
}
