// The server key vault: the master secrets with which a content server proves
// its mailbox identity through the 25 nodes. For each key id the server owns
// 25 random 32-byte secrets, one per node; each node holds a copy of its own
// (pushed with JKX-PRELOAD by the JKX SDK) and the server derives session
// keys from them. They live in "cs_vault.bin" in the server's storage folder,
// bound to the server identity and kept private by owner-only permissions
// (the file 0600 in a 0700 folder; a file granting group or other bits is
// refused before anything is pushed). Provisioning makes or reuses the
// secrets of one key id, saves them, pushes them and records the outcome in
// "cs_vault.provisioned", which the hosting code reads to decide whether the
// server may run.
//
// Random values fail closed: when the system's random source cannot give
// the bytes, nothing is saved and nothing is sent.
//
// A VaultKeySet is owned by its caller and must end with vault_release, which
// wipes every secret. No lock is taken: the vault is written only by
// provisioning and read once by the serving content server. The free hook and
// the provisioning hook are process-wide values set before use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/jkx_derive.h"
#include "core/result.h"

// File names in the storage folder (on disk).
#define VAULT_FILE_NAME "cs_vault.bin"
#define VAULT_PROVISIONED_FILE_NAME "cs_vault.provisioned"
// File layout of cs_vault.bin (on disk; little-endian, no padding): magic,
// u16 version, 16-byte identity, u32 slot count, then the slot records.
#define VAULT_MAGIC "CSV2"
enum : uint16_t { VAULT_VERSION = 2 };
enum : size_t {
  VAULT_HEADER_SIZE = 26,
  VAULT_SLOT_SIZE = 813,    // key id, u64 created-at, 800 secret bytes, u32 CRC-32 of the first 809
  VAULT_SLOT_CRC_AT = 809,  // offset of the CRC in a slot record
  VAULT_IDENTITY_SIZE = 16,
  VAULT_SECRETS_SIZE = JKX_NODE_COUNT * JKX_SECRET_LEN,  // 800
};
enum : int {
  VAULT_PATH_SIZE = 512,     // remembered load path, at most 511 characters
  VAULT_STORAGE_PATH_MAX = 600,  // vault and record paths must stay shorter
  VAULT_MESSAGE_SIZE = 320,
  VAULT_MAX_VOTES = 25,
};

struct VaultKeySlot {
  uint8_t key_id;       // 1..255
  uint64_t created_at;  // Unix seconds when the secrets were made
  uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN];  // node 0 first
};

struct VaultKeySet {
  uint8_t identity[VAULT_IDENTITY_SIZE];  // ContentServerIdentity
  VaultKeySlot* slots;                    // owned, `slot_capacity` long
  uint32_t slot_count;
  uint32_t slot_capacity;
  char path[VAULT_PATH_SIZE];  // loaded from
  uint8_t loaded;              // a load succeeded (a missing file included)
};

struct ProvisionRequest {
  const char* wallets_root;  // folder holding wallet_paths.txt with the operator's coins
  const char* storage_dir;
  int32_t cs_denomination;  // 3, 4 or 5
  uint32_t cs_serial;       // non-zero
  uint8_t key_id;           // non-zero
  int32_t regenerate;       // make new secrets even when the key id has some
};

struct ProvisionResult {
  int32_t accepted;
  int32_t failed;
  int32_t quorum;  // accepted at least 13
  int32_t reused;  // the key id's stored secrets were sent again
  uint32_t bitmap;  // bit i: node i accepted
  char message[VAULT_MESSAGE_SIZE];
};

// ---------------------------------------------------------------------------
// Key sets

void vault_init(VaultKeySet* set);
// Wipes and frees the slots, then wipes the whole record.
void vault_release(VaultKeySet* set);
// Reads a vault file. A missing file gives an empty, loaded set. 0, or -1 for
// anything unreadable or malformed (wrong magic, version or size, a record
// failing its CRC): such a file is refused whole and the set left empty.
int vault_load(VaultKeySet* set, const char* path);
// Writes the set durably: "<path>.tmp" (0600, tightened when it existed
// looser), synced, renamed over the path, the folder synced. The parent
// folder is made (0700) when missing. 0, or -1 (the old file stays).
int vault_save(const VaultKeySet* set, const char* path);
// Replaces the slot of the same key id or appends one; -1 for key id 0 or no
// memory.
int vault_put_key(VaultKeySet* set, const VaultKeySlot* slot);
// The first slot with the key id (points into the set), or null.
const VaultKeySlot* vault_find_key(const VaultKeySet* set, uint8_t key_id);

// ---------------------------------------------------------------------------
// Helpers

// 1 when the file grants any group or other permission, 0 when owner-only,
// -1 when it cannot be examined.
int vault_permissions_loose(const char* path);
// CRC-32 of IEEE 802.3 / zlib.
uint32_t vault_crc32(const void* data, size_t length);
// Fills the buffer from the system's random source: 0, or -1 (buffer zeroed)
// when the bytes cannot be had.
int vault_random_fill(void* buffer, size_t length);
int vault_sha256(const void* data, size_t length, uint8_t out[32]);
void vault_wipe(void* buffer, size_t length);
// Wipes, hands the buffer to the free hook when one is installed, frees.
void vault_free_wiped(void* buffer, size_t length);
typedef void (*VaultFreeHook)(void* buffer, size_t length, void* user);
void vault_set_free_hook(VaultFreeHook hook, void* user);
// AES-256-GCM in place. Open zeroes the buffer on any failure. 0 / -1.
int vault_gcm_seal(const uint8_t key[32], const uint8_t iv[12], const uint8_t* aad, size_t aad_length,
                   uint8_t* buffer, size_t length, uint8_t tag_out[16]);
int vault_gcm_open(const uint8_t key[32], const uint8_t iv[12], const uint8_t* aad, size_t aad_length,
                   uint8_t* buffer, size_t length, const uint8_t tag[16]);
// The server key of one exchange from the key id's slot: each node in the
// mask derives its share from its secret, the shares are combined (more than
// 12 needed) and the key derived. 0, or -1 (slot absent, a step failed).
int vault_derive_encryption_key(const VaultKeySet* set, uint8_t key_id, const uint8_t* coin5, uint64_t time_s,
                                const uint8_t nonce[JKX_NONCE_LEN], uint32_t node_mask, uint8_t out[32]);

// ---------------------------------------------------------------------------
// Provisioning

// Makes or reuses the key id's secrets, saves them, pushes them, records the
// outcome. 0 only when a quorum of nodes accepted; -1 with the reason in
// result->message otherwise.
int vault_provision(const ProvisionRequest* request, ProvisionResult* result);

// The push step: 0 pushed (counts filled), 1 no usable operator key pair, 2
// any other failure.
enum : int { VAULT_PUSH_DONE = 0, VAULT_PUSH_NO_KEY_PAIR = 1, VAULT_PUSH_FAILED = 2 };
typedef int (*VaultPushFn)(const char* wallets_root, const uint8_t identity[VAULT_IDENTITY_SIZE], uint8_t key_id,
                           const uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN], int32_t* accepted, int32_t* failed,
                           uint32_t* bitmap);
// Runs jkx_sdk_provision_once and maps its answer as above.
int vault_provision_push_default(const char* wallets_root, const uint8_t identity[VAULT_IDENTITY_SIZE], uint8_t key_id,
                                 const uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN], int32_t* accepted,
                                 int32_t* failed, uint32_t* bitmap);
// Replaces the push step process-wide (null: the default).
void vault_set_provision_hook(VaultPushFn hook);

// The votes of "cs_vault.provisioned" in the storage folder when it names
// this identity and key id and the votes lie in 0..25; else -1.
int vault_provisioned_votes(const char* storage_dir, int32_t cs_denomination, uint32_t cs_serial, uint8_t key_id);
