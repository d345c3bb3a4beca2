// Conversion recovery and completion: finishes the legacy conversions a stop
// interrupted. A switch (SwitchShardNoSum) is journalled in the wallet's
// Recovery folder before it is sent ("<id>.bin", convert_journal.h) and its
// legacy source files wait in a staged folder, Import/TKv1/Incomplete/<id>
// or Import/TKv2/Incomplete/<id>. The recovery pass asks the nodes whether
// the journal's new coins (notes) landed: when 13 or more nodes hold every
// note it writes them to Grade, grades them and retires the sources to
// Imported; otherwise it re-sends the switch to the nodes that lack them (the
// completion). It also drains the credit journals of convert credit
// ("<id>.cjournal", credit_journal.h) and retires their staged folders.
//
// Every decision rests on the nodes' definite answers: with fewer than 13 of
// them nothing is deleted or moved and the pass says it will retry. Notes are
// asked after under the wallet's key coin (Detect, type 1) or, without one,
// with DetectHash, which never sends a number; the switch is re-sent only
// under a key coin. Encrypted wallets are recovered only while the session is
// CONFIRMED: the pass installs convert_recover_all_wallets as the session's
// post-confirm hook, which runs it again after unlock.
//
// Locks: the coin pipeline lock is taken before the wallet write gate (shared)
// for each wallet; node requests run on the calling thread, one node after
// another. Log lines are in category CMD.
#pragma once

#include <cstdint>

#include "core/result.h"

// ---------------------------------------------------------------------------
// Recovery passes

// One wallet's Recovery folder: every conversion journal, then every credit
// journal. RESULT_SUCCESS (each journal's outcome is logged);
// RESULT_INVALID_PARAM missing wallet path.
CoreResult convert_recover_wallet(const char* wallet_path);
// The same inside the wallet write gate; the gate's refusal untouched.
CoreResult convert_recover_wallet_gated(const char* wallet_path);
// Every registered wallet under the pipeline lock and the gate (a refused
// gate skips the wallet). The session's post-confirm hook.
void convert_recover_all_wallets();
// Every sub-folder of a wallets root (entries beginning with "." and
// non-folders skipped), each under the pipeline lock. RESULT_INVALID_PARAM
// missing root; else RESULT_SUCCESS.
CoreResult convert_recover_wallets_under(const char* root);
// The same with each wallet inside the gate (boot recovery).
CoreResult convert_recover_root_gated(const char* root);

// ---------------------------------------------------------------------------
// Counting

// Pending recovery journals (recovery_pending.h) of every wallet folder under
// a root; -1 when a path does not fit.
int convert_recovery_count_under(const char* root);
// Conversion and credit journals of one wallet, read-only: every ".bin" of
// Recovery, every ".cjournal" and every ".cjournal.tmp" without its journal.
int convert_recovery_journal_count(const char* wallet_path);
// Staging folders (Import/TKv1 or TKv2 "Incomplete/<id>") that no journal names: a conversion
// stopped before publishing its journal. convert_recover_wallet returns their files.
int convert_recovery_orphan_count(const char* wallet_path);
// The pending items the legacy upgrade logs: every ".bin" of Recovery (any
// case), every ".cjournal" starting "CJ3!" or "CJ3E", every ".cjournal.tmp"
// so starting whose ".cjournal" is missing. Any other ".cjournal" or lone
// ".cjournal.tmp" is obsolete and deleted (gated remove).
int convert_recovery_pending_in_wallet(const char* wallet_path);

// ---------------------------------------------------------------------------
// Completion

// Re-sends the switch of one journal to the nodes that lack its notes (10/175,
// one node after another) and finishes the journal when 13 or more hold every
// note. RESULT_SUCCESS landed (notes graded, sources in Imported, journal
// deleted); RESULT_RECOVERY_PENDING fewer than 13 nodes hold a note, or fewer
// than 13 answered (journal and sources kept); RESULT_NOT_FOUND no key coin
// (nothing sent) or an empty staged folder and no embedded sources;
// RESULT_INVALID_PARAM missing path or an unusable staged batch without
// embedded sources; RESULT_NETWORK_ERROR no transport; the journal loader's,
// detection's or note writer's code.
CoreResult convert_completion(const char* wallet_path, const char* journal_path);
CoreResult convert_completion_gated(const char* wallet_path, const char* journal_path);

// The serial numbers of the source coins embedded in every conversion
// journal of the wallet (journals that cannot be read are passed over).
// *serials_out is malloc'd (free()); answers the count, 0 when the folder or
// the output is missing (then *serials_out is null).
int convert_journal_source_serials(const char* wallet_path, uint32_t** serials_out);

// Installs convert_recover_all_wallets as the post-confirm hook (the first
// installation wins); the entry points above call it.
void convert_recovery_install_hook();
