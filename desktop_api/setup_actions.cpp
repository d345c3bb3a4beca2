/*
 * Carries out the setup actions of the desktop application behind one dispatcher that clears the
 * outputs, checks readiness and the lock, and then selects the operation. Several kinds pass
 * straight to another operation and copy its message into the text, while the others build their
 * own line. The largest part adopts an identity: it picks a coin in the Default wallet, moves it
 * to the Mail wallet, has it resolved and verified, and moves it back if either step fails. That
 * path runs between desktop_api_lock and desktop_api_unlock, which the dispatcher calls around it.
 */
#include "desktop_api/setup_actions.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "coins/coin_file.h"
#include "coins/wallet_folders.h"
#include "core/log.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/desktop_request_rules.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/receiving.h"
#include "desktop_api/security_ops.h"
#include "desktop_api/wallet_identity.h"
#include "desktop_api/wallet_requests.h"
#include "directory/mail_identity.h"

namespace {

constexpr const char* kArgs = "setup action args";
constexpr const char* kRefreshed = "Identity refreshed from Mail wallet";
constexpr const char* kUnreadableIdentity = "the coin in the Mail wallet could not be read as an identity";
constexpr const char* kNoCandidate =
    "No coin worth at least 1 TK in the Default wallet. Import coin files, a folder or a locker key first.";
constexpr const char* kMoveFailed = "could not move the identity coin into the Mail wallet";
constexpr const char* kNotAdopted = "the coin could not be adopted as an identity; it was returned to Default";
constexpr const char* kNotVerified = "identity verification failed; the coin was returned to Default";
constexpr const char* kNoDefault = "could not inspect the Default wallet";
constexpr const char* kPownMemo = "POWN identity adopted";
constexpr int kIdentityMinDenomination = 0;  // 1 TK (bit)
constexpr int kIdentityMaxDenomination = 4;  // 10,000 TK (giga)
constexpr uint32_t kIdentityHealBudgetMs = 60000;

void set_text(char* text, size_t size, const char* value) {
  if (text != nullptr && size > 0) str_copy_trunc(text, value, size);
}

// ---------------------------------------------------------------------------
// Adopting an identity coin

struct Candidate {
  // While this is false the other fields are placeholders, and better() lets any found coin
  // replace the candidate.
  bool found = false;
  int folder = WALLET_FOLDER_BANK;
  int denomination = -1;
  uint32_t serial = 0;
  std::string name;
};

// Highest denomination first; on a tie Bank before Fracked, then the smaller
// serial number.
bool better(const Candidate& a, const Candidate& b) {
  if (!b.found) return true;
  // Denomination outweighs the folder: a fracked coin of denomination 3 beats a Bank coin of
  // denomination 2.
  if (a.denomination != b.denomination) return a.denomination > b.denomination;
  if (a.folder != b.folder) return a.folder == WALLET_FOLDER_BANK;
  return a.serial < b.serial;
}

Candidate best_candidate(const char* wallet) {
  Candidate best;
  for (int folder : {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED}) {
    CoinFileList list = {};
    // A folder that cannot be scanned is passed over, so the other one can still supply a coin.
    if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) continue;
    for (size_t i = 0; i < list.count; ++i) {
      const CoinFileEntry& entry = list.entries[i];
      CoinFileHeader header;
      uint32_t serial = 0;
      int8_t denomination = 0;
      // Serial and denomination come from the file's header, not from its name. Files holding
      // several coins are skipped, since the whole file is moved later.
      if (entry.is_multi || coin_file_read_header(entry.path, &header, &serial, &denomination) != RESULT_SUCCESS)
        continue;
      // Both ends of the range are allowed: 0 and 4 qualify, -1 and 5 do not.
      if (serial == 0 || denomination < kIdentityMinDenomination || denomination > kIdentityMaxDenomination) continue;
      Candidate c;
      c.found = true;
      c.folder = folder;
      c.denomination = denomination;
      c.serial = serial;
      // Copied into a string because the list that holds the entry is freed before the candidate
      // is returned.
      c.name = entry.file_name;
      if (better(c, best)) best = c;
    }
    coin_file_list_free(&list);
  }
  return best;
}

std::string folder_file(const char* wallet, int folder, const std::string& name) {
  char path[WALLET_PATH_SIZE];
  // An empty string is the failure signal, and callers must test for it before using the path.
  if (wallet_folder_path(wallet, folder, path, sizeof path) != RESULT_SUCCESS) return std::string();
  return std::string(path) + "/" + name;
}

// The current name of the coin in the Mail wallet's folder (renamed to its
// address by now), found by serial number.
std::string mail_name_of(const char* mail_wallet, int folder, uint32_t serial) {
  std::string found;
  CoinFileList list = {};
  if (wallet_scan_folder_lenient(mail_wallet, folder, &list) != RESULT_SUCCESS) return found;
  // Stops at the first file with this serial; an empty result means that the coin was not found.
  for (size_t i = 0; i < list.count && found.empty(); ++i)
    if (list.entries[i].serial_number == serial) found = list.entries[i].file_name;
  coin_file_list_free(&list);
  return found;
}

// Puts the coin back into the same folder of the Default wallet and resolves
// again, so no stale identity stays cached.
void return_to_default(const Candidate& coin) {
  const InprocPaths* paths = inproc_paths();
  // Looked up again by serial, because the file was renamed after the move and coin.name may no
  // longer exist.
  std::string name = mail_name_of(paths->mail_wallet, coin.folder, coin.serial);
  if (!name.empty() && wallet_create_folders(paths->default_wallet) == RESULT_SUCCESS) {
    std::string from = folder_file(paths->mail_wallet, coin.folder, name);
    std::string to = folder_file(paths->default_wallet, coin.folder, name);
    // A failed move is logged and not returned, so the caller still reports its own error. The
    // resolve below runs either way.
    if (from.empty() || to.empty() || wallet_move_path(from.c_str(), to.c_str()) != RESULT_SUCCESS)
      log_warn(LOG_CMD, "Identity adoption: coin %u could not go back to Default", coin.serial);
  }
  mail_identity_resolve(paths->wallets);
}

void start_receiving(DesktopApiContext* context) {
  // The outcome is dropped on purpose: an identity that was adopted stays adopted even if this
  // request fails.
  DesktopApiResult ignored{};
  desktop_api_beacon_request(context, &ignored);
}

DesktopApiCode adopt_identity(DesktopApiContext* context, char* text, size_t text_size, DesktopApiResult* result) {
  const InprocPaths* paths = inproc_paths();
  // With a coin already in the Mail wallet nothing is moved; the identity is just resolved again.
  // This keeps a repeated action from taking a second coin out of Default.
  if (mail_wallet_identity_coin_path(paths->wallets) == 1) {
    if (mail_identity_resolve(paths->wallets) != RESULT_SUCCESS)
      return desktop_api_result_set(result, 6, kUnreadableIdentity);
    set_text(text, text_size, kRefreshed);
    start_receiving(context);
    return DESKTOP_API_OK;
  }
  if (paths->default_wallet[0] == '\0') return desktop_api_result_set(result, 6, kNoDefault);
  Candidate coin = best_candidate(paths->default_wallet);
  if (!coin.found) return desktop_api_result_set(result, 3, kNoCandidate);

  std::string from = folder_file(paths->default_wallet, coin.folder, coin.name);
  std::string to = folder_file(paths->mail_wallet, coin.folder, coin.name);
  // The order of the tests matters: both paths must exist as text and the target folders must be
  // created before the move is tried. Up to this point a failure leaves the coin where it was.
  if (from.empty() || to.empty() || wallet_create_folders(paths->mail_wallet) != RESULT_SUCCESS ||
      wallet_move_path(from.c_str(), to.c_str()) != RESULT_SUCCESS)
    return desktop_api_result_set(result, 6, kMoveFailed);
  // Comes before the resolve, so the coin already bears its address name when it is read as an
  // identity.
  mail_wallet_name_coin_files(coin.folder);

  if (mail_identity_resolve(paths->wallets) != RESULT_SUCCESS) {
    return_to_default(coin);
    return desktop_api_result_set(result, 6, kNotAdopted);
  }
  MailIdentity identity{};
  mail_identity_get_cached(&identity);
  // A successful resolve is not enough, as it could have settled on another coin. If serial 500
  // was moved and the cached identity has 499, the coin goes back.
  if (!identity.valid || identity.serial_number != coin.serial) {
    return_to_default(coin);
    return desktop_api_result_set(result, 6, kNotVerified);
  }
  // Kept apart from the caller's result, because a failed POWN does not undo the adoption: the
  // action still succeeds and just reports the other sentence.
  DesktopApiResult pown{};
  bool changed = desktop_api_pown_request(context, kPownMemo, &pown) == DESKTOP_API_OK;
  // The POWN deposits the coin again under a deposit name: give it back its
  // address name, wherever grading put it.
  mail_wallet_name_coin_files(WALLET_FOLDER_BANK);
  mail_wallet_name_coin_files(WALLET_FOLDER_FRACKED);
  char line[DESKTOP_API_MESSAGE_SIZE];
  snprintf(line, sizeof line,
           changed ? "Your address is %s. Authenticity numbers changed."
                   : "Your address is %s. Authenticity numbers NOT changed yet; Ombrix will retry at the next start.",
           identity.address);
  set_text(text, text_size, line);
  start_receiving(context);
  return DESKTOP_API_OK;
}

// Kinds 2 and 6: the counts line, or the operation's own text on failure.
DesktopApiCode crypt_all(DesktopApiContext* context, bool encrypt, CryptAllResult* counts, char* text, size_t text_size,
                         DesktopApiResult* result) {
  // Counted in a local first, so the operation has a place for its counts even when the caller
  // passed none.
  CryptAllResult run{};
  DesktopApiCode code = desktop_api_crypt_all_wallets(context, encrypt ? 1 : 0, &run, result);
  // Copied before the code is checked, so the caller also gets the counts of a run that failed.
  if (counts != nullptr) *counts = run;
  if (code != DESKTOP_API_OK) {
    set_text(text, text_size, result != nullptr ? result->message : "");
    return code;
  }
  char line[DESKTOP_API_MESSAGE_SIZE];
  // Files skipped for holding several coins are added to the other skips: 3 and 2 are shown as 5
  // skipped.
  snprintf(line, sizeof line, "%d encrypted, %d decrypted, %d skipped, %d errors, %d conflicts", run.encrypted,
           run.decrypted, run.skipped + run.multi_coin_skipped, run.errors, run.conflicts);
  set_text(text, text_size, line);
  return DESKTOP_API_OK;
}

// Kinds that forward: their own result and text.
DesktopApiCode forward(DesktopApiCode code, char* text, size_t text_size, const DesktopApiResult* result) {
  // Applies to success and failure alike. Without a result there is no message to copy, and the
  // text stays empty as the dispatcher left it.
  if (result != nullptr) set_text(text, text_size, result->message);
  return code;
}

// These kinds must work on a locked application, since loading the password or opening offline is
// refused along with everything else otherwise. A new kind is refused while locked unless it is
// added here.
bool runs_while_locked(SetupActionKind kind) {
  return kind == SETUP_LOAD_PASSWORD || kind == SETUP_OPEN_OFFLINE || kind == SETUP_LOCK_NOW;
}

}  // namespace

DesktopApiCode desktop_api_setup_action(DesktopApiContext* context, const ApiSetupAction* action, char* text,
                                        size_t text_size, DesktopApiResult* result) {
  // The outputs are cleared before the checks, so an early return cannot leave text from a
  // previous action.
  desktop_api_result_clear(result);
  if (text != nullptr && text_size > 0) text[0] = '\0';
  if (context == nullptr || action == nullptr) return desktop_api_result_set(result, 1, kArgs);
  if (!context->ready) return desktop_api_result_set(result, 2, DESKTOP_API_NOT_READY_TEXT);
  if (desktop_request_locked(context, true) && !runs_while_locked(action->kind))
    return desktop_api_result_set(result, 2, DESKTOP_API_LOCKED_TEXT);

  switch (action->kind) {
    case SETUP_LOAD_PASSWORD:
      return forward(desktop_api_check_password(context, action->password, result), text, text_size, result);
    case SETUP_OPEN_OFFLINE:
      return forward(desktop_api_open_offline(context, result), text, text_size, result);
    case SETUP_LOCK_NOW:
      return forward(desktop_api_lock_now(context, result), text, text_size, result);
    case SETUP_ENCRYPT_ALL:
    case SETUP_DECRYPT_ALL:
      return crypt_all(context, action->kind == SETUP_ENCRYPT_ALL, action->counts, text, text_size, result);
    case SETUP_ADOPT_IDENTITY: {
      // Taken here and not inside adopt_identity, whose many early returns would each need their
      // own unlock.
      desktop_api_lock();
      DesktopApiCode code = adopt_identity(context, text, text_size, result);
      desktop_api_unlock();
      return code;
    }
    case SETUP_IDENTITY_HEAL: {
      std::unique_ptr<ApiHealResult> healed(new (std::nothrow) ApiHealResult());
      if (!healed) return desktop_api_result_set(result, DESKTOP_API_RESOURCES, "out of memory");
      DesktopApiCode code = desktop_api_wallet_heal(context, kIdentityHealBudgetMs, healed.get(), result);
      if (code != DESKTOP_API_OK) return forward(code, text, text_size, result);
      // Running out of the time budget still counts as success; the text is the one place where
      // this action tells the two apart.
      set_text(text, text_size, healed->deadline_reached ? "Heal timed out" : "Identity heal finished");
      return DESKTOP_API_OK;
    }
    case SETUP_LOCKER_DOWNLOAD: {
      if (action->locker_key == nullptr || action->locker_key[0] == '\0')
        return desktop_api_result_set(result, 1, "locker key is required");
      ApiAddFunds added{};
      DesktopApiCode code = desktop_api_wallet_add_funds(context, action->locker_key, &added, result);
      // On failure the message is in the result and the text stays empty, unlike the kinds that go
      // through forward.
      if (code != DESKTOP_API_OK) return code;
      char line[64];
      snprintf(line, sizeof line, "Locker downloaded (%d coins)", added.coins_received);
      set_text(text, text_size, line);
      return DESKTOP_API_OK;
    }
    default:
      return desktop_api_result_set(result, 1, "unknown setup action");
  }
}
