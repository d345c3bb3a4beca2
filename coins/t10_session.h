// The wallet encryption session: the one process-wide object that holds the
// wallet key of password-protected (Type 10) coin files, decides whether coin
// files may be written at all, and carries the password through its states:
// NO_KEY, CANDIDATE (a key was derived, the nodes have not confirmed it yet),
// ESTABLISHING (the first encryption of a plaintext wallet is running) and
// CONFIRMED. Every state or key change bumps a 64-bit generation; a writer
// proves it acts for the current session with an authority token captured
// from it, and the last step of an authorised write runs inside the commit
// fence so that no transition can come between the final check and the
// rename.
//
// Key material: the key holder, the derived-key cache, tokens and every
// temporary copy are wiped when released. A password is never stored.
//
// Locks: the session mutex guards the session record; the key holder has its
// own mutex, always taken after the session mutex. Lock order with the wallet
// write gate: gate first, then session mutex. Key derivations (64 MiB, three
// passes each) and node confirmations run outside both, on the caller's
// thread.
//
// What the session needs from operations built above it (the keyless wallet
// scan, the coin-file reader, the node confirmation, the recovery pass) is
// reached through hooks installed at start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/coin_record.h"
#include "core/result.h"

// Sizes of key material (fixed by the Type 10 file layout).
enum { T10_KEY_SIZE = 32, T10_SALT_SIZE = 16, T10_PASSWORD_MAX = 1024 };
// Derived-key cache: a fixed table, then an unbounded overflow list.
enum { T10_KEY_CACHE_TABLE = 32 };

enum T10SessionState : int {
  T10_NO_KEY = 0,
  T10_CANDIDATE = 1,
  T10_ESTABLISHING = 2,
  T10_CONFIRMED = 3,
};

// The token a writer carries. Captured from the session; matches it while
// `valid` is set, `generation` is current and the state is CONFIRMED, or
// ESTABLISHING with the same non-zero op id. Holds a copy of the key: wipe it
// with t10_authority_wipe when done.
struct T10Authority {
  uint64_t generation;
  uint64_t op_id;  // the establishment's id when captured in ESTABLISHING, else 0
  uint8_t key[T10_KEY_SIZE];
  uint8_t salt[T10_SALT_SIZE];
  uint8_t valid;
};

// Answer of load-password and re-confirmation: the state afterwards and the
// node counts of the confirmation.
struct T10LoadResult {
  int32_t state;
  int32_t pass;
  int32_t fail;
  int32_t usable;
};

// What a keyless scan of the wallets found (filled by the scan hook).
struct T10ScanResult {
  uint32_t type10_count;     // valid Type 10 files
  uint32_t plaintext_count;  // single-coin plaintext files
  uint32_t legacy_count;     // single-coin files of an older encryption
  uint32_t corrupt_count;    // files that start as Type 10 but fail its checks
  uint32_t salt_count;       // distinct salts among valid Type 10 files, at most 32
  bool complete;             // false when a file or folder could not be read
  uint64_t fingerprint;      // change marker
  // Wallets holding a sealed session check record, and the salt of the first one. A record keeps
  // the wallets encrypted when no Type 10 file is left (all spent): the session then takes the
  // key's salt from it.
  uint32_t check_records;
  uint8_t check_salt[T10_SALT_SIZE];
};

// Hooks the session calls. Installed at start, before other threads use the
// session; any member may be null.
struct T10SessionHooks {
  // Scans every registered wallet, or only the one equal to a non-empty
  // filter, without keys; copies the path of the first valid Type 10 file
  // into first_path when given. Missing: every scan counts as incomplete.
  CoreResult (*scan_wallet_files)(const char* wallet_filter, T10ScanResult* result, char* first_path,
                                  size_t first_path_size);
  // The salt of a Type 10 file after its full check. Missing: 18.
  CoreResult (*read_salt_checked)(const char* path, uint8_t salt_out[T10_SALT_SIZE]);
  // Reads one coin file with the session's keys (t10_key_for_salt). Missing: 18.
  CoreResult (*read_coin)(const char* path, CoinRecord* coin_out);
  // Authenticates the coin on the nodes and counts the votes; all zero when
  // inconclusive. Missing: inconclusive.
  CoreResult (*confirm_candidate_key)(const CoinRecord* coin, int* pass_out, int* fail_out, int* usable_out);
  // Proof without the nodes: RESULT_SUCCESS when a record sealed (authenticated encryption) under
  // the wallet key opens with the candidate key; RESULT_KEY_UNCONFIRMED when the wallets' check
  // record does not open with it (a wrong password: refused); RESULT_NOT_FOUND when there is none
  // to try; anything else proves nothing. Missing: no proof.
  CoreResult (*confirm_key_locally)();
};
typedef void (*T10PostConfirmHook)();

// Hooks
void t10_session_set_hooks(const T10SessionHooks* hooks);  // copied; nullptr removes all
void t10_session_get_hooks(T10SessionHooks* out);          // a copy of the installed table
// The first non-null installation wins; later calls do nothing.
void t10_set_post_confirm_hook(T10PostConfirmHook hook);
void t10_run_post_confirm_hook();  // runs it when the state is CONFIRMED

// Installs the session's answers as the wallet write gate's session hooks.
// Called once at start.
void t10_session_install_gate_hooks();

// Key holder: the current key and its salt under their own mutex. set: RESULT_INVALID_PARAM missing
// argument. get: RESULT_INVALID_PARAM missing argument, RESULT_NOT_FOUND no key held.
CoreResult t10_key_set(const uint8_t key[T10_KEY_SIZE], const uint8_t salt[T10_SALT_SIZE]);
CoreResult t10_key_get(uint8_t key_out[T10_KEY_SIZE], uint8_t salt_out[T10_SALT_SIZE]);
bool t10_key_is_held();
void t10_key_clear();    // wipes
void t10_key_destroy();  // wipes; the holder stays usable

// Queries (each takes the session mutex briefly)
T10SessionState t10_session_state();
uint64_t t10_session_generation();
bool t10_session_is_confirmed();
bool t10_session_is_establishing_ready();  // a ready key waits and the state is NO_KEY
// Fails closed: true unless a valid cache says no Type 10 file and no session check record
// exists.
bool t10_wallet_has_encrypted_files();
bool t10_encrypted_cache_is_valid();
void t10_encrypted_cache_invalidate();  // every registry change calls it
int t10_salt_count();
// Stores a complete scan's result in the encrypted-files cache; an
// incomplete one is ignored.
void t10_encrypted_cache_store(const T10ScanResult* result);
// Scans all wallets and stores the result. When the scan fails or is
// incomplete the cache is forced valid with Type 10 files present (fail
// closed). 0, the scan's error, or 1 for an incomplete scan.
CoreResult t10_refresh_encrypted_cache();

// Authority tokens. Capture clears the token first; RESULT_LOCKED unless the state is ESTABLISHING
// or CONFIRMED and a key is held.
CoreResult t10_authority_capture(T10Authority* token);
bool t10_authority_is_valid(const T10Authority* token);
bool t10_authority_check(const T10Authority* token);
void t10_authority_wipe(T10Authority* token);

// Commit fence. Enter: RESULT_INVALID_PARAM missing or invalid token; the gate's refusal
// (RESULT_LOCKED or RESULT_CANCELLED); RESULT_CANCELLED when the token no longer matches. On
// RESULT_SUCCESS the calling thread is inside the gate with the session mutex held (transitions
// wait) and its nested gate entries skip their checks. Leave exactly once after a successful enter,
// on the same thread, after the rename.
CoreResult t10_commit_fence_enter(const T10Authority* token);
void t10_commit_fence_leave();

// Key lookup: the held key when its salt matches, else (outside NO_KEY) the cached key derived for
// that salt. RESULT_INVALID_PARAM missing argument; RESULT_LOCKED none.
CoreResult t10_key_for_salt(const uint8_t salt[T10_SALT_SIZE], uint8_t key_out[T10_KEY_SIZE]);

// Transitions. Passwords are 1 to 1,024 bytes of text (RESULT_INVALID_PARAM otherwise); the session
// works on its own copy and wipes it.
//
// Load password: unlock an existing password (NO_KEY -> CANDIDATE -> CONFIRMED or back to NO_KEY
// with 21 when the nodes reject the key) or, when the wallets hold no Type 10 file, derive a first
// key that waits for t10_begin_establish. RESULT_CANCELLED when a newer operation (logout, another
// unlock) changed the session meanwhile. `result` may be null.
//
// The key is confirmed on a coin the nodes hold the numbers of (Bank of every wallet, then
// Fracked), whose answer decides either way; without one, by a record sealed under the key (a
// check record that does not open refuses the key with 21); failing that, on a coin of unfinished
// work (Limbo, Grade, Suspect, Pending), where only a pass counts. Coins of retired folders
// (Changed, Counterfeit, Trash, ...) are never asked about. Wallets without any Type 10 file but
// with a check record are encrypted ones whose coins were all spent: the key is derived for the
// record's salt and confirmed by it.
CoreResult t10_load_password(const char* password, T10LoadResult* result);
// The desktop entry: runs load-password inside the wallet write gate taken
// exclusively (without the session check), then wipes `password`.
CoreResult t10_unlock_with_password(char* password, T10LoadResult* result);
// Confirms a CANDIDATE key again (after the nodes were unreachable): 21 with
// the current state when not CANDIDATE, or when the key is refused.
CoreResult t10_reconfirm_candidate(T10LoadResult* result);

// First encryption: begin (NO_KEY with a ready key -> ESTABLISHING), capture
// an authority, run the bulk encryption with it, then confirm (-> CONFIRMED)
// or roll back (-> NO_KEY, the ready key kept).
CoreResult t10_begin_establish();
CoreResult t10_confirm_established(const T10Authority* token);
CoreResult t10_rollback_establish(const T10Authority* token);  // 21 for a stale token

// Leaving: both end in NO_KEY with every key wiped.
void t10_after_full_decrypt();  // after a bulk decryption removed every Type 10 file
void t10_logout();

#ifdef OMBRIX_FAILPOINTS
// Test builds: number of key derivations the session ran since start.
uint64_t t10_session_test_derive_count();
// Test builds: the next establishment takes this op id.
void t10_session_test_set_next_op_id(uint64_t op_id);
// Test builds: back to the start state (NO_KEY, generation 0, no hooks).
void t10_session_test_reset();
#endif
