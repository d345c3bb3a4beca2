// The listener's room policy: who gets memory and spool for request bodies,
// in what order, and when a body waits. The listener loop asks it before
// every buffer it grows and every spool file it opens; the policy holds the
// counts and the waiting lines, the listener the bytes and the sockets.
//
// Memory (frame buffers, replies not yet sent and the handler's reply room,
// counted in `held` against `limit`):
// 1. Kept back. Room for one whole frame and the largest reply is never
//    handed out to growing bodies: the first claim in turn may always read
//    its whole frame from it (the completing body, one at a time), and the
//    handler may always be given room for a reply once replies in hand
//    have left. So waiting bodies cannot block each other for good.
// 2. Quick claims first. A claim is quick when every byte of its frame has
//    arrived (the rest waits in the socket): given room, the frame is whole
//    at once and its room comes back as soon as the handler has answered.
//    Quick claims go before slow ones, and the last eighth of the room
//    below what is kept back goes to quick claims only. Of quick claims,
//    the body that took least time, from its header to its last byte,
//    goes first: one sent at full speed before one that trickled and
//    waited until its rest was there (or one that waited for room).
//    So when memory is short it goes where it is freed soonest, and bodies
//    that trickle, however many and from however many addresses, cannot
//    take the room a body sent at full speed needs.
// 3. Slow claims by arrival. Of slow claims the body whose header came
//    first goes first: every body has a stamp from its arrival, kept with
//    it while it lives, so a body under way is never held behind a slow
//    newcomer and no order depends on addresses or on hash order (stamps
//    also settle ties between quick claims). A body asking for more goes
//    ahead of the waiting claims that rank after it, never ahead of one
//    that ranks before.
// 4. Waiting. A claim that finds no room waits in its line without reading,
//    on its own body clock: the listener's time-outs drop it if it waits
//    too long. The slow line is looked over every ROOM_RECHECK_MS, and a
//    body whose rest has all arrived meanwhile moves to the quick line.
// 5. The handler. Whole frames wait for the handler by pace (see Pace),
//    then in the order they became whole (a stamp taken then: RoomOrder),
//    but for age: a frame whole for ROOM_READY_AGE_MS is aged, and every
//    ROOM_AGED_EVERY-th frame handed over is the aged frame that became
//    whole first. Limit: a whole frame waits at most ROOM_READY_AGE_MS and
//    then ROOM_AGED_EVERY turns of the handler for each frame that became
//    whole before it and still waits (at most the frames the memory room
//    and the spool hold); frames that became whole after it no longer hold
//    it up. Cost: while frames age (the handler falls behind), frames sent
//    at full speed get every other turn instead of every turn.
// 6. Draining. A loop pass that hands a frame to the handler while more
//    wait waits for the handler and hands it the next, up to
//    ROOM_DRAIN_FRAMES frames or ROOM_DRAIN_MS in that pass, so a line of
//    quick frames is not served at one frame per look over every socket.
//    Cost: while frames wait, a pass reads and writes nothing for up to
//    ROOM_DRAIN_MS.
// 7. Reply room. The handler takes a frame when room for the largest reply
//    that frame may have is free: a probe's 74 bytes, a whole echo
//    (65,570 bytes) for every frame but an object command, what a reply
//    holds at most for those, a streamed range's piece and state (see
//    Replies below; room_policy_reply_room). A reply counts against the
//    room until its connection closes.
// 8. Readers that stop reading lose first. While any claim waits for room
//    (a body in either line, or the first whole frame for its reply room),
//    a reply whose socket has taken no byte for ROOM_REPLY_STALL_MS is
//    dropped with its connection, before any claim waits longer. So room
//    for the next reply waits at most that long on replies nobody reads.
//    Cost: a client that does not read holds its reply (a piece of a
//    range, or at most 65,570 bytes for an echo) and what the kernel's socket
//    buffer takes of it, for ROOM_REPLY_STALL_MS once room is wanted, else
//    until its reply clock (a MiB every body time-out) runs out. What the
//    server measures is its own sends, not the reader's reads: a reply
//    keeps its room while a send to its socket moved at least a byte
//    within the last ROOM_REPLY_STALL_MS. The kernel takes more only as
//    the reader's reads (and the link) free its socket buffers, so a
//    reader keeps its reply while its reads free room at least that often.
// 9. Full sockets age. A slow claim whose socket holds at least
//    ROOM_PACE_BYTES it has not read, and stopped growing, its bytes having
//    come at least ROOM_PACE_BYTES a second, is full: its sender sent at
//    full speed and the kernel holds no more (a frame of 131,072 bytes
//    never fits whole in an unread socket, so it can never look quick).
//    Once full for ROOM_READY_AGE_MS it is aged, and every ROOM_AGED_EVERY-th
//    grant of room while claims wait goes to the aged full claim that has
//    been full longest: it is first in turn, every other claim waits behind
//    it, and it reads its whole frame at once from the room quick claims
//    may take (or the kept room, as the first in turn may). Limit: a frame
//    sent at full speed waits for memory at most ROOM_READY_AGE_MS, then
//    for each full claim full before it ROOM_AGED_EVERY grants and that
//    claim's read, then until its frame's room is free (no newer claim
//    takes room before it), however busy the quick line and however many
//    older slow bodies wait; one reads at a time. Cost: a sender that fills its socket at full speed
//    and then stops holds one frame (SERVER_BODY_MEMORY_MAX bytes) of the
//    quick claims' room until its body clock runs out, and meanwhile the
//    next full claim waits in the slow line as before; while an aged claim
//    waits for room to free, newer claims wait with it.
// Depth. While ROOM_READY_DEPTH whole frames wait for the handler, no claim
// takes room, nor the kept room: frames sent at full speed are equal in
// the handler's line (see Pace), so a stream of them read whole far ahead
// of the handler would put a newcomer behind as many as the memory room
// holds. Limit: a newcomer whose every byte is there, first in the quick
// line, waits for the handler behind at most ROOM_READY_DEPTH frames of
// its pace, once the handler has taken one. Cost: while the handler is
// behind, bodies still arriving wait (on their body clock) rather than
// read, and memory beyond those frames stays free.
// Pace (the handler's line). A body is judged by how fast its bytes came
// while the server was ready for them: its clock runs while the server
// reads it, and while it waits for room or spool only over the looks at
// which more of its bytes had arrived (a socket that stops growing is
// full, or its sender idle: either way the time is not the sender's
// work). Bytes the kernel held while it waited count as arriving at once
// when reading resumes. Its pace is that time per 64 KiB of body (per body
// when smaller), in steps of ROOM_PACE_STEP_MS (room_policy_pace): frames
// sent at full speed are equally quick whatever their size (a 256 KiB
// spooled chunk, or a frame of 131,072 bytes that waited for room with its
// socket full, as a small frame sent at once) and are served among
// themselves in the order they became whole; a body sent at 10 KiB/s is
// 64 steps behind. Limit: a body that trickles while it waits for spool
// room (nobody looks at it then) is credited at most what its socket
// holds at each such wait. Cost: a stream of frames sent at full speed
// from many connections shares the handler with an honest frame in the
// order they became whole (see Depth).
// Addresses play no part here: the listener's per-address connection cap
// bounds what one address can ask for.
//
// Replies (the listener's, counted in `held` like frames; the kept ones in
// the session table):
// - Streamed ranges. A stored object's range is never held whole: its
//   reply goes out from the data file in pieces of SERVER_REPLY_PIECE
//   payload bytes, the next read only once the last is in the socket.
//   Limit: a reply holds one piece with its header, trailer and state
//   (SERVER_REPLY_PIECE + SERVER_REPLY_OVERHEAD + SERVER_REPLY_STREAM_STATE,
//   270,370 bytes) from its start to its close, so a reader that does not
//   read holds that, not the reply limit; a whole echo (65,570 bytes) is
//   the largest reply held whole. Cost: the range is read twice, once by
//   the handler to seal it (its tag heads the reply), then piece by piece
//   by the loop thread as it goes out, each piece checked against the
//   first read's digest and sealed again; a data file gone or changed
//   between the reads ends the reply early (closed, or refused with 106
//   when no byte went out), never with a wrong byte.
// - Kept replies. Each session keeps its last reply for a retransmission:
//   a range what it needs to be streamed again (its header and tag, fixed
//   part, range, and the file's name and identity; under
//   SESSION_KEPT_SMALL bytes), never its bytes; any other reply its bytes
//   (at most a whole echo). Limit: what all sessions keep stays within the
//   session table's kept limit (SESSION_KEPT_LIMIT_DEFAULT, 8 MiB) and the
//   newest echo, plus SESSION_KEPT_SMALL per session (1 MiB for 1,024
//   sessions): when a reply kept passes the limit, the oldest kept replies
//   above SESSION_KEPT_SMALL (echoes only) lose their bytes first, passing
//   sessions another thread is in. Their counter, nonce and frame digest
//   stay, so a retransmission is still recognised and answered afresh:
//   the same frame under the same key and nonce gives the same bytes.
//   Cost: a retried range is read and sealed again, and one whose file is
//   gone or changed since cannot have the same bytes and is refused (106);
//   a dropped echo is decrypted again when retried; each drop looks over
//   the table once.
//
// Connections (the listener's table: max_connections in all, at most
// max_per_address from one address): a connection within its address's
// cap takes a free slot. When the table is full, a newcomer whose address
// holds at least two slots fewer than the address holding most displaces
// one connection of that address: the one with least progress (still in
// its header, the one silent longest; else the body read slowest since its
// header); a whole frame or a reply under way is never displaced, and
// addresses holding as many slots as the newcomer's, or one more, give up
// none (so crowds do not displace each other round and round). Limit: the
// table refuses a new address only when no address holds two slots or
// more, that is when as many addresses as slots hold one each (4,096 by
// default); so any number of addresses within their caps, idle or busy,
// cannot hold a new address out. Cost: a displaced connection is closed
// without a reply and loses what it sent (its client sees it as a
// time-out); each displacement looks over the whole table once, and a
// newcomer refused only over the counts of slots held (at most the
// per-address cap), so crowds reconnecting to a full table cost little.
//
// Refusals. A connection over a cap is closed with a reset as soon as it
// is accepted, and every pass accepts until the queue is empty; the listen
// backlog is 4,096 (within the kernel's somaxconn). So a crowd that
// reconnects to a full table as fast as it is refused fills the accept
// queue less, and an honest newcomer's connection is not dropped from a
// full queue (its client would wait a second to try again). Cost: a
// refused client sees its connection reset rather than closed.
//
// Spool (bytes reserved by bodies read into files, against `spool_limit`):
// a body reserves its whole announced length before its first body byte,
// within the spool and its address's share (`spool_share`); frames above
// SERVER_SPOOL_LARGE_FRAME leave the spool's last eighth to those below
// it. A body that does not fit waits, oldest first, without holding up
// those behind it that fit. A reserved body never waits again.
//
// Loop thread only: nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>

enum : uint64_t {
  ROOM_RECHECK_MS = 50,     // how often the slow line is looked over for bodies whose rest has arrived
  ROOM_QUICK_SHARES = 8,    // the last eighth of the shared room is for quick claims only
  ROOM_PACE_STEP_MS = 100,  // paces closer than this per 64 KiB are equal
  ROOM_PACE_BYTES = 65536,  // the body size a pace is reckoned on (smaller bodies: their own)

  ROOM_READY_AGE_MS = 1000,  // a whole frame waiting this long is aged
  ROOM_AGED_EVERY = 2,       // every second frame handed over is the aged frame whole longest ago
  ROOM_DRAIN_FRAMES = 32,    // the most frames one loop pass hands the handler in turn
  ROOM_DRAIN_MS = 5,         // the longest one loop pass waits on the handler while frames wait
  ROOM_READY_DEPTH = 32,     // while this many whole frames wait, slow claims take no room
  ROOM_FULL_PACE_STEPS = 10, // a full socket's bytes came at least ROOM_PACE_BYTES in this many steps
};

// A reply whose socket took no byte this long is dropped while room is wanted.
enum : uint64_t { ROOM_REPLY_STALL_MS = 500 };

// What the reply to a whole frame may grow to (room_policy_reply_room).
enum RoomReply : uint8_t {
  ROOM_REPLY_PROBE = 0,  // a probe's answer
  ROOM_REPLY_SMALL,      // at most a whole echo: echo, session open, refusals, replies without body
  ROOM_REPLY_ANY,        // an object command: up to the most a reply holds (a streamed range's piece)
};

// Where a claim or a whole frame stands in line: for quick claims the
// milliseconds its body took from its header to its last byte, then its
// arrival stamp; for whole frames its pace (room_policy_pace), then a
// stamp taken when it became whole.
struct RoomOrder {
  uint64_t rank;
  uint64_t stamp;
  bool operator<(const RoomOrder& o) const { return rank != o.rank ? rank < o.rank : stamp < o.stamp; }
};

// A body's clock for its pace: the time counted so far, and where it runs.
struct RoomClock {
  uint64_t counted_ms = 0;
  uint64_t run_ms = 0;   // reading: when this run began
  uint64_t seen = 0;     // waiting: its bytes read and in its socket at the last look
  uint64_t look_ms = 0;  // waiting: when it was last looked at
};

struct RoomSpoolWaiter {
  void* body;
  uint32_t peer;
  uint64_t need;  // the announced body
};

struct RoomPolicy {
  // Memory, bytes.
  uint64_t limit = 0;      // buffered_limit
  uint64_t frame_max = 0;  // the largest frame held in memory
  uint64_t reply_max = 0;  // the most a reply holds (the handler's reply room)
  uint64_t held = 0;       // frames, replies and the handler's reply room
  uint64_t allowance = 0;  // the handler's reply room (part of held)
  const void* completing = nullptr;  // the body reading its whole frame from the kept room
  uint64_t completing_held = 0;      // its frame (part of held)
  // The first whole frame waits for its reply room (hand-over found none).
  bool reply_waiting = false;
  std::map<RoomOrder, void*> quick_line;  // waiting claims whose every byte arrived
  std::map<uint64_t, void*> slow_line;    // the other waiting claims by stamp
  uint64_t next_stamp = 0;
  uint64_t checked_ms = 0;  // when the slow line was last looked over
  // Slow claims whose socket is full (rule 9), by {full since ms, stamp},
  // and each one's since by stamp.
  std::map<RoomOrder, void*> full_line;
  std::unordered_map<uint64_t, uint64_t> full_since;
  uint64_t claim_turns = 0;           // grants of room while claims waited
  const void* aged_reader = nullptr;  // the aged full claim reading its whole frame

  // Whole frames waiting for the handler: by RoomOrder, and the same frames
  // by when they became whole (then stamp), for the age rule.
  std::map<RoomOrder, void*> ready_line;
  std::map<RoomOrder, RoomOrder> ready_by_age;  // {whole at ms, stamp}: its place in ready_line
  uint64_t ready_turns = 0;                     // frames handed over

  // Spool, bytes.
  uint64_t spool_limit = 0;
  uint64_t spool_share = 0;  // the most one address may reserve
  uint64_t spooled = 0;      // reserved now
  std::unordered_map<uint32_t, uint64_t> spooled_by_address;  // addresses holding spool room
  std::map<uint64_t, RoomSpoolWaiter> spool_line;              // bodies waiting for spool room, by stamp
};

// ---------------------------------------------------------------------------
// Set-up and stamps

void room_policy_init(RoomPolicy* p, uint64_t limit, uint64_t frame_max, uint64_t reply_max, uint64_t spool_limit,
                      uint64_t spool_share);
// The next arrival stamp; every body takes one when its header is read.
uint64_t room_policy_stamp(RoomPolicy* p);

// ---------------------------------------------------------------------------
// Pace

// The header is whole at `now`: the clock runs.
void room_policy_clock_start(RoomClock* c, uint64_t now);
// The body stops being read (it waits), `seen` bytes read and in its socket.
void room_policy_clock_pause(RoomClock* c, uint64_t now, uint64_t seen);
// A look at a waiting body: the time since the last look counts when more
// than `seen` before has arrived. True when it had.
bool room_policy_clock_look(RoomClock* c, uint64_t now, uint64_t seen);
// The body is read again.
void room_policy_clock_resume(RoomClock* c, uint64_t now);
// The time counted up to `now` (`reading`: the run under way included).
uint64_t room_policy_clock_ms(const RoomClock* c, uint64_t now, bool reading);
// The pace of a body of `body` bytes whose clock counted `counted_ms`.
uint64_t room_policy_pace(uint64_t counted_ms, uint64_t body);

// ---------------------------------------------------------------------------
// Memory: may a claim take room now?

// True when no waiting claim ranks before a claim of `stamp` at `now_ms`;
// `quick`: the claim is quick (every byte there), its body having taken
// `took_ms` to arrive whole.
bool room_policy_in_turn(const RoomPolicy* p, uint64_t stamp, bool quick, uint64_t took_ms, uint64_t now_ms);
// True when `grow` more bytes fit beside what is held, keeping back room for
// a whole frame and a reply (and, for a slow claim, the quick share, and
// none while ROOM_READY_DEPTH whole frames wait).
bool room_policy_fits(const RoomPolicy* p, bool quick, uint64_t grow);
// True when no body is completing, fewer than ROOM_READY_DEPTH whole frames
// wait, and `grow` more bytes for the first in turn to read its whole frame
// fit, the reply room still kept back.
bool room_policy_fits_whole_frame(const RoomPolicy* p, uint64_t grow);
// True when the handler's reply room of `allowance` bytes fits.
bool room_policy_reply_fits(const RoomPolicy* p, uint64_t allowance);
// The reply room the handler needs for a frame whose reply is of `kind`.
uint64_t room_policy_reply_room(const RoomPolicy* p, RoomReply kind);
// True when some claim waits for room: a body in either line, or the first
// whole frame for its reply room.
bool room_policy_room_wanted(const RoomPolicy* p);
// True when a reply whose socket last took a byte at `moved_ms` loses its
// room now: room is wanted and it has not moved for ROOM_REPLY_STALL_MS.
bool room_policy_reply_loses(const RoomPolicy* p, uint64_t now_ms, uint64_t moved_ms);

// Room was given to a body; counted for the age rule while claims wait.
void room_policy_granted(RoomPolicy* p);

// The completing body (it now holds `frame` bytes), and its end: its frame
// is whole, or it was closed (which also ends an aged full claim's read).
void room_policy_set_completing(RoomPolicy* p, const void* body, uint64_t frame);
void room_policy_end_completing(RoomPolicy* p, const void* body);
// The aged full claim now reads its whole frame (ended as above).
void room_policy_set_aged_reader(RoomPolicy* p, const void* body);
// True when a body whose clock counted `counted_ms` for `bytes` came at
// full speed (at least ROOM_PACE_BYTES a ROOM_FULL_PACE_STEPS steps).
bool room_policy_full_speed(uint64_t counted_ms, uint64_t bytes);

// ---------------------------------------------------------------------------
// Memory: the waiting lines

void room_policy_wait(RoomPolicy* p, uint64_t stamp, bool quick, uint64_t took_ms, void* body);
// Takes the claim out of its line (`took_ms` as it waits under, if quick).
void room_policy_leave(RoomPolicy* p, uint64_t stamp, uint64_t took_ms);
// The first waiting claim in turn at `now_ms` (the aged full claim on its
// turn, then quick before slow); null when none waits. *aged: it is the
// aged full claim, to read its whole frame at once.
void* room_policy_first(const RoomPolicy* p, bool* quick, uint64_t now_ms, bool* aged);
// At most every ROOM_RECHECK_MS: looks at every slow waiter (so its clock
// sees its bytes grow) and moves those for which `look` gives the time
// their body took to arrive whole (UINT64_MAX: not yet) to the quick line
// under that time; of the others, notes those `look` finds full (*full).
void room_policy_recheck(RoomPolicy* p, uint64_t now_ms, uint64_t (*look)(void* body, uint64_t now_ms, bool* full));

// ---------------------------------------------------------------------------
// Memory: the handler's line

// A whole frame (its place `order`, whole at `whole_ms`) joins the line.
void room_policy_ready(RoomPolicy* p, RoomOrder order, uint64_t whole_ms, void* body);
// Takes it out of the line: closed, or (`handed`) handed to the handler.
void room_policy_ready_leave(RoomPolicy* p, RoomOrder order, uint64_t whole_ms, bool handed = false);
// The next frame for the handler at `now_ms` (null when none waits): on
// every ROOM_AGED_EVERY-th turn the one whole longest ago, once it has
// waited ROOM_READY_AGE_MS; else the first by RoomOrder. It stays in line
// until room_policy_ready_leave.
void* room_policy_ready_first(const RoomPolicy* p, uint64_t now_ms);
size_t room_policy_ready_count(const RoomPolicy* p);

// ---------------------------------------------------------------------------
// Spool

// True when `need` more bytes from `peer` fit the spool and its share.
bool room_policy_spool_fits(const RoomPolicy* p, uint32_t peer, uint64_t need);
// Counts `need` bytes reserved by `peer`; returns what the address holds now.
uint64_t room_policy_spool_take(RoomPolicy* p, uint32_t peer, uint64_t need);
void room_policy_spool_give(RoomPolicy* p, uint32_t peer, uint64_t n);
void room_policy_spool_wait(RoomPolicy* p, uint64_t stamp, void* body, uint32_t peer, uint64_t need);
void room_policy_spool_leave(RoomPolicy* p, uint64_t stamp);
// The oldest waiting body whose need fits now, taken out of the line (its
// room not yet reserved); null when none fits.
void* room_policy_spool_next(RoomPolicy* p);
