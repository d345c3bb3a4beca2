/*
 * Keeps the journal that ties coins to a locker code while the locker is being funded, and hands
 * funded lockers to the slots of a parent job. An intent is prepared with its coins, marked
 * dispatched, then completed, which adds the locker to the pool; with file paths, every coin file
 * must be marked moved before dispatch. funding_reserve takes a free pool locker for an owner slot
 * instead. Calls hold the mail database lock, and changes of several rows share one write unit, so
 * a failure part way leaves none of them.
 */
#include "mail/funding_intents.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <utility>

#include "core/fs_durable.h"
#include "core/sql.h"
#include "core/units.h"
#include "mail/mail_db.h"

namespace {

// Separates a database that is merely busy, where trying again can help, from every other failure.
CoreResult busy_or_error(int rc) { return sql_is_busy(rc) ? RESULT_BUSY : RESULT_ERROR; }

// A write unit on the mail database that rolls back unless committed.
struct FundingUnit {
  sqlite3* db;
  SqlTx tx;
  // A constructor cannot return a failure, so whoever creates a unit has to ask open() before
  // writing.
  FundingUnit(sqlite3* d, const char* name) : db(d) { ombrix_db_tx_begin(db, &tx, name); }
  bool open() const { return tx.open; }
  CoreResult commit() {
    if (!tx.open) return RESULT_ERROR;
    const int rc = sql_tx_commit(db, &tx);
    return rc == SQLITE_OK ? RESULT_SUCCESS : busy_or_error(rc);
  }
  ~FundingUnit() { sql_tx_rollback(db, &tx); }
  FundingUnit(const FundingUnit&) = delete;
  FundingUnit& operator=(const FundingUnit&) = delete;
};

bool code_valid(const char* code) {
  if (!code) return false;
  // Accepts 1 to FUNDING_CODE_SIZE - 1 characters. The strcpy calls further down rely on this
  // check to fit the code and its terminator into fixed arrays.
  const size_t n = strnlen(code, FUNDING_CODE_SIZE);
  return n > 0 && n < FUNDING_CODE_SIZE;
}

// An all-zero GUID counts as no parent, just like a null pointer.
bool guid_nonzero(const uint8_t* g) {
  if (!g) return false;
  for (int i = 0; i < 16; i++)
    if (g[i]) return true;
  return false;
}

CoreResult stored_wallet(const char* wallet, std::string* path, int* kind) {
  if (!wallet || !wallet[0]) return RESULT_INVALID_PARAM;
  char out[FS_PATH_SIZE];
  // The data-relative form is tried first, and absolute is only the fallback. Rows are matched on
  // path and kind together, so changing this order would make existing rows of a wallet
  // unfindable.
  if (fs_path_to_stored(wallet, FS_STORED_DATA_RELATIVE, out, sizeof out) == RESULT_SUCCESS) {
    *kind = FS_STORED_DATA_RELATIVE;
  } else if (fs_path_to_stored(wallet, FS_STORED_ABSOLUTE, out, sizeof out) == RESULT_SUCCESS) {
    *kind = FS_STORED_ABSOLUTE;
  } else {
    return RESULT_INVALID_PARAM;
  }
  *path = out;
  return RESULT_SUCCESS;
}

// Ten to the power e, and 1 for e of 0 or less. Coin exponents arrive as dn + 8, from 0 to 14,
// which fits easily in 64 bits.
uint64_t pow10u(int e) {
  uint64_t v = 1;
  while (e-- > 0) v *= 10;
  return v;
}

// The mail database under its lock with the wallet as stored in its rows,
// and the write unit when the caller asked for one (rolled back unless
// committed, before the lock goes).
struct WalletDb {
  // Members are destroyed in reverse order of declaration: the lock has to stay first and the unit
  // last, so that a rollback still runs under the lock.
  MailDbLock lock;
  sqlite3* db = nullptr;
  std::string wpath;
  int wkind = 0;
  std::optional<FundingUnit> unit;
};

// Common opening: open database, stored wallet, and with a unit name the
// write unit.
CoreResult open_for(const char* wallet, WalletDb* w, const char* unit_name = nullptr) {
  w->db = ombrix_db_handle();
  if (!w->db) return RESULT_INVALID_PARAM;
  // Resolved before the unit is opened, so a bad wallet never starts a transaction.
  const CoreResult r = stored_wallet(wallet, &w->wpath, &w->wkind);
  if (r || !unit_name) return r;
  w->unit.emplace(w->db, unit_name);
  return w->unit->open() ? RESULT_SUCCESS : RESULT_ERROR;
}

int step(sqlite3_stmt* st) { return ombrix_db_step_retry(st); }

// Resets the statement and binds ?1..?3 to a locker code and one coin.
void bind_code_coin(sqlite3_stmt* st, const char* code, uint32_t sn, int dn) {
  // SQLite refuses new bindings on a statement that has been stepped but not reset, and this one
  // is reused for coin after coin.
  sqlite3_reset(st);
  sql_bind_row(st, code, sn, dn);
}

// Binds ?1..?3 to an owner slot: parent GUID, pool type, slot.
void bind_owner_slot(sqlite3_stmt* st, const uint8_t* parent, int pool_type, int slot) {
  sql_bind_row(st, SqlGuid{parent}, pool_type, slot);
}

// Exactly one changed row is success. Statements here carry their conditions in WHERE, so zero
// rows means a condition did not hold and becomes RESULT_ERROR. sqlite3_changes reports the
// connection's latest change, so it is read right after the step.
CoreResult exec_one_change(sqlite3* db, sqlite3_stmt* st) {
  const int rc = step(st);
  if (rc != SQLITE_DONE) return busy_or_error(rc);
  return sqlite3_changes(db) == 1 ? RESULT_SUCCESS : RESULT_ERROR;
}

// Runs one statement bound with the locker code at ?1 (and what the binder
// adds) that must change one row.
template <typename Bind>
CoreResult change_one_for_code(sqlite3* db, const char* sql, const char* code, Bind bind) {
  SqlStmt st;
  st.prepare(db, sql);
  if (!st.stmt) return RESULT_ERROR;
  // The code always takes ?1; a binder starts at ?2.
  sql_bind_text(st, 1, code);
  bind(st);
  return exec_one_change(db, st);
}

CoreResult change_one_for_code(sqlite3* db, const char* sql, const char* code) {
  return change_one_for_code(db, sql, code, [](sqlite3_stmt*) {});
}

CoreResult insert_owner(sqlite3* db, const uint8_t* parent, int pool_type, int slot, const char* code) {
  SqlStmt own;
  own.prepare(db, "INSERT INTO ombrix_funding_owners(parent_guid,pool_type,slot,locker_key) VALUES(?,?,?,?)");
  if (!own.stmt) return RESULT_ERROR;
  bind_owner_slot(own, parent, pool_type, slot);
  sql_bind_text(own, 4, code);
  return exec_one_change(db, own);
}

// Binds ?1..?7 to the intent's row: code, wallet path and kind, pool type
// and status, units, coin count.
void bind_intent_row(sqlite3_stmt* st, const std::string& wpath, int wkind, const FundingIntent* in) {
  sql_bind_row(st, in->code, wpath.c_str(), wkind, in->pool_type, in->pool_status, (sqlite3_int64)in->units,
               in->coin_count);
}

// Writes the intent, its coins and, with a parent, the owner row. It does not commit: the caller's
// unit has to be open, and an error return leaves the undoing to it.
CoreResult prepare_in(const WalletDb& w, const FundingIntent* in, const uint8_t* parent, int slot) {
  SqlStmt ins;
  ins.prepare(w.db,
              "INSERT INTO ombrix_funding_intents(locker_key,wallet_path,wallet_kind,pool_type,pool_status,units,"
              "coin_count,dispatched,done) VALUES(?,?,?,?,?,?,?,0,0)");
  if (!ins.stmt) return RESULT_ERROR;
  bind_intent_row(ins, w.wpath, w.wkind, in);
  CoreResult r = exec_one_change(w.db, ins);
  if (r) return r;
  SqlStmt coin;
  // A coin can sit in only one unfinished intent. If another intent with done=0 already holds the
  // same sn and dn, the SELECT yields no row, nothing is inserted and exec_one_change turns that
  // into an error. Coins of finished intents do not block.
  coin.prepare(w.db,
               "INSERT INTO ombrix_funding_coins(locker_key,sn,dn) SELECT ?,?,? WHERE NOT EXISTS(SELECT 1 FROM "
               "ombrix_funding_coins c JOIN ombrix_funding_intents f ON f.locker_key=c.locker_key WHERE f.done=0 "
               "AND c.sn=? AND c.dn=?)");
  if (!coin.stmt) return RESULT_ERROR;
  for (int i = 0; i < in->coin_count; i++) {
    bind_code_coin(coin, in->code, in->coins[i].sn, in->coins[i].dn);
    // The coin is bound a second time, for the NOT EXISTS test at ?4 and ?5.
    sqlite3_bind_int64(coin, 4, in->coins[i].sn);
    sqlite3_bind_int(coin, 5, in->coins[i].dn);
    if ((r = exec_one_change(w.db, coin))) return r;
  }
  return parent ? insert_owner(w.db, parent, in->pool_type, slot, in->code) : RESULT_SUCCESS;
}

bool slot_valid(const FundingIntent* in, const uint8_t* parent, int slot) {
  // Without a parent the slot has to be -1, so a caller cannot pass a slot that would be silently
  // dropped. With one, uploads use slots 0 to 24 and the inbox fee only 0.
  if (!parent) return slot == -1;
  if (!guid_nonzero(parent)) return false;
  return in->pool_type == FUNDING_POOL_UPLOAD ? slot >= 0 && slot <= 24 : slot == 0;
}

// With a code it finds that intent even when done; without one it lists the wallet's unfinished
// intents in row order. Rows are checked again as they are read, and one bad row fails the whole
// read, possibly with earlier entries already in `out`.
CoreResult read_intents(const WalletDb& w, const char* code, std::vector<FundingIntent>* out) {
  out->clear();
  SqlStmt q;
  q.prepare(w.db, code ? "SELECT locker_key,pool_type,pool_status,units,coin_count,dispatched,done FROM "
                         "ombrix_funding_intents WHERE wallet_path=? AND wallet_kind=? AND locker_key=? ORDER BY rowid"
                       : "SELECT locker_key,pool_type,pool_status,units,coin_count,dispatched,done FROM "
                         "ombrix_funding_intents WHERE wallet_path=? AND wallet_kind=? AND done=0 ORDER BY rowid");
  SqlStmt c;
  c.prepare(w.db, "SELECT sn,dn FROM ombrix_funding_coins WHERE locker_key=? ORDER BY sn,dn");
  if (!q.stmt || !c.stmt) return RESULT_ERROR;
  sqlite3_bind_text(q, 1, w.wpath.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(q, 2, w.wkind);
  if (code) sqlite3_bind_text(q, 3, code, -1, SQLITE_TRANSIENT);
  int rc;
  while ((rc = step(q)) == SQLITE_ROW) {
    // A longer list is cut here without an error. rc is still SQLITE_ROW then, which is why the
    // test after the loop accepts it.
    if ((int)out->size() >= FUNDING_MAX_LIST) break;
    FundingIntent in{};
    const char* key = (const char*)sqlite3_column_text(q, 0);
    const sqlite3_int64 disp = sqlite3_column_int64(q, 5), done = sqlite3_column_int64(q, 6),
                        count = sqlite3_column_int64(q, 4), units = sqlite3_column_int64(q, 3);
    // Done without dispatched is refused, since an intent passes through dispatch first. The
    // bounds on count also protect the coin array filled below.
    if (!key || !code_valid(key) || (disp != 0 && disp != 1) || (done != 0 && done != 1) || (done && !disp) ||
        count < 1 || count > FUNDING_MAX_COINS || units <= 0)
      return RESULT_ERROR;
    strcpy(in.code, key);
    in.pool_type = sqlite3_column_int(q, 1);
    in.pool_status = sqlite3_column_int(q, 2);
    in.units = (uint64_t)units;
    in.coin_count = (int32_t)count;
    in.dispatched = (uint8_t)disp;
    in.done = (uint8_t)done;
    // One coin statement serves every intent, so it is rewound before the next code is bound.
    sqlite3_reset(c);
    sqlite3_bind_text(c, 1, in.code, -1, SQLITE_TRANSIENT);
    int n = 0, crc;
    while ((crc = step(c)) == SQLITE_ROW) {
      const sqlite3_int64 sn = sqlite3_column_int64(c, 0), dn = sqlite3_column_int64(c, 1);
      // The count is tested before the write, so surplus coin rows end in an error and not past
      // the end of the array.
      if (n >= in.coin_count || sn < 0 || sn > 0xFFFFFFFFll || dn < -8 || dn > 6) return RESULT_ERROR;
      in.coins[n].sn = (uint32_t)sn;
      in.coins[n].dn = (int8_t)dn;
      n++;
    }
    if (crc != SQLITE_DONE) return busy_or_error(crc);
    // Catches missing coin rows, and through the validity check also coins whose values no longer
    // add up to the stored units.
    if (n != in.coin_count || !funding_intent_valid(&in)) return RESULT_ERROR;
    out->push_back(in);
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    out->clear();
    return busy_or_error(rc);
  }
  return RESULT_SUCCESS;
}

CoreResult intent_once(const WalletDb& w, const char* code, FundingIntent* out) {
  if (!code_valid(code)) return RESULT_INVALID_PARAM;
  std::vector<FundingIntent> list;
  CoreResult r = read_intents(w, code, &list);
  if (r) return r;
  // Looks within this wallet only: a code that belongs to another wallet is RESULT_NOT_FOUND here.
  if (list.size() != 1) return RESULT_NOT_FOUND;
  *out = list[0];
  return RESULT_SUCCESS;
}

}  // namespace

// The rules an intent has to meet both before it is stored and after it is read: a usable code, a
// known pool, status 0 or 2, no coin twice, and units equal to the sum of its coins. A coin is
// worth 10^(dn + 8) units, so dn 1 and dn -8 together make 1,000,000,000 + 1 = 1,000,000,001.
bool funding_intent_valid(const FundingIntent* in) {
  if (!in || !code_valid(in->code) || in->coin_count < 1 || in->coin_count > FUNDING_MAX_COINS || in->units == 0)
    return false;
  if (in->pool_type != FUNDING_POOL_UPLOAD && in->pool_type != FUNDING_POOL_INBOX_FEE) return false;
  if (in->pool_status != 0 && in->pool_status != 2) return false;
  std::set<std::pair<uint32_t, int>> seen;
  uint64_t sum = 0;
  for (int i = 0; i < in->coin_count; i++) {
    const int dn = in->coins[i].dn;
    if (dn < -8 || dn > 6) return false;
    // The pair identifies a coin: the same sn under another dn is a different coin and is
    // accepted.
    if (!seen.insert({in->coins[i].sn, dn}).second) return false;
    const uint64_t v = pow10u(dn + 8);
    // Tested before adding, because a wrapped sum could happen to equal units.
    if (sum > UINT64_MAX - v) return false;
    sum += v;
  }
  return sum == in->units;
}

// Accepts one file name directly inside a fixed folder: Bank/ or Fracked/ for kind 0, Locker/ for
// other kinds. "Bank/a.bin" passes; "Bank/x/a.bin" fails on the second slash.
bool funding_rel_path_valid(const char* path, int kind) {
  if (!path) return false;
  const size_t n = strnlen(path, FUNDING_PATH_SIZE);
  // No terminator within the field. Returning here keeps the strlen and strcmp calls below inside
  // the buffer.
  if (n >= FUNDING_PATH_SIZE) return false;
  const char* name = nullptr;
  if (kind == 0) {
    if (strncmp(path, "Bank/", 5) == 0)
      name = path + 5;
    else if (strncmp(path, "Fracked/", 8) == 0)
      name = path + 8;
  } else if (strncmp(path, "Locker/", 7) == 0) {
    name = path + 7;
  }
  if (!name) return false;
  const size_t len = strlen(name);
  // Longer than 4 characters, so a bare ".bin" is refused and the suffix comparison never starts
  // before the name.
  if (len <= 4 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  if (strcmp(name + len - 4, ".bin") != 0) return false;
  for (const char* c = name; *c; c++) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative where char is
    // signed and being refused as control characters.
    if ((unsigned char)*c < 0x20 || strchr("/\\:*?\"<>|", *c)) return false;
  }
  return true;
}

CoreResult funding_prepare(const char* wallet, const FundingIntent* intent, const uint8_t* parent_guid, int slot) {
  if (!funding_intent_valid(intent) || !slot_valid(intent, parent_guid, slot)) return RESULT_INVALID_PARAM;
  WalletDb w;
  CoreResult r = open_for(wallet, &w, "funding_prepare");
  if (r) return r;
  // Returning without a commit is enough to undo the rows, because the unit in `w` rolls back when
  // it is destroyed.
  if ((r = prepare_in(w, intent, parent_guid, slot))) return r;
  return w.unit->commit();
}

CoreResult funding_prepare_unowned(const char* wallet, const FundingIntent* intent) {
  return funding_prepare(wallet, intent, nullptr, -1);
}

CoreResult funding_paths_prepare(const char* wallet, const FundingIntent* intent, const FundingPath* paths,
                                 const uint8_t* parent_guid, int slot) {
  if (!funding_intent_valid(intent) || !paths || !slot_valid(intent, parent_guid, slot)) return RESULT_INVALID_PARAM;
  std::set<std::string> sources, quarantines;
  for (int i = 0; i < intent->coin_count; i++) {
    const FundingPath& p = paths[i];
    // The paths come in the same order as the intent's coins, one for each. No two may share a
    // source or a quarantine name, as two coins would then claim one file.
    if (p.sn != intent->coins[i].sn || p.dn != intent->coins[i].dn || p.moved || p.size <= 0 ||
        !funding_rel_path_valid(p.source, 0) || !funding_rel_path_valid(p.quarantine, 1) ||
        !sources.insert(p.source).second || !quarantines.insert(p.quarantine).second)
      return RESULT_INVALID_PARAM;
  }
  WalletDb w;
  CoreResult r = open_for(wallet, &w, "funding_paths_prepare");
  if (r) return r;
  // Takes the same lock again and opens its own unit inside this one, so both have to nest. The
  // outer unit is what ties the intent to its paths: a failure below also undoes what
  // funding_prepare committed.
  if ((r = funding_prepare(wallet, intent, parent_guid, slot))) return r;
  SqlStmt ins;
  ins.prepare(w.db,
              "INSERT INTO ombrix_funding_paths(locker_key,sn,dn,source,quarantine,sha256,size,moved) "
              "VALUES(?,?,?,?,?,?,?,0)");
  if (!ins.stmt) return RESULT_ERROR;
  for (int i = 0; i < intent->coin_count; i++) {
    bind_code_coin(ins, intent->code, paths[i].sn, paths[i].dn);
    sqlite3_bind_text(ins, 4, paths[i].source, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, paths[i].quarantine, -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 6, paths[i].sha256, 32, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 7, paths[i].size);
    if ((r = exec_one_change(w.db, ins))) return r;
  }
  // Gives the job a number above all others, so it starts at the back of the queue of
  // funding_intents_list_pending. The first job gets 0 + 1 = 1; after a highest number of 7 the
  // next gets 8.
  if ((r = change_one_for_code(w.db,
                               "INSERT INTO ombrix_funding_path_jobs(locker_key,last_attempt) "
                               "SELECT ?,COALESCE(MAX(last_attempt),0)+1 FROM ombrix_funding_path_jobs",
                               intent->code)))
    return r;
  return w.unit->commit();
}

CoreResult funding_intents_list(const char* wallet, const char* code, std::vector<FundingIntent>* out) {
  if (!out || (code && !code_valid(code))) return RESULT_INVALID_PARAM;
  out->clear();
  WalletDb w;
  CoreResult r = open_for(wallet, &w);
  if (r) return r;
  r = read_intents(w, code, out);
  // read_intents can fail after adding some entries; the caller gets either the complete result or
  // an empty list.
  if (r) out->clear();
  return r;
}

CoreResult funding_intent_get(const char* wallet, const char* code, FundingIntent* out) {
  if (!out) return RESULT_INVALID_PARAM;
  WalletDb w;
  CoreResult r = open_for(wallet, &w);
  if (r) return r;
  return intent_once(w, code, out);
}

CoreResult funding_paths_list(const char* wallet, const char* code, std::vector<FundingPath>* out) {
  if (!out) return RESULT_INVALID_PARAM;
  out->clear();
  WalletDb w;
  CoreResult r = open_for(wallet, &w);
  if (r) return r;
  FundingIntent in;
  // Supplies the coin list that the path rows are compared with, and refuses a code of another
  // wallet.
  if ((r = intent_once(w, code, &in))) return r;
  SqlStmt q;
  // The join drops all rows of an intent without a path job. Such an intent therefore ends in
  // RESULT_ERROR at the final count, not in an empty list.
  q.prepare(w.db,
            "SELECT p.sn,p.dn,p.source,p.quarantine,p.sha256,p.size,p.moved FROM ombrix_funding_paths p JOIN "
            "ombrix_funding_path_jobs j ON j.locker_key=p.locker_key WHERE p.locker_key=? ORDER BY p.sn,p.dn");
  if (!q.stmt) return RESULT_ERROR;
  sqlite3_bind_text(q, 1, code, -1, SQLITE_TRANSIENT);
  int rc, n = 0;
  while ((rc = step(q)) == SQLITE_ROW) {
    FundingPath p{};
    const char* src = (const char*)sqlite3_column_text(q, 2);
    const char* qua = (const char*)sqlite3_column_text(q, 3);
    const sqlite3_int64 moved = sqlite3_column_int64(q, 6);
    // The lengths are checked before the strcpy calls and the digest size before the 32-byte copy.
    if (n >= in.coin_count || !src || !qua || strlen(src) >= FUNDING_PATH_SIZE || strlen(qua) >= FUNDING_PATH_SIZE ||
        sqlite3_column_bytes(q, 4) != 32 || sqlite3_column_int64(q, 5) <= 0 || (moved != 0 && moved != 1)) {
      out->clear();
      return RESULT_ERROR;
    }
    p.sn = (uint32_t)sqlite3_column_int64(q, 0);
    p.dn = (int8_t)sqlite3_column_int(q, 1);
    strcpy(p.source, src);
    strcpy(p.quarantine, qua);
    memcpy(p.sha256, sqlite3_column_blob(q, 4), 32);
    p.size = sqlite3_column_int64(q, 5);
    p.moved = (uint8_t)moved;
    // Both queries sort by sn and dn, so row n has to be coin n; a missing or foreign path row
    // shows up as a mismatch here.
    if (p.sn != in.coins[n].sn || p.dn != in.coins[n].dn || !funding_rel_path_valid(p.source, 0) ||
        !funding_rel_path_valid(p.quarantine, 1)) {
      out->clear();
      return RESULT_ERROR;
    }
    out->push_back(p);
    n++;
  }
  if (rc != SQLITE_DONE || n != in.coin_count) {
    out->clear();
    return rc != SQLITE_DONE ? busy_or_error(rc) : RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

namespace {

// Reads the intent (11 unless one, 16 when done), then runs one statement
// bound with the code (and the extra binder) that must change one row.
template <typename Bind>
CoreResult path_step(const char* wallet, const char* code, const char* sql, Bind bind) {
  // Opens no unit of its own: the single UPDATE stands alone, or becomes part of a unit the caller
  // holds, as in funding_path_dispatch_batch.
  WalletDb w;
  CoreResult r = open_for(wallet, &w);
  if (r) return r;
  FundingIntent in;
  if ((r = intent_once(w, code, &in))) return r;
  if (in.done) return RESULT_BUSY;
  return change_one_for_code(w.db, sql, code, bind);
}

}  // namespace

// Only sn and dn of `path` are used. Marking a coin again also succeeds, because SQLite counts a
// matched row as changed even when its value stays the same, so a repeated move step does no harm.
CoreResult funding_path_mark_moved(const char* wallet, const char* code, const FundingPath* path) {
  if (!path) return RESULT_INVALID_PARAM;
  return path_step(wallet, code, "UPDATE ombrix_funding_paths SET moved=1 WHERE locker_key=? AND sn=? AND dn=?",
                   [&](sqlite3_stmt* s) {
                     sqlite3_bind_int64(s, 2, path->sn);
                     sqlite3_bind_int(s, 3, path->dn);
                   });
}

// The UPDATE itself carries the conditions: a path job exists, the moved paths number exactly
// coin_count and none is unmoved. With 2 of 3 coins moved no row matches and the result is
// RESULT_ERROR. A second call on an intent that is dispatched but not done fails in the same way.
CoreResult funding_paths_mark_dispatched(const char* wallet, const char* code) {
  return path_step(wallet, code,
                   "UPDATE ombrix_funding_intents SET dispatched=1 WHERE locker_key=?1 AND dispatched=0 AND done=0 "
                   "AND EXISTS(SELECT 1 FROM ombrix_funding_path_jobs j WHERE j.locker_key=?1) "
                   "AND (SELECT COUNT(*) FROM ombrix_funding_paths p WHERE p.locker_key=?1 AND p.moved=1)"
                   "=coin_count "
                   "AND NOT EXISTS(SELECT 1 FROM ombrix_funding_paths p WHERE p.locker_key=?1 AND p.moved=0)",
                   [](sqlite3_stmt*) {});
}

// Sends the job to the back of the queue, so one that keeps failing does not hold up the others.
// Of jobs numbered 3, 4 and 5, touching the first makes it 6.
CoreResult funding_path_job_touch(const char* wallet, const char* code) {
  return path_step(wallet, code,
                   "UPDATE ombrix_funding_path_jobs SET last_attempt=(SELECT COALESCE(MAX(last_attempt),0)+1 FROM "
                   "ombrix_funding_path_jobs) WHERE locker_key=?1",
                   [](sqlite3_stmt*) {});
}

CoreResult funding_path_dispatch_batch(const char* wallet, const char* const* codes, int count) {
  if (!codes || count < 1 || count > 1024) return RESULT_INVALID_PARAM;
  MailDbLock lock;
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_INVALID_PARAM;
  // The outer unit makes the batch all or nothing: if the third code fails, the first two are no
  // longer dispatched either. A code listed twice fails the batch, since its second mark finds the
  // intent already dispatched.
  FundingUnit unit(db, "funding_path_dispatch_batch");
  if (!unit.open()) return RESULT_ERROR;
  for (int i = 0; i < count; i++) {
    CoreResult r = funding_paths_mark_dispatched(wallet, codes[i]);
    if (r) return r;
  }
  return unit.commit();
}

// Lists unfinished path jobs of all wallets, least recently attempted first, with rowid breaking
// ties. Intents without a path job do not appear. `capacity` may be 1 to 64.
CoreResult funding_intents_list_pending(int capacity, std::vector<FundingPending>* out) {
  if (!out) return RESULT_INVALID_PARAM;
  out->clear();
  if (capacity < 1 || capacity > 64) return RESULT_INVALID_PARAM;
  MailDbLock lock;
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_INVALID_PARAM;
  SqlStmt q;
  q.prepare(db,
            "SELECT f.wallet_path,f.wallet_kind,f.locker_key FROM ombrix_funding_intents f JOIN "
            "ombrix_funding_path_jobs j ON j.locker_key=f.locker_key WHERE f.done=0 ORDER BY j.last_attempt,f.rowid "
            "LIMIT ?");
  if (!q.stmt) return RESULT_ERROR;
  sqlite3_bind_int(q, 1, capacity);
  int rc;
  while ((rc = step(q)) == SQLITE_ROW) {
    const char* wp = (const char*)sqlite3_column_text(q, 0);
    const char* key = (const char*)sqlite3_column_text(q, 2);
    char abs[4096];
    // The stored wallet is turned back into a full path, which the other calls here accept as
    // their wallet argument. One row that cannot be resolved empties the whole list.
    if (!wp || !key || !code_valid(key) ||
        fs_path_from_stored(wp, sqlite3_column_int(q, 1), abs, sizeof abs) != RESULT_SUCCESS) {
      out->clear();
      return RESULT_ERROR;
    }
    FundingPending p;
    p.wallet = abs;
    memset(p.code, 0, sizeof p.code);
    strcpy(p.code, key);
    out->push_back(std::move(p));
  }
  if (rc != SQLITE_DONE) {
    out->clear();
    return RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

// Turns a dispatched intent into a pool locker and marks it done, in one unit. A repeated call
// after success finds done=1 and succeeds again without touching the pool, so a run that stopped
// before learning the result may simply call it again.
CoreResult funding_complete(const char* wallet, const FundingIntent* intent) {
  if (!funding_intent_valid(intent)) return RESULT_INVALID_PARAM;
  WalletDb w;
  CoreResult r = open_for(wallet, &w, "funding_complete");
  if (r) return r;
  SqlStmt q;
  // The caller's intent has to match the stored one in every field, and it has to be dispatched.
  // If it has a path job, no path may be left unmoved; without a job that condition falls away.
  q.prepare(w.db,
            "SELECT done FROM ombrix_funding_intents f WHERE locker_key=?1 AND wallet_path=?2 AND wallet_kind=?3 AND "
            "pool_type=?4 AND pool_status=?5 AND units=?6 AND coin_count=?7 AND dispatched=1 AND "
            "(NOT EXISTS(SELECT 1 FROM ombrix_funding_path_jobs j WHERE j.locker_key=?1) OR NOT EXISTS(SELECT 1 FROM "
            "ombrix_funding_paths p WHERE p.locker_key=?1 AND p.moved=0))");
  if (!q.stmt) return RESULT_ERROR;
  bind_intent_row(q, w.wpath, w.wkind, intent);
  int rc = step(q);
  // No row means the intent differs or is not ready, which is an error and not a reason to retry.
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? RESULT_ERROR : busy_or_error(rc);
  const bool done = sqlite3_column_int(q, 0) == 1;
  SqlStmt c;
  c.prepare(w.db, "SELECT 1 FROM ombrix_funding_coins WHERE locker_key=? AND sn=? AND dn=?");
  if (!c.stmt) return RESULT_ERROR;
  // Each of the caller's coins must be on record. They are distinct and coin_count already
  // matched, so with the row count tested by the later UPDATE the two sets are equal.
  for (int i = 0; i < intent->coin_count; i++) {
    bind_code_coin(c, intent->code, intent->coins[i].sn, intent->coins[i].dn);
    rc = step(c);
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? RESULT_ERROR : busy_or_error(rc);
  }
  // Checked only after the coins, so a call with different coins fails even for a finished intent.
  if (done) return w.unit->commit();
  SqlStmt pool;
  pool.prepare(w.db,
               "INSERT INTO ombrix_locker_pool(locker_key,pool_type,funded_amount,funded_units,status,created_at) "
               "SELECT ?1,?2,?3,?4,?5,?6 WHERE NOT EXISTS(SELECT 1 FROM ombrix_locker_pool WHERE locker_key=?1)");
  if (!pool.stmt) return RESULT_ERROR;
  sqlite3_bind_text(pool, 1, intent->code, -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(pool, 2, intent->pool_type);
  sqlite3_bind_int(pool, 3, units_to_whole_coins(intent->units));
  sqlite3_bind_int64(pool, 4, (sqlite3_int64)intent->units);
  sqlite3_bind_int(pool, 5, intent->pool_status);
  sqlite3_bind_int64(pool, 6, (sqlite3_int64)time(nullptr));
  rc = step(pool);
  // The number of inserted rows is not tested: a code already in the pool inserts none, and the
  // UPDATE below judges whether that existing row is the right one.
  if (rc != SQLITE_DONE) return busy_or_error(rc);
  // Finishes only if the stored coins number coin_count and the pool holds exactly one row of this
  // code with the intent's type, status and units. Otherwise no row changes, and the error also
  // takes back the pool insert.
  if ((r = change_one_for_code(
           w.db,
           "UPDATE ombrix_funding_intents SET done=1 WHERE locker_key=? AND done=0 AND (SELECT COUNT(*) FROM "
           "ombrix_funding_coins c WHERE c.locker_key=ombrix_funding_intents.locker_key)=coin_count AND (SELECT "
           "COUNT(*) FROM ombrix_locker_pool p WHERE p.locker_key=ombrix_funding_intents.locker_key)=1 AND "
           "EXISTS(SELECT 1 FROM ombrix_locker_pool p WHERE p.locker_key=ombrix_funding_intents.locker_key AND "
           "p.pool_type=ombrix_funding_intents.pool_type AND p.status=ombrix_funding_intents.pool_status AND "
           "p.funded_units=ombrix_funding_intents.units)",
           intent->code)))
    return r;
  return w.unit->commit();
}

namespace {

// Unlike slot_valid, this insists on a parent, and it has to check the pool type itself because
// there is no validated intent beside it.
bool owner_slot_valid(const uint8_t* parent, int pool_type, int slot) {
  if (!guid_nonzero(parent)) return false;
  if (pool_type == FUNDING_POOL_UPLOAD) return slot >= 0 && slot <= 24;
  return pool_type == FUNDING_POOL_INBOX_FEE && slot == 0;
}

// The locker code owning the slot: 11 without an owner row.
CoreResult owner_code(sqlite3* db, const uint8_t* parent, int pool_type, int slot, std::string* code) {
  SqlStmt q;
  q.prepare(db, "SELECT locker_key FROM ombrix_funding_owners WHERE parent_guid=? AND pool_type=? AND slot=?");
  if (!q.stmt) return RESULT_ERROR;
  bind_owner_slot(q, parent, pool_type, slot);
  const int rc = step(q);
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (rc != SQLITE_ROW) return busy_or_error(rc);
  const char* key = (const char*)sqlite3_column_text(q, 0);
  if (!key || !code_valid(key)) return RESULT_ERROR;
  *code = key;
  return RESULT_SUCCESS;
}

CoreResult owned_intent(const WalletDb& w, const uint8_t* parent, int pool_type, int slot, FundingIntent* out) {
  std::string code;
  // RESULT_NOT_FOUND leaves this function only when the slot has no owner row. An owner whose
  // intent is missing or belongs to another wallet is RESULT_ERROR, so callers can take NOT_FOUND
  // to mean that nothing was started.
  CoreResult r = owner_code(w.db, parent, pool_type, slot, &code);
  if (r) return r;
  r = intent_once(w, code.c_str(), out);
  if (r == RESULT_NOT_FOUND) return RESULT_ERROR;  // an owner row without its intent
  if (r) return r;
  return out->pool_type == pool_type ? RESULT_SUCCESS : RESULT_ERROR;
}

}  // namespace

CoreResult funding_owners_find(const char* wallet, const uint8_t parent_guid[16], int pool_type, int slot,
                               FundingIntent* out) {
  if (!out || !owner_slot_valid(parent_guid, pool_type, slot)) return RESULT_INVALID_PARAM;
  WalletDb w;
  CoreResult r = open_for(wallet, &w);
  if (r) return r;
  return owned_intent(w, parent_guid, pool_type, slot, out);
}

// The dispatch step for owned intents without coin paths. The NOT EXISTS keeps intents with a path
// job out: they have to go through funding_paths_mark_dispatched, which counts the moved files.
CoreResult funding_intent_mark_dispatched(const char* wallet, const uint8_t parent_guid[16], int pool_type, int slot) {
  if (!owner_slot_valid(parent_guid, pool_type, slot)) return RESULT_INVALID_PARAM;
  WalletDb w;
  CoreResult r = open_for(wallet, &w);
  if (r) return r;
  FundingIntent in;
  if ((r = owned_intent(w, parent_guid, pool_type, slot, &in))) return r;
  // RESULT_BUSY tells the caller that this step was already taken, as opposed to a failed update.
  if (in.dispatched || in.done) return RESULT_BUSY;
  return change_one_for_code(
      w.db,
      "UPDATE ombrix_funding_intents SET dispatched=1 WHERE locker_key=? AND wallet_path=? AND wallet_kind=? "
      "AND done=0 AND dispatched=0 AND NOT EXISTS(SELECT 1 FROM ombrix_funding_path_jobs j WHERE "
      "j.locker_key=ombrix_funding_intents.locker_key)",
      in.code, [&](sqlite3_stmt* st) {
        sql_bind_text(st, 2, w.wpath.c_str());
        sqlite3_bind_int(st, 3, w.wkind);
      });
}

// Settles all of a wallet's intents that are undispatched, without owner and without path job:
// `remove` deletes them, otherwise they are marked dispatched. `expected` matters only for
// dispatching.
CoreResult funding_transition(const char* wallet, int expected, bool remove) {
  if (!remove && expected < 0) return RESULT_INVALID_PARAM;
  WalletDb w;
  CoreResult r = open_for(wallet, &w, "funding_transition");
  if (r) return r;
// One text for the selection, so that each statement picks by the same conditions. It is a macro
// because it is pasted between string literals.
#define UNOWNED_INTENTS                                                                                          \
  "SELECT f.locker_key FROM ombrix_funding_intents f WHERE f.wallet_path=?1 AND f.wallet_kind=?2 AND f.done=0 "  \
  "AND f.dispatched=0 AND NOT EXISTS(SELECT 1 FROM ombrix_funding_path_jobs j WHERE j.locker_key=f.locker_key) " \
  "AND NOT EXISTS(SELECT 1 FROM ombrix_funding_owners o WHERE o.locker_key=f.locker_key)"
  auto run = [&](const char* sql, int* changes) -> CoreResult {
    SqlStmt st;
    st.prepare(w.db, sql);
    if (!st.stmt) return RESULT_ERROR;
    sqlite3_bind_text(st, 1, w.wpath.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, w.wkind);
    const int rc = step(st);
    if (rc != SQLITE_DONE) return busy_or_error(rc);
    if (changes) *changes = sqlite3_changes(w.db);
    return RESULT_SUCCESS;
  };
  if (remove) {
    // Coins go first: the selection reads the intents table, so once the intents were deleted it
    // would find nothing and their coins would stay behind.
    if ((r = run("DELETE FROM ombrix_funding_coins WHERE locker_key IN (" UNOWNED_INTENTS ")", nullptr))) return r;
    if ((r = run("DELETE FROM ombrix_funding_intents WHERE locker_key IN (" UNOWNED_INTENTS ")", nullptr))) return r;
  } else {
    int changed = 0;
    if ((r = run("UPDATE ombrix_funding_intents SET dispatched=1 WHERE locker_key IN (" UNOWNED_INTENTS ")", &changed)))
      return r;
    // The caller states how many intents it means to dispatch. With 3 expected and 2 found, the
    // unit rolls back and neither is marked.
    if (changed != expected) return RESULT_ERROR;
  }
#undef UNOWNED_INTENTS
  return w.unit->commit();
}

CoreResult funding_transition_dispatch(const char* wallet, int expected) {
  return funding_transition(wallet, expected, false);
}

CoreResult funding_transition_delete(const char* wallet) { return funding_transition(wallet, 0, true); }

// Gives an owner slot a funded locker. A slot that already has a reservation gets the same code
// again after its rows are checked; otherwise the free locker with the lowest id is taken.
// RESULT_NOT_FOUND means that no pool row fits, RESULT_BUSY that the slot's funding is still in
// the journal or the database was busy.
CoreResult funding_reserve(const char* wallet, const uint8_t parent_guid[16], int pool_type, int slot,
                           uint64_t required_units, FundingReservation* out) {
  // SQLite integers are signed 64-bit, so larger amounts would turn negative when bound.
  if (!out || required_units == 0 || required_units > (uint64_t)INT64_MAX ||
      !owner_slot_valid(parent_guid, pool_type, slot))
    return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  WalletDb w;
  CoreResult r = open_for(wallet, &w, "funding_reserve");
  if (r) return r;
  // An upload needs a locker of exactly the required units, while a fee accepts a larger one. For
  // 500 units a locker of 700 will do for the fee but not for an upload.
  const bool exact = pool_type == FUNDING_POOL_UPLOAD;
  // Code occurrences in the pool: a reserved code must name one row.
  SqlStmt uniq;
  uniq.prepare(w.db, "SELECT COUNT(*) FROM ombrix_locker_pool WHERE locker_key=?");
  if (!uniq.stmt) return RESULT_ERROR;
  auto unique_code = [&](const char* code) -> int {
    sqlite3_reset(uniq);
    sqlite3_bind_text(uniq, 1, code, -1, SQLITE_TRANSIENT);
    const int rc = step(uniq);
    // Three answers: -1 when the count could not be read, 1 for exactly one row, 0 for none or
    // several.
    if (rc != SQLITE_ROW) return -1;
    return sqlite3_column_int(uniq, 0) == 1 ? 1 : 0;
  };

  SqlStmt own;

  // LEFT JOINs keep the owner row when it has no reservation or pool row; the missing side then
  // reads as NULL, which the checks below tell apart.
  own.prepare(w.db,
              "SELECT o.locker_key, r.locker_key, r.wallet_path, r.wallet_kind, r.required_units, r.funded_units, "
              "p.locker_key, p.pool_type, p.funded_units, p.status FROM ombrix_funding_owners o "
              "LEFT JOIN ombrix_funding_reservations r ON r.locker_key=o.locker_key "
              "LEFT JOIN ombrix_locker_pool p ON p.id=r.pool_id WHERE o.parent_guid=? AND o.pool_type=? AND o.slot=?");
  if (!own.stmt) return RESULT_ERROR;
  bind_owner_slot(own, parent_guid, pool_type, slot);
  int rc = step(own);
  if (rc == SQLITE_ROW) {
    if (sqlite3_column_type(own, 1) == SQLITE_NULL) return RESULT_BUSY;  // being funded by the journal
    const char* okey = (const char*)sqlite3_column_text(own, 0);
    const char* rpath = (const char*)sqlite3_column_text(own, 2);
    // A repeated request has to name the same wallet and units as the first, as the reservation
    // was made for those.
    if (!rpath || w.wpath != rpath || sqlite3_column_int(own, 3) != w.wkind ||
        sqlite3_column_int64(own, 4) != (sqlite3_int64)required_units)
      return RESULT_INVALID_PARAM;
    const char* pkey = (const char*)sqlite3_column_text(own, 6);
    const sqlite3_int64 rfunded = sqlite3_column_int64(own, 5), pfunded = sqlite3_column_int64(own, 8);
    const int pstatus = sqlite3_column_int(own, 9);
    // Owner, reservation and pool row have to agree on code, type and amount. Status 0 is refused
    // too: it would mean a reserved locker is still offered as free.
    if (!okey || !pkey || strcmp(okey, pkey) != 0 || !code_valid(pkey) || unique_code(pkey) != 1 ||
        sqlite3_column_int(own, 7) != pool_type || rfunded != pfunded || pfunded < (sqlite3_int64)required_units ||
        (exact && pfunded != (sqlite3_int64)required_units) || pstatus < 1 || pstatus > 3)
      return RESULT_ERROR;
    // Copied before the resets below, because the column text belongs to the statement and is gone
    // once it is reset.
    snprintf(out->code, sizeof out->code, "%s", pkey);
    out->funded_units = (uint64_t)pfunded;
    out->pool_status = pstatus;
    sqlite3_reset(own);
    sqlite3_reset(uniq);
    return w.unit->commit();
  }
  if (rc != SQLITE_DONE) return busy_or_error(rc);

  SqlStmt pick;

  // Rows that any slot owns are skipped even with status 0. The first fitting id wins, not the
  // smallest amount: with 700 at id 1 and 500 at id 2, a fee of 500 takes the 700.
  pick.prepare(w.db, exact ? "SELECT p.id, p.locker_key, p.funded_units FROM ombrix_locker_pool p WHERE p.status=0 AND "
                             "p.pool_type=?1 AND p.funded_units=?2 AND NOT EXISTS(SELECT 1 FROM "
                             "ombrix_funding_owners o WHERE o.locker_key=p.locker_key) ORDER BY p.id LIMIT 1"
                           : "SELECT p.id, p.locker_key, p.funded_units FROM ombrix_locker_pool p WHERE p.status=0 AND "
                             "p.pool_type=?1 AND p.funded_units>=?2 AND NOT EXISTS(SELECT 1 FROM "
                             "ombrix_funding_owners o WHERE o.locker_key=p.locker_key) ORDER BY p.id LIMIT 1");
  if (!pick.stmt) return RESULT_ERROR;
  sql_bind_row(pick, pool_type, (sqlite3_int64)required_units);
  rc = step(pick);
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (rc != SQLITE_ROW) return busy_or_error(rc);
  const sqlite3_int64 pool_id = sqlite3_column_int64(pick, 0), funded = sqlite3_column_int64(pick, 2);
  const char* key = (const char*)sqlite3_column_text(pick, 1);
  if (!key || !code_valid(key)) return RESULT_ERROR;
  // An own copy, since `key` points into the statement that is reset next.
  std::string code = key;
  sqlite3_reset(pick);
  sqlite3_reset(own);
  const int u = unique_code(code.c_str());
  sqlite3_reset(uniq);
  if (u < 0) return RESULT_BUSY;
  if (u != 1) return RESULT_ERROR;

  SqlStmt ins_res;
  ins_res.prepare(w.db,
                  "INSERT INTO ombrix_funding_reservations(locker_key,pool_id,wallet_path,wallet_kind,required_units,"
                  "funded_units) VALUES(?,?,?,?,?,?)");
  SqlStmt upd;
  upd.prepare(w.db, "UPDATE ombrix_locker_pool SET status=1,file_guid=? WHERE id=? AND status=0");
  // Both statements are ready before the first write, so a failed prepare has nothing to undo.
  if (!ins_res.stmt || !upd.stmt) return RESULT_ERROR;
  if ((r = insert_owner(w.db, parent_guid, pool_type, slot, code.c_str()))) return r;
  sqlite3_bind_text(ins_res, 1, code.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(ins_res, 2, pool_id);
  sqlite3_bind_text(ins_res, 3, w.wpath.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(ins_res, 4, w.wkind);
  sqlite3_bind_int64(ins_res, 5, (sqlite3_int64)required_units);
  sqlite3_bind_int64(ins_res, 6, funded);
  if ((r = exec_one_change(w.db, ins_res))) return r;
  sqlite3_bind_blob(upd, 1, parent_guid, 16, SQLITE_TRANSIENT);
  sqlite3_bind_int64(upd, 2, pool_id);
  // The UPDATE repeats status=0 and has to change one row. If the locker is no longer free, the
  // owner and reservation rows written above are rolled back with it.
  if ((r = exec_one_change(w.db, upd))) return r;
  if ((r = w.unit->commit())) return r;
  // Filled only after the commit, so on failure `out` keeps the zeros set at the start and no code
  // is reported that was not reserved.
  snprintf(out->code, sizeof out->code, "%s", code.c_str());
  out->funded_units = (uint64_t)funded;
  out->pool_status = 1;
  return RESULT_SUCCESS;
}

CoreResult parent_job_set_flag(const uint8_t guid[16], int mode) {
  if (!guid_nonzero(guid) || (mode != 0 && mode != 1)) return RESULT_INVALID_PARAM;
  MailDbLock lock;
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_INVALID_PARAM;
  SqlStmt st;
  // Mode 0 moves the job to the back of the attempt order by giving it the highest number plus
  // one. Mode 1 sets handed_off, but only while the send task owners table holds this GUID with
  // the job's own task id; without such a row nothing changes and the result is RESULT_ERROR.
  st.prepare(db, mode == 0 ? "UPDATE ombrix_parent_jobs SET last_attempt=(SELECT COALESCE(MAX(last_attempt),0)+1 FROM "
                             "ombrix_parent_jobs) WHERE guid=?"
                           : "UPDATE ombrix_parent_jobs SET handed_off=1 WHERE guid=? AND EXISTS(SELECT 1 FROM "
                             "ombrix_send_task_owners o WHERE o.guid=ombrix_parent_jobs.guid AND "
                             "o.task_id=ombrix_parent_jobs.task_id)");
  if (!st.stmt) return RESULT_ERROR;
  sqlite3_bind_blob(st, 1, guid, 16, SQLITE_TRANSIENT);
  return exec_one_change(db, st);
}

void funding_buf_append(FundingBuf* b, const void* bytes, size_t length) {
  // A failure sticks: once ok is false later appends do nothing, so a caller can append many
  // pieces and test ok once at the end.
  if (!b || !b->ok) return;
  if (length == 0) return;
  // Written as a subtraction, so that adding the two lengths cannot wrap around. The test on
  // `length` comes first and keeps the subtraction from going below zero.
  if (!bytes || length > FUNDING_BUF_MAX || b->length > FUNDING_BUF_MAX - length) {
    b->ok = false;
    return;
  }
  const size_t need = b->length + length;
  if (need > b->capacity) {
    // Starts at 1,024 bytes and doubles until the data fits: 3,000 bytes need 1,024, 2,048, then
    // 4,096.
    size_t cap = b->capacity ? b->capacity : 1024;
    while (cap < need) cap *= 2;
    void* grown = realloc(b->data, cap);
    // A failed realloc leaves the old block valid and b->data still points to it, so
    // funding_buf_free can release it.
    if (!grown) {
      b->ok = false;
      return;
    }
    b->data = (uint8_t*)grown;
    b->capacity = cap;
  }
  memcpy(b->data + b->length, bytes, length);
  b->length = need;
}

void funding_buf_free(FundingBuf* b) {
  if (!b) return;
  // The struct is reset after this, so the freed pointer is not kept and the buffer can be filled
  // again.
  free(b->data);
  *b = FundingBuf{};
}
