// The wallet registry: the wallet folders the program knows, in registration
// order, persisted one path per line in "wallet_paths.txt" in the data
// folder. The session scans, the bulk operations, the recovery passes, the
// key-coin choice and the wallet write gate's path test all read it.
//
// Every registered path is kept resolved (the real path of its longest
// existing part, the rest appended), so "..", "//" or a symbolic link cannot
// make one wallet look like two or hide a wallet from the write gate. Paths
// are resolved when added, loaded and rebased.
//
// Thread safety: one internal mutex guards the entries; any thread may read
// or change the registry. Readers get copies (a path copied into a caller
// buffer, or a snapshot), never pointers into the registry. Every change
// marks the session's encrypted-files cache invalid.
#pragma once

#include <cstddef>

#include "core/result.h"

// Limits and names (on disk).
enum { WALLET_REGISTRY_MAX = 1000, WALLET_REGISTRY_PATH_SIZE = 512, WALLET_REGISTRY_NAME_SIZE = 64 };
#define WALLET_REGISTRY_FILE "wallet_paths.txt"
#define WALLET_MAIL_WALLET_NAME "Mail"

struct WalletRegistryEntry {
  char path[WALLET_REGISTRY_PATH_SIZE];  // resolved, '/'-separated, no trailing slash
  char name[WALLET_REGISTRY_NAME_SIZE];  // last path component (at most 63 characters)
  int kind;                              // 0 from every caller
};

// A copy of the registry at one moment. Owned by the caller; release with
// wallet_registry_snapshot_free.
struct WalletRegistrySnapshot {
  WalletRegistryEntry* entries;
  int count;
};

// Installs the registry as the wallet write gate's registry hooks (the
// gate's guarded-path test). Called once at start.
void wallet_registry_install_gate_hooks();

// Called after every change of the registry, outside its lock (null: none).
// The wallet session installs its cache invalidation here, so the registry
// never calls up into the session.
typedef void (*WalletRegistryChangeHook)();
void wallet_registry_set_change_hook(WalletRegistryChangeHook hook);

// Persistence. `folder` is the data folder that holds wallet_paths.txt. Load replaces the registry
// with the file's paths (the first 1,000 non-empty lines; a line whose path cannot be resolved
// within 511 characters is skipped with a warning); a missing file gives an empty registry and 0.
// RESULT_ERROR null folder; RESULT_FILE_ERROR the file exists but cannot be read.
CoreResult wallet_registry_load(const char* folder);
// Adds the paths of `folder`'s wallet_paths.txt to the registry, keeping every path already in it
// (a part of the process, such as in-process hosting, that needs its own wallets known without
// taking the others away). Codes as wallet_registry_load.
CoreResult wallet_registry_merge(const char* folder);
// Replaces wallet_paths.txt atomically (a crash leaves the old or the new list, never a cut one);
// the file gets mode
// 0600. RESULT_ERROR null folder; RESULT_FILE_ERROR or RESULT_DURABILITY_UNCERTAIN as the atomic writer answers.
CoreResult wallet_registry_save(const char* folder);

// After the data folder moved: every registered path that lies under "<old root>/Wallets/..." where
// the old root has the same last component as the new root is moved to "<new root>/Wallets/..."
// when that folder exists; duplicates are dropped. *changed_out gets the number of rebased plus
// removed entries. RESULT_INVALID_PARAM for an empty root or the file-system root.
CoreResult wallet_registry_rebase(const char* new_data_root, int* changed_out);

// The start-up repair after the data folder moved: loads the registry from
// `data_folder` (a load failure is logged and the run goes on with what is
// in memory, empty at start), rebases it onto `data_folder` and, when any
// entry changed, saves wallet_paths.txt. *rebased_out (optional) gets the
// number of changed entries, also when the save fails. Answers 0, the
// rebase's failure, or the save's failure (the repair then holds for this
// run only). Runs once, on the thread that starts the core.
CoreResult wallet_registry_rebase_report(const char* data_folder, int* rebased_out);

// Changes. Backslashes become slashes and trailing slashes go before the path is resolved. Add:
// RESULT_SUCCESS also when the path is already registered; RESULT_INVALID_PARAM a path that is
// empty or does not fit 511 characters once resolved; RESULT_MEMORY_ERROR the registry is full.
// Remove: RESULT_ERROR when the path is not registered.
CoreResult wallet_registry_add(const char* path, int kind);
CoreResult wallet_registry_remove(const char* path);
#ifdef OMBRIX_FAILPOINTS
// Test builds: empties the registry in memory.
void wallet_registry_clear();
#endif

// Reading
int wallet_registry_count();
// Copies the path of entry `index` into out; false outside 0..count-1, for a
// missing buffer, or when the path does not fit (out then emptied).
bool wallet_registry_path_at(int index, char* out, size_t size);
CoreResult wallet_registry_snapshot(WalletRegistrySnapshot* out);  // 1 null output; 5 no memory
void wallet_registry_snapshot_free(WalletRegistrySnapshot* snapshot);

// True when the resolved path equals a registered path or lies inside one.
bool wallet_path_is_registered(const char* path);
// True when the last component of the path, trailing separators ignored, is
// exactly "Mail".
bool wallet_is_mail_wallet(const char* path);

// Resolves a wallet path the way the registry stores it: backslashes to slashes, trailing slashes
// removed, then the real path of the longest existing leading part with the remaining components
// appended ("." and ".." among them are refused). RESULT_INVALID_PARAM empty, unresolvable or too
// long (out emptied).
CoreResult wallet_registry_resolve(const char* path, char* out, size_t size);
