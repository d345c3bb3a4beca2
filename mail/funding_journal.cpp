/*
 * Moves chosen coin files into the wallet's Locker folder, puts the coins into a locker and closes
 * the intent once enough nodes show them there. Planning ties each coin to one file and stores its
 * path, hash and size; the later steps work from those stored rows and check the files against
 * them again, so a repeated call continues from what the rows and the disk show.
 * funding_complete_intent runs the order: move, mark dispatched, put, peek, complete.
 * ombrix_funding_reconcile sends pending intents through it under each wallet's lock, which other
 * callers must hold themselves.
 */
#include "mail/funding_journal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/funding_lock.h"
#include "coins/locker.h"
#include "coins/wallet_folders.h"
#include "core/core_settings.h"
#include "core/crypto.h"
#include "core/failpoint.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"

namespace {

FailpointHook g_failpoint;
void failpoint(const char* point) { failpoint_hook_pass(&g_failpoint, point); }

struct Fingerprint {
  uint8_t sha[32];
  int64_t size;
};

// lstat, not stat: a link in the wallet is never followed.
bool regular_file(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool real_folder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Nothing at all at the path (not even a dangling link).
bool nothing_at(const std::string& path) {
  struct stat st;
  // Any other error, such as denied access, counts as something being there, so an unreadable
  // target is not taken for a free one.
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The file type is checked before and after hashing, so a path that became a link or vanished
// meanwhile gives no fingerprint.
bool fingerprint(const std::string& path, Fingerprint* out) {
  if (!regular_file(path)) return false;
  uint64_t size = 0;
  if (sha256_file(path.c_str(), out->sha, &size) != RESULT_SUCCESS) return false;
  out->size = (int64_t)size;
  return regular_file(path);
}

bool fingerprint_matches(const std::string& path, const FundingPath& p) {
  Fingerprint f;
  return fingerprint(path, &f) && f.size == p.size && memcmp(f.sha, p.sha256, 32) == 0;
}

// "<canonical wallet>/<rel>", its first component a real folder.
bool resolve(const char* wallet, const char* rel, std::string* out) {
  char canon[FS_PATH_SIZE];
  if (!wallet || !rel || !fs_realpath_bounded(wallet, canon, sizeof canon)) return false;
  const char* slash = strchr(rel, '/');
  if (!slash) return false;
  const std::string first(rel, slash - rel);
  if (first != "Bank" && first != "Fracked" && first != "Locker") return false;
  // Checking the first folder with lstat keeps a linked Bank, Fracked or Locker from leading the
  // path out of the wallet.
  if (!real_folder(std::string(canon) + "/" + first)) return false;
  *out = std::string(canon) + "/" + rel;
  return out->size() < FS_PATH_SIZE;
}

bool coin_matches(const std::string& path, uint32_t sn, int dn) {
  CoinRecord c;
  const bool ok = coin_file_read(path.c_str(), &c) == RESULT_SUCCESS && c.serial_number == sn && c.denomination == dn;
  crypto_wipe(&c, sizeof c);
  return ok;
}

// A missing folder is a success with no names. Every false return also sets *failed, and names may
// then hold a partial list that must not be used.
bool list_bins(const std::string& folder, std::vector<std::string>* names, bool* failed) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *failed = true;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *failed = true;
    return false;
  }
  DIR* d = opendir(folder.c_str());
  if (!d) {
    *failed = true;
    return false;
  }
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (dirent* e = readdir(d)) {
    const size_t n = strlen(e->d_name);
    if (n >= 5 && strcmp(e->d_name + n - 4, ".bin") == 0) names->push_back(e->d_name);
    if (names->size() > FUNDING_MAX_BANK_FILES) break;
  }
  const bool read_error = errno != 0;
  closedir(d);
  if (read_error || names->size() > FUNDING_MAX_BANK_FILES) {
    *failed = true;
    return false;
  }
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace

// Checks every file first and writes the whole plan in one call at the end, so a refusal leaves no
// journal rows. No coin file is moved here; at most the Locker folder is created.
CoreResult funding_plan_moves(const char* wallet, const FundingIntent* intent, const CoinRecord* coins, int count,
                              const uint8_t* parent_guid, int slot) {
  if (!wallet || !intent || !coins || intent->coin_count < 1 || intent->coin_count > FUNDING_MAX_COINS ||
      count < intent->coin_count)
    return RESULT_INVALID_PARAM;
  const size_t code_len = strnlen(intent->code, FUNDING_CODE_SIZE);
  if (code_len == 0 || code_len >= FUNDING_CODE_SIZE) return RESULT_INVALID_PARAM;
  // The code becomes part of a file name, so slashes and dots must not get in.
  for (size_t i = 0; i < code_len; i++) {
    const char c = intent->code[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return RESULT_INVALID_PARAM;
  }
  const std::string locker = std::string(wallet) + "/Locker";
  if (locker.size() >= FS_PATH_SIZE) return RESULT_FILE_ERROR;
  // Locker has to exist before the loop, because resolve refuses a quarantine path whose folder is
  // missing.
  if (file_io_make_dir(locker.c_str(), false) != RESULT_SUCCESS || !real_folder(locker)) return RESULT_FILE_ERROR;

  std::vector<FundingPath> paths(intent->coin_count);
  std::vector<int> found(intent->coin_count, 0);
  for (const char* folder : {"Bank", "Fracked"}) {
    std::vector<std::string> names;
    bool failed = false;
    if (!list_bins(std::string(wallet) + "/" + folder, &names, &failed) && failed) return RESULT_FILE_ERROR;
    for (const std::string& name : names) {
      const std::string rel = std::string(folder) + "/" + name;
      std::string abs;
      if (!funding_rel_path_valid(rel.c_str(), 0) || !resolve(wallet, rel.c_str(), &abs) || !regular_file(abs))
        return RESULT_FILE_ERROR;
      CoinRecord c;
      // Even a file that is not part of the plan must be readable: a damaged one could be a second
      // copy of a planned coin.
      if (coin_file_read(abs.c_str(), &c) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
      int at = -1;
      for (int i = 0; i < intent->coin_count; i++)
        if (intent->coins[i].sn == c.serial_number && intent->coins[i].dn == c.denomination) at = i;
      if (at < 0) {
        crypto_wipe(&c, sizeof c);
        continue;
      }
      const CoinRecord* selected = nullptr;
      for (int k = 0; k < count; k++)
        if (coins[k].serial_number == c.serial_number && coins[k].denomination == c.denomination) selected = &coins[k];
      // Serial number and denomination can match while the authenticity number differs; such a
      // file is not the selected coin.
      const bool same_an = selected && memcmp(selected->an, c.an, sizeof c.an) == 0;
      crypto_wipe(&c, sizeof c);
      CoinFileHeader h;
      // The count rises before the other checks, so a second file with the same coin fails here. A
      // file with several coins is refused, since moving it would take unplanned coins along.
      if (found[at]++ != 0 || !same_an || coin_file_read_header(abs.c_str(), &h, nullptr, nullptr) != RESULT_SUCCESS ||
          !h.single_coin)
        return RESULT_FILE_ERROR;
      FundingPath& p = paths[at];
      memset(&p, 0, sizeof p);
      p.sn = intent->coins[at].sn;
      p.dn = intent->coins[at].dn;
      snprintf(p.source, sizeof p.source, "%s", rel.c_str());
      snprintf(p.quarantine, sizeof p.quarantine, FUNDING_QUARANTINE_FORMAT, intent->code, p.sn, (int)p.dn);
      std::string q;
      if (!funding_rel_path_valid(p.quarantine, 1) || !resolve(wallet, p.quarantine, &q) || !nothing_at(q))
        return RESULT_FILE_ERROR;
      Fingerprint f;
      if (!fingerprint(abs, &f)) return RESULT_FILE_ERROR;
      memcpy(p.sha256, f.sha, 32);
      p.size = f.size;
    }
  }
  for (int n : found)
    if (n != 1) return RESULT_FILE_ERROR;
  return funding_paths_prepare(wallet, intent, paths.data(), parent_guid, slot);
}

// Decides each coin by what is on disk. With the source present and the row not moved, the file is
// moved; with the source gone, the target must match the plan. A source present for a row already
// marked moved is an error.
CoreResult funding_apply_moves(const char* wallet, const char* code) {
  std::vector<FundingPath> paths;
  CoreResult r = funding_paths_list(wallet, code, &paths);
  if (r) return r;
  for (const FundingPath& p : paths) {
    std::string src, dst;
    if (!resolve(wallet, p.source, &src) || !resolve(wallet, p.quarantine, &dst)) return RESULT_FILE_ERROR;
    struct stat st;
    if (lstat(src.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode) || p.moved || !fingerprint_matches(src, p)) return RESULT_FILE_ERROR;
      r = fs_link_move_guarded(src.c_str(), dst.c_str());
      // The row stays unmarked, so the next run finds the file wherever it ended up and confirms
      // it then.
      if (r == RESULT_DURABILITY_UNCERTAIN) {
        const bool verified = fingerprint_matches(dst, p) && coin_matches(dst, p.sn, p.dn);
        log_warn(LOG_CMD, "Funding move uncertain: destination_verified=%d; journal retained", verified ? 1 : 0);
        return r;
      }
      if (r) return r;
      if (!nothing_at(src)) return RESULT_FILE_ERROR;
    } else if (errno != ENOENT) {
      return RESULT_FILE_ERROR;
    }
    // Source gone: moved now or before a stop.
    if (!fingerprint_matches(dst, p)) return RESULT_FILE_ERROR;
    if (!p.moved) {
      // The move is confirmed before the row says moved. A stop between the two is harmless: the
      // next run finds the source gone, the target matching and repeats both steps.
      if (fs_confirm_move_guarded(src.c_str(), dst.c_str()) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
      if ((r = funding_path_mark_moved(wallet, code, &p))) return r;
    }
  }
  return RESULT_SUCCESS;
}

CoreResult funding_load_coins(const char* wallet, const char* code, CoinRecord* out, int count) {
  if (!out || count < 1) return RESULT_INVALID_PARAM;
  std::vector<FundingPath> paths;
  CoreResult r = funding_paths_list(wallet, code, &paths);
  if (r) return r;
  if ((int)paths.size() != count) return RESULT_INVALID_PARAM;
  for (int i = 0; i < count; i++) {
    const FundingPath& p = paths[i];
    std::string q;
    if (!p.moved || !resolve(wallet, p.quarantine, &q) || !fingerprint_matches(q, p)) return RESULT_FILE_ERROR;
    CoinRecord c;
    const bool read = coin_file_read(q.c_str(), &c) == RESULT_SUCCESS;
    // The second fingerprint shows that the file still matched the plan after it was read. On
    // failure, earlier entries of out stay filled, so the caller has to wipe them.
    if (!read || !fingerprint_matches(q, p) || c.serial_number != p.sn || c.denomination != p.dn) {
      crypto_wipe(&c, sizeof c);
      return RESULT_FILE_ERROR;
    }
    memset(&out[i], 0, sizeof out[i]);
    out[i].serial_number = c.serial_number;
    out[i].denomination = c.denomination;
    memcpy(out[i].an, c.an, sizeof c.an);
    crypto_wipe(&c, sizeof c);
  }
  return RESULT_SUCCESS;
}

namespace {

// A node agrees only if it lists as many coins as planned and each planned coin exactly once. With
// A and B planned, a reply of A, A has the right count but A is seen twice, so it does not agree.
bool peek_confirms(const FundingIntent& in) {
  LockerPeekResult peek;
  memset(&peek, 0, sizeof peek);
  if (core_peek_locker(in.code, nullptr, &peek) != RESULT_SUCCESS) {
    locker_peek_result_free(&peek);
    return false;
  }
  int agree = 0;
  for (const LockerPeekNode& n : peek.nodes) {
    if (!n.success || n.token_count != in.coin_count) continue;
    bool all = true;
    for (int i = 0; i < in.coin_count && all; i++) {
      int seen = 0;
      for (int t = 0; t < n.token_count; t++)
        if (n.tokens[t].serial_number == in.coins[i].sn && n.tokens[t].denomination == in.coins[i].dn) seen++;
      all = seen == 1;
    }
    if (all) agree++;
  }
  locker_peek_result_free(&peek);
  return agree >= COIN_NODE_QUORUM;
}

CoreResult put_coins(const char* wallet, const FundingIntent& in) {
  std::vector<CoinRecord> coins(in.coin_count);
  CoreResult r = funding_load_coins(wallet, in.code, coins.data(), in.coin_count);
  if (r == RESULT_SUCCESS) {
    std::vector<const char*> codes(in.coin_count, in.code);
    LockerPutCoinsResult put;
    memset(&put, 0, sizeof put);
    locker_put_batch(coins.data(), codes.data(), in.coin_count, &put);  // judged by the peek
    locker_put_result_free(&put);
  }
  crypto_wipe(coins.data(), coins.size() * sizeof(CoinRecord));
  return r;
}

}  // namespace

CoreResult funding_complete_intent(const char* wallet, const char* code, bool funding_enabled) {
  FundingIntent in;
  CoreResult r = funding_intent_get(wallet, code, &in);
  if (r) return r;
  // This comes before the touch, which answers RESULT_BUSY for a finished intent.
  if (in.done) return RESULT_SUCCESS;
  // Sends the intent to the back of the pending order before any step can fail, so a stuck one
  // does not hold up the others.
  if ((r = funding_path_job_touch(wallet, code))) return r;
  if ((r = funding_apply_moves(wallet, code))) return r;
  bool confirmed = false;
  if (!in.dispatched) {
    if (!funding_enabled) return RESULT_BUSY;
    // A trial load: the dispatch mark can be set only once, so unreadable files must show up
    // before it.
    std::vector<CoinRecord> probe(in.coin_count);
    r = funding_load_coins(wallet, code, probe.data(), in.coin_count);
    crypto_wipe(probe.data(), probe.size() * sizeof(CoinRecord));
    if (r) return r;
    failpoint("before_dispatch");
    // Marked before the put, so a stop in between leaves a dispatched intent. The next run then
    // peeks first and puts again only if the coins are not confirmed.
    if ((r = funding_paths_mark_dispatched(wallet, code))) return r;
    failpoint("after_dispatch");
    if ((r = put_coins(wallet, in))) return r;
    failpoint("after_put");
    confirmed = peek_confirms(in);
  } else {
    confirmed = peek_confirms(in);
    if (!confirmed && funding_enabled) {
      // Same coins, same locker: a coin already in it no longer answers to
      // the number it is put with.
      if ((r = put_coins(wallet, in))) return r;
      confirmed = peek_confirms(in);
    }
  }
  if (!confirmed) return RESULT_KEY_UNCONFIRMED;
  if ((r = funding_apply_moves(wallet, code))) return r;
  if ((r = funding_intent_get(wallet, code, &in))) return r;
  return funding_complete(wallet, &in);
}

CoreResult ombrix_funding_reconcile(int maximum) {
  if (maximum < 1 || maximum > 8) return RESULT_INVALID_PARAM;
  std::vector<FundingPending> pending;
  CoreResult r = funding_intents_list_pending(maximum, &pending);
  if (r) return r;
  // Keeps the latest failure; a later success does not clear it, so busy followed by success still
  // returns RESULT_BUSY.
  CoreResult last = RESULT_SUCCESS;
  for (const FundingPending& p : pending) {
    const int slot = funding_lock_try(p.wallet.c_str());
    if (slot < 0) {
      // The wallet is in use, so its intent goes to the back and the next call can reach others.
      funding_path_job_touch(p.wallet.c_str(), p.code);
      last = RESULT_BUSY;
      continue;
    }
    wallet_activity_begin();
    r = funding_complete_intent(p.wallet.c_str(), p.code, core_locker_funding_enabled());
    wallet_activity_end();
    funding_lock_release(slot, p.wallet.c_str());
    if (r != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "OMBRIX funding reconciliation pending (%s)", core_result_name(r));
      last = r;
    }
  }
  return last;
}

#ifdef OMBRIX_FAILPOINTS
void funding_test_set_failpoint(FundingFailpointFn fn) { failpoint_hook_set(&g_failpoint, fn); }
#endif
