// Mailbox and encryption coin checks of the hosted server's identity. A
// hosted content server stands for one mailbox identity: a coin of
// denomination 3..5 in the user's Mail wallet. Before a directory request is
// signed for it, this checks that the coin is there, that the coin files are
// usable (the wallet key is unlocked when some wallet is encrypted) and that
// a second, distinct coin passing on a quorum of nodes can serve as
// encryption coin, and builds the per-node key material from the two.
// Before the server's keys are provisioned it checks that the storage folder
// is not bound to another identity.
//
// Nothing here writes to disk. Key sets hold authenticity numbers: the
// caller wipes them (hosting_directory_keys_clear) when done. The two test
// hooks are process-wide and empty in the programs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/key_coin.h"
#include "core/node_crypto.h"
#include "hosting/hosting_state.h"

// Shown when the Mail wallet is password-encrypted (hosting_mail_wallet_check).
#define HOSTING_ENCRYPTED_WALLET_MESSAGE                                                                       \
  "The Mail wallet's coin files are password-encrypted, and the server cannot read them: it could not redeem " \
  "tickets or collect payments. Decrypt them (Settings, Decrypt coin files...), then turn hosting on again."

enum : int {
  HOSTING_MAIL_WALLET_PATH_SIZE = 1024,
  HOSTING_KEY_NODE_COUNT = 25,
};

// The key material of one identity for directory requests: the mailbox coin
// (key A) and the encryption coin (key B), and one type-8 entry per node.
struct DirectoryKeySet {
  EncryptionKeyPair pair;
  KeyMaterial nodes[HOSTING_KEY_NODE_COUNT];
};

typedef int (*HostingIdentityKeysLoadFn)(const char* wallets_root, int32_t denomination, uint32_t serial_number,
                                         DirectoryKeySet* keys, char* message, size_t size);
typedef int (*HostingIdentityCoinPresentFn)(const char* folder, int32_t denomination, uint32_t serial_number);

// ---------------------------------------------------------------------------
// Mail wallet

// The registered wallet named "Mail"; else "<root>/Wallets/Mail" when it
// exists; else "<root>/Mail". With an empty registry and a root given, the
// registry is loaded from the root first. 0, or -1 when none can be named.
int hosting_mail_wallet_path(const char* wallets_root, char out[HOSTING_MAIL_WALLET_PATH_SIZE]);
// 1 when the registered Mail wallet of `wallets_root` is password-encrypted:
// it holds Type 10 coin files, or the session check record an encrypted
// wallet keeps once its coins were all spent (its next coins are sealed
// too). A headless server reads neither. 0 when it is not encrypted or not
// registered; -1 when no Mail wallet can be named, or when a scan that could
// not read everything found no sign either way.
int hosting_mail_wallet_encrypted(const char* wallets_root);
// The one check of every step that readies the server's keys or starts the
// server (turning hosting on, provisioning, each launch): the server reads
// the Mail wallet's key coins itself, without a password. -1 with
// HOSTING_ENCRYPTED_WALLET_MESSAGE when that wallet is encrypted; 0
// otherwise (a wallet whose state cannot be told is not refused).
int hosting_mail_wallet_check(const char* wallets_root, char* message, size_t size);

// ---------------------------------------------------------------------------
// Directory keys

// Fills the set's pair: the mailbox coin from the Mail wallet, then a
// distinct encryption coin from any wallet. 0, or -1 with a message (none
// when the Mail wallet cannot be named).
int hosting_identity_keys_load(const char* wallets_root, int32_t denomination, uint32_t serial_number,
                               DirectoryKeySet* keys, char* message, size_t size);
// The Mega rule, the loader, then the 25 entries. 1 when the set is
// complete, else 0 with a message.
int hosting_directory_keys_prepare(const char* wallets_root, int32_t denomination, uint32_t serial_number,
                                   DirectoryKeySet* keys, char* message, size_t size);
void hosting_directory_keys_clear(DirectoryKeySet* keys);

// ---------------------------------------------------------------------------
// Coin presence

// 1 when a single-coin file of that serial number lies in the Mail wallet's
// Bank, Fracked, Limbo or Suspect folder; 0 when none does; -1 for serial
// number 0, no Mail wallet or a folder that cannot be read. The denomination
// is not compared.
int hosting_identity_coin_present(const char* folder, int32_t denomination, uint32_t serial_number);

// ---------------------------------------------------------------------------
// Provisioning

// Refuses a storage folder whose configuration names another identity,
// then provisions the server's keys (vault_provision); the state's
// `provision_votes` (and `vault_ok` on success) are set. 1 on success, 0
// with a message.
int hosting_provision_identity(const char* data_folder, int32_t denomination, uint32_t serial_number,
                               HostingState* state, char* message, size_t size);

// ---------------------------------------------------------------------------
// Test hooks (null restores the real functions)

void hosting_identity_keys_hook_set(HostingIdentityKeysLoadFn hook);
void hosting_identity_coin_present_hook_set(HostingIdentityCoinPresentFn hook);
