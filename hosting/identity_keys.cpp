/*
 * Finds the Mail wallet, prepares the directory keys of a hosting identity from two of its coins,
 * and hands key provisioning to the vault. hosting_directory_keys_prepare checks the mailbox coin,
 * loads the coin pair through hosting_identity_keys_load or a hook, and spreads it into one entry
 * per node. hosting_provision_identity loads no keys itself: it builds a request from the state
 * and the server's config file and records the outcome in the state. Return values differ: prepare
 * and provision give 1 for success and 0 for failure, while the loader and the wallet check give 0
 * and -1.
 */
#include "hosting/identity_keys.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "coins/t10_scan.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/coin_record.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/paths.h"
#include "hosting/server_config.h"
#include "hosting/vault.h"

namespace {

// Null means the real code runs. Callers load the pointer once and use that copy, so a hook
// changed meanwhile cannot become null between test and call.
std::atomic<HostingIdentityKeysLoadFn> g_keys_hook{nullptr};
std::atomic<HostingIdentityCoinPresentFn> g_present_hook{nullptr};

#define MSG_MEGA "Hosting requires the current mailbox coin to be Mega (1,000 TK) or higher."
#define MSG_UNLOCK "Unlock Ombrix to resume server identity jobs. Hosting stays running."
// A format string: it takes the serial number, the denomination and the wallets root, in that
// order, as hosting_identity_keys_load passes them.
#define MSG_NO_MAILBOX_COIN "The mailbox coin %u (denomination %d) was not found in the Mail wallet under %s."
#define MSG_NO_ENCRYPTION_COIN "A distinct encryption coin is needed to provision or register this server."
#define MSG_KEYS_INCOMPLETE "Encryption keys could not be prepared."
#define MSG_OTHER_IDENTITY                                                                                    \
  "This storage location belongs to a different mailbox identity. Click 'Change storage location', choose a " \
  "new empty folder for this mailbox, then click 'Turn on' again."

// MSG_MEGA states the lower bound in words, so the two must change together.
enum : int32_t { kMinHostingDenomination = 3, kMaxHostingDenomination = 5 };

void put_message(char* message, size_t size, const char* text) {
  // Callers may pass no buffer; text too long for the buffer is cut and still terminated.
  if (message && size) snprintf(message, size, "%s", text);
}

bool fits(char* out, size_t size, const char* folder, const char* name) {
  return path_join(out, size, folder, name) == 0;
}

// Fails closed: a rescan that did not complete counts as encrypted files
// being present.
bool wallet_key_usable() {
  // The refresh must come first, since the next line relies on what it found. Without encrypted
  // files no unlocked session is needed.
  if (t10_refresh_encrypted_cache() != RESULT_SUCCESS) return false;
  return !t10_wallet_has_encrypted_files() || t10_session_is_confirmed();
}

void fill_node_entries(DirectoryKeySet* keys) {
  const EncryptionKeyCoin& a = keys->pair.a;
  const EncryptionKeyCoin& b = keys->pair.b;
  // Entry i pairs the two coins' keys for node i. Denominations and serial numbers are the same in
  // every entry; only the key bytes are picked by node.
  for (int i = 0; i < HOSTING_KEY_NODE_COUNT; i++) {
    KeyMaterial& k = keys->nodes[i];
    memset(&k, 0, sizeof k);
    k.kind = ENC_TYPE_COIN_PAIR;
    k.denomination_a = a.denomination;
    k.serial_a = a.serial_number;
    memcpy(k.key_a, a.an[i], sizeof k.key_a);
    k.denomination_b = b.denomination;
    k.serial_b = b.serial_number;
    memcpy(k.key_b, b.an[i], sizeof k.key_b);
    k.has_pair = 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Mail wallet

int hosting_mail_wallet_path(const char* wallets_root, char out[HOSTING_MAIL_WALLET_PATH_SIZE]) {
  if (!out) return -1;
  out[0] = '\0';
  const bool have_root = wallets_root && wallets_root[0];
  // The registry is loaded only while it is empty. Once filled it is searched as it stands, and
  // wallets_root matters only for the fallbacks below.
  if (wallet_registry_count() == 0 && have_root) wallet_registry_load(wallets_root);
  const int count = wallet_registry_count();
  for (int i = 0; i < count; i++) {
    char path[HOSTING_MAIL_WALLET_PATH_SIZE];
    if (wallet_registry_path_at(i, path, sizeof path) && wallet_is_mail_wallet(path)) {
      snprintf(out, HOSTING_MAIL_WALLET_PATH_SIZE, "%s", path);
      return 0;
    }
  }
  if (!have_root) return -1;
  char candidate[HOSTING_MAIL_WALLET_PATH_SIZE];
  if (fits(candidate, sizeof candidate, wallets_root, "Wallets/Mail") && file_io_is_dir(candidate)) {
    memcpy(out, candidate, sizeof candidate);
    return 0;
  }
  // The last resort is not checked for existence, so a return of 0 means a path was chosen, not
  // that the folder is there.
  if (!fits(candidate, sizeof candidate, wallets_root, WALLET_MAIL_WALLET_NAME)) return -1;
  memcpy(out, candidate, sizeof candidate);
  return 0;
}

int hosting_mail_wallet_encrypted(const char* wallets_root) {
  char mail[HOSTING_MAIL_WALLET_PATH_SIZE];
  if (hosting_mail_wallet_path(wallets_root, mail) != 0) return -1;
  T10ScanResult scan;
  if (t10_scan_wallet_files(mail, &scan, nullptr, 0) != RESULT_SUCCESS) return -1;
  // The wallet session's own rule: a check record keeps an emptied wallet encrypted.
  if (scan.type10_count > 0 || scan.check_records > 0) return 1;
  return scan.complete ? 0 : -1;
}

int hosting_mail_wallet_check(const char* wallets_root, char* message, size_t size) {
  // Only a definite 1 refuses. An unknown result passes here without a message.
  if (hosting_mail_wallet_encrypted(wallets_root) != 1) return 0;
  put_message(message, size, HOSTING_ENCRYPTED_WALLET_MESSAGE);
  return -1;
}

// ---------------------------------------------------------------------------
// Directory keys

int hosting_identity_keys_load(const char* wallets_root, int32_t denomination, uint32_t serial_number,
                               DirectoryKeySet* keys, char* message, size_t size) {
  if (!keys) return -1;
  encryption_key_result_clear(&keys->pair.a);
  char mail[HOSTING_MAIL_WALLET_PATH_SIZE];
  if (hosting_mail_wallet_path(wallets_root, mail) != 0) return -1;
  if (!wallet_key_usable()) {
    put_message(message, size, MSG_UNLOCK);
    return -1;
  }
  EncryptionKeyCoin* a = &keys->pair.a;
  // The serial number alone is not enough: a coin found with another denomination is cleared and
  // reported as missing.
  if (wallet_find_coin_by_sn(mail, serial_number, a) != RESULT_SUCCESS || !a->found ||
      a->denomination != denomination) {
    encryption_key_result_clear(a);
    if (message && size)
      snprintf(message, size, MSG_NO_MAILBOX_COIN, serial_number, denomination,
               wallets_root && wallets_root[0] ? wallets_root : "Client_Data");
    return -1;
  }
  EncryptionKeyQuery query;
  encryption_key_query_init(&query);
  const KeyCoinId mailbox = {a->denomination, a->serial_number};
  // The query holds a pointer to mailbox, which must stay alive until encryption_key_get returns.
  // Excluding it keeps the mailbox coin from being chosen as its own partner.
  query.excluded_coins = &mailbox;
  query.excluded_coin_count = 1;
  query.min_passes = COIN_NODE_QUORUM;  // nodes that must pass the encryption coin
  if (encryption_key_get(&query, &keys->pair.b) != RESULT_SUCCESS || !keys->pair.b.found) {
    put_message(message, size, MSG_NO_ENCRYPTION_COIN);
    return -1;
  }
  keys->pair.duplicate = 0;
  // Set last, so ready is only ever 1 here when both coins were found.
  keys->pair.ready = 1;
  return 0;
}

int hosting_directory_keys_prepare(const char* wallets_root, int32_t denomination, uint32_t serial_number,
                                   DirectoryKeySet* keys, char* message, size_t size) {
  if (message && size) message[0] = '\0';
  if (!keys) return 0;
  // Wiping before the checks means a refused request leaves no keys of an earlier call behind.
  hosting_directory_keys_clear(keys);
  if (denomination < kMinHostingDenomination || denomination > kMaxHostingDenomination || serial_number == 0) {
    put_message(message, size, MSG_MEGA);
    return 0;
  }
  HostingIdentityKeysLoadFn hook = g_keys_hook.load();
  int rc = hook ? hook(wallets_root, denomination, serial_number, keys, message, size)
                : hosting_identity_keys_load(wallets_root, denomination, serial_number, keys, message, size);
  if (rc != 0) {
    hosting_directory_keys_clear(keys);
    return 0;
  }
  // The loader above already ensures this; the test also covers a hook that returns 0 without
  // filling both coins.
  if (!keys->pair.ready || !keys->pair.a.found || !keys->pair.b.found) {
    hosting_directory_keys_clear(keys);
    put_message(message, size, MSG_KEYS_INCOMPLETE);
    return 0;
  }
  fill_node_entries(keys);
  return 1;
}

void hosting_directory_keys_clear(DirectoryKeySet* keys) {
  // Both the pair and the node entries hold key bytes, so the whole set is wiped.
  if (keys) crypto_wipe(keys, sizeof *keys);
}

// ---------------------------------------------------------------------------
// Coin presence

int hosting_identity_coin_present(const char* folder, int32_t denomination, uint32_t serial_number) {
  // A hook replaces the whole lookup, including the check for serial number 0.
  if (HostingIdentityCoinPresentFn hook = g_present_hook.load()) return hook(folder, denomination, serial_number);
  if (serial_number == 0) return -1;
  char mail[HOSTING_MAIL_WALLET_PATH_SIZE];
  if (hosting_mail_wallet_path(folder, mail) != 0) return -1;
  const int folders[] = {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED, WALLET_FOLDER_LIMBO, WALLET_FOLDER_SUSPECT};
  // The search stops at the first match. A coin in the first folder gives 1 even if a later one is
  // unreadable, but with no match before it an unreadable folder gives -1, not 0.
  for (int index : folders) {
    CoinFileList list;
    memset(&list, 0, sizeof list);
    // A folder that cannot be read says nothing: the coin may lie there.
    if (wallet_scan_folder_lenient(mail, index, &list) != RESULT_SUCCESS) return -1;
    bool found = false;
    // Files marked is_multi are skipped, so only single-coin files can match.
    for (size_t i = 0; i < list.count && !found; i++)
      found = !list.entries[i].is_multi && list.entries[i].serial_number == serial_number;
    coin_file_list_free(&list);
    if (found) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Provisioning

int hosting_provision_identity(const char* data_folder, int32_t denomination, uint32_t serial_number,
                               HostingState* state, char* message, size_t size) {
  if (message && size) message[0] = '\0';
  if (!state) return 0;
  ServerConfig config;
  // Defaults go in first, so both structures hold values even when no path fits and nothing is
  // read.
  server_config_defaults(&config);
  HostingSettings settings;
  server_config_hosting_defaults(&settings);
  int existed = 0;
  char path[HOSTING_DB_PATH_MAX];
  bool have_path = true;
  if (state->config_path[0]) {
    snprintf(path, sizeof path, "%s", state->config_path);
  } else {
    have_path = fits(path, sizeof path, state->folder, SERVER_CONFIG_FILE_NAME);
  }
  if (have_path) {
    // Only whether the file existed and what it names matter here.
    char err[SERVER_CONFIG_ERROR_SIZE];
    server_config_read(path, &config, &settings, &existed, err, sizeof err);
  }
  // A serial of 0 in the config names no identity and passes. Otherwise both parts must match: a
  // folder set up for denomination 3, serial 500 refuses denomination 4, serial 500.
  if (existed && config.cs_serial != 0 &&
      (config.cs_serial != serial_number || config.cs_denomination != denomination)) {
    put_message(message, size, MSG_OTHER_IDENTITY);
    return 0;
  }
  ProvisionRequest request;
  memset(&request, 0, sizeof request);
  // The state's root wins, then the config's, then data_folder. The wallet check below uses the
  // same root as the request.
  request.wallets_root = state->wallets_root[0]   ? state->wallets_root
                         : config.wallets_root[0] ? config.wallets_root
                                                  : data_folder;
  // Keys pushed for coins the server cannot read would serve nothing.
  if (hosting_mail_wallet_check(request.wallets_root, message, size) != 0) return 0;
  request.storage_dir = state->folder;
  request.cs_denomination = denomination;
  request.cs_serial = serial_number;
  // A key id of 0 counts as unset and becomes 1.
  request.key_id = config.key_id ? config.key_id : 1;
  request.regenerate = 0;
  ProvisionResult result;
  memset(&result, 0, sizeof result);
  const int rc = vault_provision(&request, &result);
  // Votes are stored on failure too, so the state shows how many nodes accepted. vault_ok is only
  // ever set here, so a failed attempt does not undo an earlier success.
  state->provision_votes = result.accepted;
  if (rc == 0) state->vault_ok = 1;
  put_message(message, size, result.message);
  return rc == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Test hooks

void hosting_identity_keys_hook_set(HostingIdentityKeysLoadFn hook) { g_keys_hook.store(hook); }
void hosting_identity_coin_present_hook_set(HostingIdentityCoinPresentFn hook) { g_present_hook.store(hook); }
