/*
 * Turns the coin kept in the Mail wallet into a mailbox record and shares that record through one
 * guarded global. A resolution finds the wallet path, scans and sorts a folder, reads the first
 * coin, asks the contact hook, fills what is still empty and stores the result once, on failure as
 * on success. Fetching the key coin starts from the cached serial number and falls back to a new
 * resolution when that number is zero or its coin cannot be found.
 */
#include "directory/mail_identity.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "coins/coin_file.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/mail_address.h"
#include "core/platform.h"
#include "core/thread_annotations.h"

namespace {

Mutex g_mutex;  // the identity mutex
// Starts zeroed, and status 0 is also MAIL_IDENTITY_OK, so only `valid` tells the start state from
// a completed resolution.
MailIdentity g_cache OMBRIX_GUARDED_BY(g_mutex){};
std::atomic<MailIdentityContactFn> g_contact_lookup{nullptr};

// The return value is built before the lock's destructor runs, so the whole copy is made under the
// mutex.
MailIdentity cache_copy() {
  MutexLock lock(g_mutex);
  return g_cache;
}

void cache_store(const MailIdentity& record) {
  MutexLock lock(g_mutex);
  g_cache = record;
}

bool text_empty(const char* s) { return s == nullptr || s[0] == '\0'; }

// Orders a folder listing so the identity choice does not depend on
// directory order: single-coin files first, then by file name.
void sort_listing(CoinFileList* list) {
  std::sort(list->entries, list->entries + list->count, [](const CoinFileEntry& a, const CoinFileEntry& b) {
    // When exactly one of the two is a multi-coin file, `a` goes first only if it is the single
    // one; otherwise the names decide.
    if (a.is_multi != b.is_multi) return !a.is_multi;
    // Byte order, not numeric order: of two names that differ from the serial on, 12 comes before
    // 7 because '1' is below '7'.
    return strcmp(a.file_name, b.file_name) < 0;
  });
}

// Bank, else Fracked, sorted. RESULT_SUCCESS with at least one entry;
// RESULT_NOT_FOUND for none. The list is freed on failure.
CoreResult scan_identity_folders(const char* wallet, CoinFileList* list) {
  // The array order is the preference: Fracked is looked at only when Bank gave nothing.
  const int folders[2] = {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED};
  for (int folder : folders) {
    // A failed scan and an empty folder count the same; both move on to the next folder.
    if (wallet_scan_folder_lenient(wallet, folder, list) == RESULT_SUCCESS && list->count > 0) {
      sort_listing(list);
      return RESULT_SUCCESS;
    }
    // Releases this folder's result before `list` is used for the next one.
    coin_file_list_free(list);
  }
  return RESULT_NOT_FOUND;
}

// Overwrites the default beacon pair set earlier by the resolution. An empty contact address
// leaves the record's address empty, which makes the resolution format one from the serial number.
void take_contact(MailIdentity* record, const MailIdentityContact& c) {
  str_copy_trunc(record->address, c.address, sizeof record->address);
  str_copy_trunc(record->first_name, c.first_name, sizeof record->first_name);
  str_copy_trunc(record->last_name, c.last_name, sizeof record->last_name);
  str_copy_trunc(record->description, c.description, sizeof record->description);
  str_copy_trunc(record->class_name, c.class_name, sizeof record->class_name);
  record->primary_beacon = c.primary_beacon;
  record->secondary_beacon = c.secondary_beacon;
}

}  // namespace

void mail_identity_set_contact_lookup(MailIdentityContactFn fn) { g_contact_lookup.store(fn); }
MailIdentityContactFn mail_identity_contact_lookup() { return g_contact_lookup.load(); }

CoreResult mail_wallet_path(const char* wallets, char* out, size_t size) {
  if (out == nullptr || size == 0) return RESULT_INVALID_PARAM;
  out[0] = '\0';

  WalletRegistrySnapshot snap{};
  if (wallet_registry_snapshot(&snap) == RESULT_SUCCESS) {
    for (int i = 0; i < snap.count; ++i) {
      if (strcmp(snap.entries[i].name, WALLET_MAIL_WALLET_NAME) != 0) continue;
      // Strictly less, to leave room for the terminator: a path of 7 characters needs a size of 8.
      const bool fits = strlen(snap.entries[i].path) < size;
      if (fits) memcpy(out, snap.entries[i].path, strlen(snap.entries[i].path) + 1);
      // The path is read from the snapshot, so freeing comes after the copy, and it must happen
      // whether or not the path fitted.
      wallet_registry_snapshot_free(&snap);
      // A registered path that is too long ends the search with an error; there is no fallback to
      // `wallets`.
      return fits ? RESULT_SUCCESS : RESULT_ERROR;
    }
    wallet_registry_snapshot_free(&snap);
  }

  // Checked only after the registry, so an empty `wallets` still works when a Mail wallet is
  // registered.
  if (text_empty(wallets)) return RESULT_NOT_FOUND;
  int n;
  if (wallet_is_mail_wallet(wallets)) {
    n = snprintf(out, size, "%s", wallets);
  } else {
    n = snprintf(out, size, "%s%s%s", wallets, "/", WALLET_MAIL_WALLET_NAME);
  }
  // snprintf returns the length it wanted: "/d/Wallets/Mail" gives 15, so an 8-byte buffer is
  // caught here and the cut-off path is removed.
  if (n < 0 || (size_t)n >= size) {
    out[0] = '\0';
    return RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

// Answers a flag, not a path. It uses the same scan as the resolution but opens no coin, so 1 does
// not mean that the coin is readable.
int mail_wallet_identity_coin_path(const char* wallets) {
  char wallet[MAIL_IDENTITY_PATH_SIZE];
  if (mail_wallet_path(wallets, wallet, sizeof wallet) != RESULT_SUCCESS) return 0;
  CoinFileList list{};
  const bool found = scan_identity_folders(wallet, &list) == RESULT_SUCCESS;
  coin_file_list_free(&list);
  return found ? 1 : 0;
}

CoreResult mail_identity_resolve(const char* wallets) {
  // Zeroed so that an early exit stores serial number 0, which mail_identity_get takes as "no
  // identity".
  MailIdentity work{};

  if (text_empty(wallets)) {
    work.status = MAIL_IDENTITY_NO_WALLETS_PATH;
    log_warn(LOG_GEN, "Identity: no wallets path");
    cache_store(work);
    return RESULT_INVALID_PARAM;
  }

  char wallet[MAIL_IDENTITY_PATH_SIZE];
  CoreResult rc = mail_wallet_path(wallets, wallet, sizeof wallet);
  if (rc != RESULT_SUCCESS) {
    work.status = MAIL_IDENTITY_NO_COIN_IN_MAIL_WALLET;
    log_warn(LOG_GEN, "Identity: no Mail wallet path");
    cache_store(work);
    return rc;
  }

  CoinFileList list{};
  if (scan_identity_folders(wallet, &list) != RESULT_SUCCESS) {
    work.status = MAIL_IDENTITY_NO_COIN_IN_MAIL_WALLET;
    // Must be read before the store, which would replace it. The warning then appears only when
    // the status changes to this one, not on each repeated attempt.
    const int32_t before = cache_copy().status;
    cache_store(work);
    if (before != MAIL_IDENTITY_NO_COIN_IN_MAIL_WALLET) {
      log_warn(LOG_GEN, "Identity: no .bin in %s\\Bank or %s\\Fracked", wallet, wallet);
    }
    return RESULT_NOT_FOUND;
  }
  // Entry 0 is the choice because the scan sorted the list. Its path is copied out before the list
  // is freed.
  str_copy_trunc(work.identity_coin_path, list.entries[0].path, sizeof work.identity_coin_path);
  coin_file_list_free(&list);

  CoinRecord coin;
  rc = coin_file_read(work.identity_coin_path, &coin);
  const uint32_t serial = coin.serial_number;
  const int denomination = coin.denomination;
  // Only the serial number and denomination are kept. The wipe stands before the result check so
  // that it also runs after a failed read.
  crypto_wipe(&coin, sizeof coin);
  if (rc != RESULT_SUCCESS) {
    // The stored record keeps the coin path but no serial number, so the file that failed can
    // still be named.
    work.status = MAIL_IDENTITY_BAD_COIN_FILE;
    log_warn(LOG_GEN, "Identity: failed to read coin file %s (%s)", work.identity_coin_path, core_result_name(rc));
    cache_store(work);
    return rc;
  }
  // Must precede the cast to uint8_t below, which would turn -1 into 255.
  if (denomination < 0 || denomination > MAIL_ADDRESS_MAX_CLASS) {
    work.status = MAIL_IDENTITY_BAD_DENOMINATION;
    log_warn(LOG_GEN, "Identity: coin %s has bad denomination %d (need 0..5)", work.identity_coin_path, denomination);
    cache_store(work);
    return RESULT_INVALID_PARAM;
  }

  work.serial_number = serial;
  work.denomination = (uint8_t)denomination;
  work.primary_beacon = MAIL_IDENTITY_PRIMARY_BEACON;
  work.secondary_beacon = MAIL_IDENTITY_SECONDARY_BEACON;

  // Taken before the new record is stored; both log lines below compare against it.
  const MailIdentity before = cache_copy();
  // The path counts too, so the same serial number in another file is logged as a change.
  const bool same_coin = before.valid && before.serial_number == work.serial_number &&
                         strcmp(before.identity_coin_path, work.identity_coin_path) == 0;
  log_write(same_coin ? LOG_DEBUG : LOG_INFO, LOG_GEN, "Identity: Mail wallet coin SN=%u denom=%d (%s)",
            work.serial_number, denomination, work.identity_coin_path);

  int db_hit = 0;
  // Loaded once, so the null check and the call use the same pointer even if the hook is replaced
  // meanwhile.
  const MailIdentityContactFn lookup = g_contact_lookup.load();
  if (lookup != nullptr) {
    MailIdentityContact contact{};
    if (lookup(work.serial_number, &contact) == RESULT_SUCCESS) {
      take_contact(&work, contact);
      db_hit = 1;
    }
  }

  // Reached with no contact, or with a contact whose stored address is empty; names taken from the
  // contact stay.
  if (work.address[0] == '\0') {
    char formatted[MAIL_ADDRESS_SIZE];
    if (mail_address_format(work.serial_number, work.denomination, formatted) != RESULT_SUCCESS ||
        formatted[0] == '\0') {
      log_warn(LOG_GEN, "Identity: SN=%u is not addressable (serial 0 is reserved)", work.serial_number);
      work.address[0] = '\0';
      work.status = MAIL_IDENTITY_BAD_COIN_FILE;
      cache_store(work);
      return RESULT_ERROR;
    }
    str_copy_trunc(work.address, formatted, sizeof work.address);
    const char* at = strchr(work.address, '@');
    // The class name is the text after '@': "19.136@byte" gives "byte".
    if (at != nullptr && at[1] != '\0') str_copy_trunc(work.class_name, at + 1, sizeof work.class_name);
  }

  work.valid = 1;
  work.status = MAIL_IDENTITY_OK;

  // A change of names alone does not count, so it is logged at DEBUG.
  const bool unchanged =
      same_coin && strcmp(before.address, work.address) == 0 && before.primary_beacon == work.primary_beacon;
  // Either name brings in the space: "Ada Lovelace<5@bit>" with names, "<5@bit>" without.
  const bool named = work.first_name[0] != '\0' || work.last_name[0] != '\0';
  log_write(unchanged ? LOG_DEBUG : LOG_INFO, LOG_GEN, "Identity: %s%s%s<%s> beacon=KALDU%d (db_hit=%d)",
            work.first_name, named ? " " : "", work.last_name, work.address, (int)work.primary_beacon, db_hit);

  // Both arrays have the same size, so the whole buffer can be copied. Failed resolutions return
  // earlier and leave this field empty.
  memcpy(work.resolved_coin_path, work.identity_coin_path, sizeof work.resolved_coin_path);
  cache_store(work);
  return RESULT_SUCCESS;
}

CoreResult mail_identity_refresh(const char* wallets) { return mail_identity_resolve(wallets); }

void mail_identity_get_cached(MailIdentity* out) {
  if (out == nullptr) return;
  *out = cache_copy();
}

// The caller's own `valid` and `status` are ignored. The serial number is not checked: a record
// with an address but serial number 0 is stored as valid, yet mail_identity_get will resolve
// again.
void mail_identity_set_cached(const MailIdentity* record) {
  MailIdentity next{};
  if (record != nullptr && record->address[0] != '\0') {
    next = *record;
    next.valid = 1;
    next.status = MAIL_IDENTITY_OK;
  } else {
    next.status = MAIL_IDENTITY_NO_COIN_IN_MAIL_WALLET;
  }
  cache_store(next);
}

CoreResult mail_identity_get(const char* wallets, EncryptionKeyCoin* key_out, MailIdentity* identity_out) {
  if (key_out == nullptr) return RESULT_INVALID_PARAM;
  // Cleared before anything can fail, so the early returns below leave no old key behind.
  encryption_key_result_clear(key_out);
  // None names the default wallets folder of the data folder.
  char default_wallets[MAIL_IDENTITY_PATH_SIZE];
  if (text_empty(wallets)) {
    char data[PLATFORM_DATA_DIR_SIZE];
    platform_data_dir(data);
    const int n = snprintf(default_wallets, sizeof default_wallets, "%s/Wallets", data);
    // If the data folder is unknown or the text does not fit, `wallets` stays empty and only a
    // registered Mail wallet can be found.
    if (data[0] != '\0' && n > 0 && (size_t)n < sizeof default_wallets) wallets = default_wallets;
  }

  char wallet[MAIL_IDENTITY_PATH_SIZE];
  MailIdentity copy = cache_copy();
  if (copy.serial_number == 0) {
    // Tested before resolving, so that a missing path leaves the cache as it was; the resolution
    // would store a failure record.
    if (mail_wallet_path(wallets, wallet, sizeof wallet) != RESULT_SUCCESS) {
      if (identity_out != nullptr) *identity_out = copy;
      return RESULT_NOT_FOUND;
    }
    // The result is not needed: the serial number in the fresh copy tells whether there is a coin
    // to look for.
    mail_identity_resolve(wallets);
    copy = cache_copy();
  }
  if (identity_out != nullptr) *identity_out = copy;
  if (copy.serial_number == 0) return RESULT_NOT_FOUND;

  // Needed even after the check above, which is skipped when the cache already had a serial
  // number.
  CoreResult rc = mail_wallet_path(wallets, wallet, sizeof wallet);
  if (rc != RESULT_SUCCESS) return rc;
  if (wallet_find_coin_by_sn(wallet, copy.serial_number, key_out) == RESULT_SUCCESS) {
    // A key with another serial number is refused, and this ends the call without a second
    // resolution.
    if (key_out->serial_number == copy.serial_number) return RESULT_SUCCESS;
    encryption_key_result_clear(key_out);
    return RESULT_NOT_FOUND;
  }

  // The cached coin left the wallet: resolve once more and look again.
  mail_identity_resolve(wallets);
  copy = cache_copy();
  // Written again so that the caller's record belongs to the key coin found below, not to the one
  // that left.
  if (identity_out != nullptr) *identity_out = copy;
  if (copy.serial_number != 0 && wallet_find_coin_by_sn(wallet, copy.serial_number, key_out) == RESULT_SUCCESS &&
      key_out->serial_number == copy.serial_number) {
    return RESULT_SUCCESS;
  }
  // The last lookup may have filled the key with a coin that did not match.
  encryption_key_result_clear(key_out);
  return RESULT_NOT_FOUND;
}

const char* mail_identity_status_name(int32_t status) {
  switch (status) {
    case MAIL_IDENTITY_OK:
      return "OK";
    case MAIL_IDENTITY_NO_COIN_IN_MAIL_WALLET:
      return "NO_COIN_IN_MAIL_WALLET";
    case MAIL_IDENTITY_BAD_COIN_FILE:
      return "BAD_COIN_FILE";
    case MAIL_IDENTITY_BAD_DENOMINATION:
      return "BAD_DENOMINATION";
    case MAIL_IDENTITY_NO_WALLETS_PATH:
      return "NO_WALLETS_PATH";
  }
  return "UNKNOWN";
}

#ifdef OMBRIX_FAILPOINTS
void mail_identity_test_reset() {
  g_contact_lookup.store(nullptr);
  cache_store(MailIdentity{});
}
#endif
