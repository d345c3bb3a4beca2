// Start-up sweep of the copies killed writers leave inside a wallet: the
// temporaries of atomic writes ("*.tmp"), publish markers ("*.publish") and
// cross-device staging copies ("*.ombrix-move"). Nothing reads these names,
// so a coin left in one is invisible to the scans (and to bulk encryption):
// a plaintext copy could stay for ever beside its encrypted coin, and one
// whose coin was spent meanwhile must never come back.
//
// A leftover goes only when it is proved redundant: a marker whose source is
// there, a staging copy (its source is removed only after it is renamed), a
// temporary that holds no whole coin (a torn write or a journal never put in
// place), or one whose coins the file it was written for holds too. A coin
// that cannot be proved a copy is kept, moved into Trash under the name it
// was written for (never into a folder that graduates coins to Bank), where
// the scans see it. A credit journal's temporary goes only when its journal
// is there; alone it is the journal the conversion recovery drains. A coin that cannot be read for want of a key stays for
// the next start. The caller holds the wallet write gate or lets the file
// operations take it.
#pragma once

struct LeftoverSweepCounts {
  int removed;  // redundant copies removed
  int trashed;  // coins that could not be proved copies, moved to Trash
  int kept;     // left for a later start (locked, or could not be moved)
};

// Sweeps the wallet folder, its Recovery folder and every wallet folder.
// Counts are added to; null counts are allowed.
void leftover_sweep_wallet(const char* wallet, LeftoverSweepCounts* counts);

// After the journal recoveries: a Trash file holding exactly the coins (numbers included) of a
// file in Bank, Fracked or Grade, or of an export's archive in Exported, is a redundant copy and
// goes. A Trash coin the wallet holds in Bank, Fracked or Grade under other numbers is asked about
// (DetectHash, through the transport slot): it goes once 13 nodes answer that its numbers are not
// theirs (a dead copy); with fewer answers, or its numbers still standing, it stays. In an
// encrypted wallet (session confirmed) a plaintext Trash coin that stays is sealed in place, never
// deleted. A Trash file that cannot be read for want of a key is left alone. Counts are added to
// (removed, kept). Blocks while the nodes are asked.
void leftover_settle_trash(const char* wallet, LeftoverSweepCounts* counts);
