/*
 * Moves coin files between wallets or out of a wallet's bank folder, keeps the transaction list,
 * and offers a few listings of wallet contents. Both kinds of move write a journal to the source
 * wallet before the first file is touched, then move file by file, and drop the journal unless the
 * last move's outcome is uncertain. wallet_move_recover reads journals left behind and settles
 * their files. Transfers between wallets add a row to both transaction lists after the moves;
 * withdrawals add none. Appends share one mutex, and the gated variants run the same work through
 * wallet_gated.
 */
#include "coins/tx_list.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/coin_file.h"
#include "coins/locker_journal.h"
#include "coins/make_change.h"
#include "coins/wallet_gated.h"
#include "core/atomic_file.h"
#include "core/coin_status.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/units.h"
#include "core/wallet_gate.h"

namespace {

// Held from the first open to the close of an append, so that two threads of this process cannot
// interleave creating a list and adding rows to it.
std::mutex g_append_mutex;

// False when the path did not fit: snprintf returns the length it needed without the NUL, so a
// result equal to size is already cut short.
bool join(char* out, size_t size, const char* a, const char* b) {
  int n = snprintf(out, size, "%s/%s", a, b);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Opens without O_CREAT on purpose: a missing list has to show up as ENOENT so that
// transactions_append can write the header line first.
int open_append(const char* path) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Value of one coin file in units: every coin of a TKv3 file, or the one
// Type 10 coin. 0 when it cannot be read.
uint64_t file_value(const char* path) {
  CoinFileHeader header;
  int8_t denomination = 0;
  if (coin_file_read_header(path, &header, nullptr, &denomination) != RESULT_SUCCESS) return 0;
  // The header read has already delivered the denomination, so the file need not be read a second
  // time.
  if (header.single_coin) return denom_units(denomination);
  CoinRecord* coins = nullptr;
  size_t count = 0;
  if (coin_file_read_multi(path, &coins, &count) != RESULT_SUCCESS) return 0;
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    uint64_t v = denom_units(coins[i].denomination);
    // Saturates at the maximum instead of wrapping. The comparison comes before the addition
    // because a wrapped sum would look like a small, plausible value.
    total = total > UINT64_MAX - v ? UINT64_MAX : total + v;
  }
  coin_records_free(coins);
  return total;
}

#ifdef OMBRIX_FAILPOINTS
// Hooks for failure tests, built only with OMBRIX_FAILPOINTS. While one is null the real behaviour
// applies.
TxMakeChangeFn g_make_change_override = nullptr;
TxMovedFn g_after_move = nullptr;
#endif

// Called after each wallet_move_path and before its result is examined, so a test can interrupt a
// run between a move and its bookkeeping.
void after_move(int index) {
#ifdef OMBRIX_FAILPOINTS
  if (g_after_move != nullptr) g_after_move(index);
#else
  (void)index;
#endif
}

// A run of moves as journalled: NUL-terminated fields, the magic, the kind,
// both wallets, both folders, then the file names.
constexpr char kMoveMagic[] = "OBWM1";
// These words are stored in journals and compared on decoding; changing one makes journals already
// on disk undecodable.
constexpr char kKindTransfer[] = "transfer";
constexpr char kKindWithdraw[] = "withdraw";

// The folders are full paths and the names plain file names, joined again during recovery. A
// withdrawal has the same wallet as source and target. The source wallet is the one that holds the
// journal.
struct MoveRun {
  std::string kind;
  std::string source_wallet, target_wallet;
  std::string from_folder, to_folder;
  std::vector<std::string> names;
};

// Fields are told apart by position alone, so the order of the puts must match move_run_decode.
// Each field, the last included, ends in a NUL, which lets the decoder notice a cut-off tail.
std::vector<uint8_t> move_run_encode(const MoveRun& run) {
  std::vector<uint8_t> out;
  auto put = [&out](const std::string& field) {
    out.insert(out.end(), field.begin(), field.end());
    out.push_back(0);
  };
  put(kMoveMagic);
  put(run.kind);
  put(run.source_wallet);
  put(run.target_wallet);
  put(run.from_folder);
  put(run.to_folder);
  for (const std::string& n : run.names) put(n);
  return out;
}

// On false the run may be partly filled and must not be used.
bool move_run_decode(const std::vector<uint8_t>& bytes, MoveRun* run) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != 0) continue;
    fields.emplace_back(reinterpret_cast<const char*>(bytes.data()) + start, i - start);
    start = i + 1;
  }
  // Bytes after the last NUL mean an unfinished field. Seven is the least a real run has: six
  // fixed fields and one file name.
  if (start != bytes.size() || fields.size() < 7 || fields[0] != kMoveMagic) return false;
  if (fields[1] != kKindTransfer && fields[1] != kKindWithdraw) return false;
  run->kind = fields[1];
  run->source_wallet = fields[2];
  run->target_wallet = fields[3];
  run->from_folder = fields[4];
  run->to_folder = fields[5];
  // The names get the same check as in wallet_move, because settle_run joins them to the folders:
  // one with a path part could lead outside.
  run->names.assign(fields.begin() + 6, fields.end());
  for (const std::string& n : run->names)
    if (!wallet_is_plain_file_name(n.c_str())) return false;
  return !run->from_folder.empty() && !run->to_folder.empty();
}

// Journals a run before its first move; the journal's name into *name. It
// holds names and paths only, so it is written in the plain form: recovery
// settles the moves whether or not a wallet key is at hand.
CoreResult move_journal_begin(const MoveRun& run, std::string* name) {
  *name = recovery_journal_new_name(WALLET_MOVE_JOURNAL_EXTENSION);
  std::string path;
  CoreResult rc = recovery_journal_path(run.source_wallet.c_str(), name->c_str(), &path);
  if (rc == RESULT_SUCCESS) {
    // The journal's folder may not exist yet in this wallet, so it is made from the path up to the
    // last slash.
    const std::string folder = path.substr(0, path.rfind('/'));
    rc = file_io_make_dir(folder.c_str(), true);
  }
  if (rc == RESULT_SUCCESS) {
    // Four magic bytes and the form byte precede the encoded run; move_run_decode expects its
    // input without these five.
    std::vector<uint8_t> bytes(RECOVERY_JOURNAL_MAGIC, &RECOVERY_JOURNAL_MAGIC[4]);
    bytes.push_back(RECOVERY_JOURNAL_PLAIN);
    const std::vector<uint8_t> payload = move_run_encode(run);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // Written atomically, so that an interrupted write does not leave half a journal under the
    // final name, and readable by the owner only.
    rc = atomic_file_write(path.c_str(), bytes.data(), bytes.size(), 0600, nullptr, 0);
  }
  if (rc != RESULT_SUCCESS) log_error(LOG_CMD, "wallet move: cannot journal the run (%d); nothing moved", rc);
  return rc;
}

// The journal goes once every file is in one place; after an uncertain move
// (both names may be left) it stays for the start-up recovery.
void move_journal_end(const MoveRun& run, const std::string& name, CoreResult outcome) {
  // Other failures do remove the journal, as each file then sits in one place even though the run
  // stopped early.
  if (outcome == RESULT_DURABILITY_UNCERTAIN) return;
  recovery_journal_remove(run.source_wallet.c_str(), name.c_str());
}

bool path_present(const std::string& path) {
  // lstat looks at the name itself, so a symbolic link counts as present even if its target is
  // gone.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Must run after the moves, since the rows record the balances as they stand then. The second row
// is attempted even if the first fails, and the first error is the one returned.
CoreResult append_transfer_rows(const char* source_wallet, const char* target_wallet, uint64_t moved_value) {
  uint64_t source_balance = 0, target_balance = 0;
  wallet_bank_total(source_wallet, &source_balance);
  wallet_bank_total(target_wallet, &target_balance);
  CoreResult out_rc =
      transactions_append(source_wallet, TX_SYMBOL_TRANSFER_OUT, target_wallet, 0, moved_value, source_balance);
  CoreResult in_rc =
      transactions_append(target_wallet, TX_SYMBOL_TRANSFER_IN, source_wallet, moved_value, 0, target_balance);
  return out_rc != RESULT_SUCCESS ? out_rc : in_rc;
}

// Settles one journalled run: a file under both names ends in the target
// alone (the move's own rule: the same file or the same bytes); one only in
// the source was not reached and stays. 0 when every file is in one place.
CoreResult settle_run(const MoveRun& run, uint64_t* moved_value) {
  *moved_value = 0;
  CoreResult first = RESULT_SUCCESS;
  // Suppose a run of a, b and c stopped while moving b: a is only in the target, b is in both, c
  // only in the source. Here b is settled, c is left alone, and the value reported is a plus b.
  for (const std::string& n : run.names) {
    const std::string from = run.from_folder + "/" + n, to = run.to_folder + "/" + n;
    if (path_present(from) && path_present(to)) {
      CoreResult rc = wallet_move_path(from.c_str(), to.c_str());
      if (rc != RESULT_SUCCESS) {
        log_warn(LOG_CMD, "wallet move recovery: %s is still in %s and %s (%d)", n.c_str(), run.from_folder.c_str(),
                 run.to_folder.c_str(), rc);
        // Remembers the first failure but goes on, so one stubborn file does not hold back the
        // rest.
        if (first == RESULT_SUCCESS) first = rc;
        continue;
      }
      log_info(LOG_CMD, "wallet move recovery: %s settled into %s", n.c_str(), run.to_folder.c_str());
    }
    // Looks at the disk again, so it counts files settled just now as well as those that had fully
    // moved before the interruption.
    if (!path_present(from) && path_present(to)) {
      uint64_t v = file_value(to.c_str());
      *moved_value = *moved_value > UINT64_MAX - v ? UINT64_MAX : *moved_value + v;
    }
  }
  return first;
}

CoreResult make_change(const char* wallet, int denomination, bool* success) {
#ifdef OMBRIX_FAILPOINTS
  if (g_make_change_override != nullptr) return g_make_change_override(wallet, denomination, success);
#endif
  return make_change_break_one(wallet, denomination, success);
}

}  // namespace

#ifdef OMBRIX_FAILPOINTS
void tx_test_set_make_change(TxMakeChangeFn fn) { g_make_change_override = fn; }
void tx_test_set_after_move(TxMovedFn fn) { g_after_move = fn; }
#endif

void tx_format_amount(uint64_t units, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  // The remainder is padded with zeros to eight digits: 5 units print as 0.00000005. Output too
  // long for the buffer is cut but still terminated.
  snprintf(out, size, "%llu.%08llu", static_cast<unsigned long long>(units / UNITS_PER_TK),
           static_cast<unsigned long long>(units % UNITS_PER_TK));
}

CoreResult transactions_append(const char* wallet, const char* symbol, const char* other_wallet, uint64_t deposit_units,
                               uint64_t withdraw_units, uint64_t balance_units) {
  if (wallet == nullptr || wallet[0] == '\0' || symbol == nullptr) return RESULT_INVALID_PARAM;
  char path[WALLET_PATH_SIZE];
  if (!join(path, sizeof path, wallet, WALLET_TRANSACTIONS_FILE)) return RESULT_ERROR;

  // Stays empty when the local time cannot be worked out; the row is then written without a time.
  char when[32] = "";
  time_t now = time(nullptr);
  struct tm local;
  if (platform_localtime(&now, &local)) strftime(when, sizeof when, TX_TIME_FORMAT, &local);
  char deposit[32], withdraw[32], balance[32];
  tx_format_amount(deposit_units, deposit, sizeof deposit);
  tx_format_amount(withdraw_units, withdraw, sizeof withdraw);
  tx_format_amount(balance_units, balance, sizeof balance);
  // First pass only measures. The format and arguments must stay identical to the call below, or
  // the row would be cut or the length wrong.
  int length = snprintf(nullptr, 0, "%s,,%s,%s,%s,%s,%s,%s\n", symbol, when, other_wallet ? other_wallet : "", deposit,
                        withdraw, TX_DESCRIPTION_TRANSFER, balance);
  if (length < 0) return RESULT_ERROR;
  std::vector<char> line(static_cast<size_t>(length) + 1);
  snprintf(line.data(), line.size(), "%s,,%s,%s,%s,%s,%s,%s\n", symbol, when, other_wallet ? other_wallet : "", deposit,
           withdraw, TX_DESCRIPTION_TRANSFER, balance);

  std::lock_guard<std::mutex> lock(g_append_mutex);
  int fd = open_append(path);
  if (fd < 0 && errno == ENOENT) {
    // A missing list starts with its header line; a list that appeared
    // meanwhile is kept as it is.
    int created;
    do {
      // With O_EXCL only one creator succeeds and writes the header. Whoever loses to another
      // process gets an error here and goes on to open the existing list.
      created = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (created < 0 && errno == EINTR);
    if (created >= 0) {
      bool ok = file_io_write_all(created, WALLET_TRANSACTIONS_HEADER, strlen(WALLET_TRANSACTIONS_HEADER));
      close(created);
      if (!ok) {
        log_error(LOG_CMD, "transactions: failed to write the header of %s", path);
        return RESULT_FILE_ERROR;
      }
    }
    // Reopened in append mode, because the descriptor that created the file was not opened with
    // O_APPEND.
    fd = open_append(path);
  }
  if (fd < 0) {
    log_error(LOG_CMD, "transactions: cannot open %s", path);
    return RESULT_FILE_ERROR;
  }
  // One write per row: with O_APPEND a row lands whole at the end.
  bool ok = file_io_write_all(fd, line.data(), static_cast<size_t>(length));
  // Success is reported only once the row has been flushed to the device; a failing close also
  // turns the result into an error.
  if (ok && fdatasync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    log_error(LOG_CMD, "transactions: failed to append to %s", path);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

// A line longer than TX_LINE_PIECE_MAX reaches the callback in several pieces, and only the piece
// that ends the line carries the newline. A callback that returns false ends the reading early,
// which still counts as success.
CoreResult transactions_read(const char* wallet, TxLineFn callback, void* user) {
  if (wallet == nullptr || callback == nullptr) return RESULT_INVALID_PARAM;
  char path[WALLET_PATH_SIZE];
  if (!join(path, sizeof path, wallet, WALLET_TRANSACTIONS_FILE)) return RESULT_ERROR;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return RESULT_FILE_ERROR;
  char piece[TX_LINE_PIECE_MAX + 1];
  while (fgets(piece, sizeof piece, f) != nullptr)
    if (!callback(piece, user)) break;
  fclose(f);
  return RESULT_SUCCESS;
}

// Moves are not rolled back: if the second of three files fails, the first stays in the target,
// the rows are written for its value, and the failure is returned. A caller must therefore not
// take an error to mean that nothing moved.
CoreResult wallet_move(const char* source_wallet, const char* target_wallet, const char* const* names, int count) {
  if (source_wallet == nullptr || target_wallet == nullptr || names == nullptr || count <= 0)
    return RESULT_INVALID_PARAM;
  // All names are checked before the journal is written, so a bad one late in the list cannot stop
  // a run halfway.
  for (int i = 0; i < count; ++i)
    if (!wallet_is_plain_file_name(names[i])) return RESULT_INVALID_PARAM;
  // Coins an open journal may have changed move nowhere.
  if (coin_boot_recovery_spend_check(source_wallet, false) != RESULT_SUCCESS) return RESULT_RECOVERY_PENDING;
  char source_bank[WALLET_PATH_SIZE], target_bank[WALLET_PATH_SIZE];
  CoreResult rc = wallet_folder_path(source_wallet, WALLET_FOLDER_BANK, source_bank, sizeof source_bank);
  if (rc != RESULT_SUCCESS) return rc;
  rc = wallet_folder_path(target_wallet, WALLET_FOLDER_BANK, target_bank, sizeof target_bank);
  if (rc != RESULT_SUCCESS) return rc;

  MoveRun run{kKindTransfer, source_wallet, target_wallet, source_bank, target_bank, {}};
  for (int i = 0; i < count; ++i) run.names.emplace_back(names[i]);
  std::string journal;
  // Has to succeed before the first move: without a journal, an interruption could leave a file in
  // both banks with nothing to say where it belongs.
  rc = move_journal_begin(run, &journal);
  if (rc != RESULT_SUCCESS) return rc;

  CoreResult outcome = RESULT_SUCCESS;
  int moved = 0;
  uint64_t moved_value = 0;
  for (int i = 0; i < count; ++i) {
    char from[WALLET_PATH_SIZE], to[WALLET_PATH_SIZE];
    if (!join(from, sizeof from, source_bank, names[i]) || !join(to, sizeof to, target_bank, names[i])) {
      outcome = RESULT_ERROR;
      break;
    }
    rc = wallet_move_path(from, to);
    after_move(i);
    if (rc == RESULT_DURABILITY_UNCERTAIN) {
      // The file is in the target; whether the source copy is gone is not
      // known. It counts as moved, and the run stops.
      log_error(LOG_CMD, "wallet_move: failed %s -> %s", from, to);
      moved_value += file_value(to);
      ++moved;
      outcome = rc;
      break;
    }
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "wallet_move: failed %s -> %s", from, to);
      outcome = rc;
      break;
    }
    // Read from the target, since the source name is gone after a successful move.
    uint64_t v = file_value(to);
    moved_value = moved_value > UINT64_MAX - v ? UINT64_MAX : moved_value + v;
    ++moved;
  }
  move_journal_end(run, journal, outcome);
  // No rows for a run that moved nothing. RESULT_SUCCESS cannot come back from here, because count
  // is at least 1 and each success raises moved.
  if (moved == 0) return outcome;
  CoreResult rows = append_transfer_rows(source_wallet, target_wallet, moved_value);
  // A failed move outranks a failed row; a row error shows only when every file moved.
  return outcome != RESULT_SUCCESS ? outcome : rows;
}

// Handles each journal on its own: a failure is remembered and returned at the end, while the
// remaining journals are still settled.
CoreResult wallet_move_recover(const char* wallet, int* settled_out) {
  if (settled_out != nullptr) *settled_out = 0;
  if (wallet == nullptr || wallet[0] == '\0') return RESULT_INVALID_PARAM;
  CoreResult first = RESULT_SUCCESS;
  for (const std::string& name : recovery_journal_list(wallet, WALLET_MOVE_JOURNAL_EXTENSION)) {
    std::vector<uint8_t> bytes;
    CoreResult rc = recovery_journal_read(wallet, name.c_str(), &bytes);
    MoveRun run;
    // A journal that reads but does not decode is treated as corrupt, so that the check below
    // judges it like a damaged file.
    if (rc == RESULT_SUCCESS && !move_run_decode(bytes, &run)) rc = RESULT_CORRUPT_FILE;
    // When this returns true the journal is passed over: it counts neither as settled nor as a
    // failure.
    if (recovery_journal_park_if_damaged(wallet, name.c_str(), rc)) continue;
    uint64_t moved_value = 0;
    if (rc == RESULT_SUCCESS) rc = settle_run(run, &moved_value);
    if (rc != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "wallet move recovery: journal %s kept (%d)", name.c_str(), rc);
      if (first == RESULT_SUCCESS) first = rc;
      // The journal stays in place, so a later call can try the same run again.
      continue;
    }
    recovery_journal_remove(wallet, name.c_str());
    // The killed run wrote no rows: they follow its journal.
    if (run.kind == kKindTransfer && moved_value > 0)
      append_transfer_rows(run.source_wallet.c_str(), run.target_wallet.c_str(), moved_value);
    // Counts journals, not files.
    if (settled_out != nullptr) ++*settled_out;
  }
  return first;
}

CoreResult wallet_move_gated(const char* source_wallet, const char* target_wallet, const char* const* names,
                             int count) {
  return wallet_gated([&] { return wallet_move(source_wallet, target_wallet, names, count); });
}

// Greedy choice, largest value first, giving indexes into the scan. It may overshoot and does not
// look for an exact fit: for 26 out of 5, 25 and 1 it takes 25 and then 5, a total of 30.
// chosen_out needs room for scan->count entries, and a total below the amount tells the caller
// that the coins did not suffice.
int wallet_choose_coins(const CoinFileList* scan, uint64_t amount, int* chosen_out, uint64_t* total_out) {
  if (total_out != nullptr) *total_out = 0;
  if (scan == nullptr || chosen_out == nullptr || scan->count == 0) return 0;
  std::vector<int> order(scan->count);
  for (size_t i = 0; i < scan->count; ++i) order[i] = static_cast<int>(i);
  // A stable sort keeps coins of equal value in scan order, so the same scan gives the same
  // choice.
  std::stable_sort(order.begin(), order.end(),
                   [scan](int a, int b) { return scan->entries[a].value > scan->entries[b].value; });
  uint64_t total = 0;
  int chosen = 0;
  for (int index : order) {
    if (total >= amount) break;
    const CoinFileEntry& e = scan->entries[index];
    // Files move whole, so a file with several coins is passed over, and its value does not help
    // to reach the amount.
    if (e.is_multi) {
      log_debug(LOG_CMD, "Skipping multi-coin file: %s", e.file_name);
      continue;
    }
    chosen_out[chosen++] = index;
    total = total > UINT64_MAX - e.value ? UINT64_MAX : total + e.value;
  }
  if (total_out != nullptr) *total_out = total;
  return chosen;
}

CoreResult wallet_withdraw(const WithdrawRequest* request, WithdrawResult* result) {
  if (request == nullptr || request->wallet == nullptr || request->wallet[0] == '\0' || request->amount == 0)
    return RESULT_INVALID_PARAM;
  // Gathered locally and copied to the caller at the shortfall or at the end of the moves; the
  // other early failures leave *result untouched.
  WithdrawResult local{};
  CoinFileList scan{};
  CoreResult rc = wallet_scan_folder_lenient(request->wallet, WALLET_FOLDER_BANK, &scan);
  if (rc != RESULT_SUCCESS) return rc;
  // The extra slot keeps the vector non-empty, and so its data pointer usable, for an empty bank
  // folder.
  std::vector<int> chosen(scan.count + 1);
  uint64_t total = 0;
  int count = wallet_choose_coins(&scan, request->amount, chosen.data(), &total);

  // At most three rounds of change, each followed by a fresh scan and a fresh choice, and no more
  // once the amount is covered.
  for (int round = 0; total < request->amount && request->allow_change && round < 3; ++round) {
    bool success = false;
    rc = make_change(request->wallet, 0, &success);
    // A failure to make change is not returned as such: the loop ends and the shortfall check
    // below answers RESULT_NOT_FOUND.
    if (rc != RESULT_SUCCESS || !success) break;
    rc = wallet_scan_folder_lenient(request->wallet, WALLET_FOLDER_BANK, &scan);
    if (rc != RESULT_SUCCESS) {
      coin_file_list_free(&scan);
      return rc;
    }
    // The old indexes refer to the previous scan and mean nothing in the new one, whose size may
    // differ too.
    chosen.assign(scan.count + 1, 0);
    count = wallet_choose_coins(&scan, request->amount, chosen.data(), &total);
    // Set even if the amount is still not reached, so the caller learns that the bank's coins
    // changed although nothing was withdrawn.
    local.changed = 1;
  }
  if (total < request->amount) {
    coin_file_list_free(&scan);
    if (result != nullptr) *result = local;
    return RESULT_NOT_FOUND;
  }

  // A folder number outside 1 to 37, such as 0 from a zeroed request, falls back to the withdrawn
  // folder.
  int folder = request->folder >= 1 && request->folder <= 37 ? request->folder : WALLET_FOLDER_WITHDRAWN;
  char target[WALLET_PATH_SIZE];
  rc = wallet_folder_path(request->wallet, folder, target, sizeof target);
  if (rc != RESULT_SUCCESS) {
    coin_file_list_free(&scan);
    return rc;
  }
  file_io_make_dir(target, true);
  char bank[WALLET_PATH_SIZE];
  rc = wallet_folder_path(request->wallet, WALLET_FOLDER_BANK, bank, sizeof bank);
  // The kind matters later: recovery settles the files of a withdrawal but writes no transfer rows
  // for it.
  MoveRun run{kKindWithdraw, request->wallet, request->wallet, bank, target, {}};
  for (int i = 0; i < count; ++i) run.names.emplace_back(scan.entries[chosen[i]].file_name);
  std::string journal;
  if (rc == RESULT_SUCCESS) rc = move_journal_begin(run, &journal);
  if (rc != RESULT_SUCCESS) {
    coin_file_list_free(&scan);
    return rc;
  }
  for (int i = 0; i < count; ++i) {
    const CoinFileEntry& e = scan.entries[chosen[i]];
    char from[WALLET_PATH_SIZE], to[WALLET_PATH_SIZE];
    if (!join(from, sizeof from, bank, e.file_name) || !join(to, sizeof to, target, e.file_name)) {
      rc = RESULT_ERROR;
      break;
    }
    rc = wallet_move_path(from, to);
    after_move(i);
    // Stops at the first move that does not return success; total and count then cover only the
    // moves before it, and rc carries the reason.
    if (rc != RESULT_SUCCESS) break;
    local.total += e.value;
    ++local.count;
  }
  move_journal_end(run, journal, rc);
  // The entries supply the file names during the moves, so the scan can be freed only after the
  // loop.
  coin_file_list_free(&scan);
  if (result != nullptr) *result = local;
  return rc;
}

// The whole withdrawal, change rounds included, runs inside a single wallet_gated call.
CoreResult wallet_withdraw_gated(const WithdrawRequest* request, WithdrawResult* result) {
  return wallet_gated([&] { return wallet_withdraw(request, result); });
}

CoreResult wallets_list_copy(WalletRegistryEntry* entries, int room, int* count_out) {
  if (entries == nullptr || count_out == nullptr || room < 1) return RESULT_INVALID_PARAM;
  WalletRegistrySnapshot snapshot{};
  CoreResult rc = wallet_registry_snapshot(&snapshot);
  if (rc != RESULT_SUCCESS) return rc;
  // The count reported is the number copied, not the number registered: with room for 2 and 5
  // wallets it is 2.
  int n = std::min(room, snapshot.count);
  for (int i = 0; i < n; ++i) entries[i] = snapshot.entries[i];
  *count_out = n;
  wallet_registry_snapshot_free(&snapshot);
  return RESULT_SUCCESS;
}

CoreResult receipts_list(const char* wallet, TxNameFn callback, void* user) {
  if (wallet == nullptr || callback == nullptr) return RESULT_INVALID_PARAM;
  char folder[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_RECEIPTS, folder, sizeof folder) != RESULT_SUCCESS) return RESULT_ERROR;
  wallet_list_names(folder, callback, user);
  return RESULT_SUCCESS;
}

// Serials come in scan order, and coins beyond room are dropped without an error, so a count equal
// to room may mean that there are more.
CoreResult wallet_bank_serials(const char* wallet, uint32_t* serials_out, int room, int* count_out) {
  if (wallet == nullptr || serials_out == nullptr || count_out == nullptr || room < 1) return RESULT_INVALID_PARAM;
  *count_out = 0;
  CoinFileList scan{};
  CoreResult rc = wallet_scan_folder_lenient(wallet, WALLET_FOLDER_BANK, &scan);
  if (rc != RESULT_SUCCESS) return rc;
  int n = 0;
  // Files with several coins are left out and use up no room: a multi-coin file between two single
  // ones still gives two serials side by side.
  for (size_t i = 0; i < scan.count && n < room; ++i)
    if (!scan.entries[i].is_multi) serials_out[n++] = scan.entries[i].serial_number;
  *count_out = n;
  coin_file_list_free(&scan);
  return RESULT_SUCCESS;
}

CoreResult wallet_bank_value(const char* wallet, uint64_t* total_out, size_t* count_out) {
  return wallet_folder_total(wallet, WALLET_FOLDER_BANK, total_out, count_out);
}

CoreResult wallet_create_named_gated(const char* root, const char* name) {
  return wallet_gated([&] { return wallet_create_named(root, name); });
}
