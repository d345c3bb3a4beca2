// Checkpoints of a database file in write-ahead-log mode, kept off the
// writers' path, with the log kept within a hard limit. SQLite's own
// automatic checkpoint runs inside the commit that takes the log past its
// threshold, on the committing connection, and is passive: it never waits,
// so a reader that never pauses keeps the log from ever starting over and
// the log grows without end.
//
// One helper thread per file, with a connection of its own, serves every
// connection of this process that writes the file. A connection joins right
// after its open and leaves right before its close; the helper starts with
// the first connection to join and is joined when the last one leaves.
// Every joined connection's commits follow one policy (its log hook, run on
// the committing thread once the commit is done):
// - log below SQL_CHECKPOINT_SOFT_PAGES: nothing;
// - from there: the helper is asked for a passive checkpoint (it never waits
//   for a reader or a writer, and is asked again only once the log has grown
//   by the soft limit past what the last one copied);
// - at SQL_CHECKPOINT_HARD_PAGES or more: the helper is asked for a
//   truncating checkpoint, which holds new writers off, waits (up to
//   SQL_CHECKPOINT_WAIT_MS) for every reader to reach the newest commit,
//   copies the whole log back and truncates it. The committing thread waits
//   for it, asking again after a failed attempt, up to SQL_CHECKPOINT_HOLD_MS,
//   so its connection adds nothing to the log meanwhile; it does not wait
//   while its own connection still reads (the truncation could not pass it).
//   The log thus stays within the hard limit plus the commits that other
//   connections had in flight.
// - a helper that could not start or open its connection: the committing
//   connection runs the same checkpoints itself.
// Checkpoints keep every commit's durability: they move pages already in the
// log into the database file and sync it.
//
// Threads: join and leave from any thread; a connection leaves once, before
// it closes, and no statement of it may run after its leave. The registry
// mutex (joins and leaves) is taken before a helper's own mutex; the hook
// takes only the helper's mutex, never the registry's.
#pragma once

#include <sqlite3.h>

// Log sizes in pages (frames of the log).
enum {
  SQL_CHECKPOINT_SOFT_PAGES = 1000,  // SQLite's own default threshold
  SQL_CHECKPOINT_HARD_PAGES = 8000,  // about 32 MiB at 4 KiB pages
};

// Waits, in milliseconds: the helper's busy time-out during one truncating
// checkpoint, and the longest a commit past the hard limit waits for it.
enum { SQL_CHECKPOINT_WAIT_MS = 1000, SQL_CHECKPOINT_HOLD_MS = 10000 };

// The helper's thread name (what the system shows for it).
#define SQL_CHECKPOINT_THREAD_NAME "ombrix-ckpt"

struct SqlCheckpointer;

// Join and leave
// Joins `db` (open on a file) to its file's helper, starting the helper when
// `db` is the first connection of the file, and installs the policy as the
// connection's log hook. nullptr for a database without a file (":memory:",
// nothing to checkpoint) or when memory runs out (the connection then keeps
// SQLite's own automatic checkpoint).
SqlCheckpointer* sql_checkpointer_join(sqlite3* db);
// Removes the hook from `db` and, when `db` was the file's last connection,
// stops and joins the helper and closes its connection, so that the closing
// connection is the file's last and removes the log. `checkpointer` is what
// the join answered (nullptr does nothing beyond the hook).
void sql_checkpointer_leave(SqlCheckpointer* checkpointer, sqlite3* db);

#ifdef OMBRIX_FAILPOINTS
// Test builds only. Replaces both limits (in pages) for every file; 0 or
// less restores the defaults.
void sql_checkpoint_test_set_limits(int soft_pages, int hard_pages);
#endif
