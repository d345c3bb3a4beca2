// The room policy's rules on their own: the order of claims, what room each
// may take and the spool's lines. The listener tests and the attack tests
// show the same rules through real sockets.
#include "server/room_policy.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/request_listener.h"

namespace {

constexpr uint64_t kFrame = 131072;
constexpr uint64_t kReply = 65570;
constexpr uint64_t kLimit = kFrame + kReply + 8 * 1048576;  // 8 MiB shared beyond what is kept
constexpr uint64_t kShared = kLimit - kFrame - kReply;

RoomPolicy policy() {
  RoomPolicy p;
  room_policy_init(&p, kLimit, kFrame, kReply, 64 * 1048576, 8 * 1048576);
  return p;
}

int body_a, body_b, body_c, body_d;  // stand-ins for the listener's records

// Quick claims before slow ones, the quickest first; slow claims by
// arrival: a body under way asking for more goes ahead of newer slow
// waiters, never of older.
TEST(RoomPolicy, ClaimsAreInTurnQuickestFirstThenByArrival) {
  RoomPolicy p = policy();
  const uint64_t older = room_policy_stamp(&p), waiting = room_policy_stamp(&p), newer = room_policy_stamp(&p);
  EXPECT_TRUE(room_policy_in_turn(&p, newer, false, 0, 0)) << "nobody waits";

  room_policy_wait(&p, waiting, false, UINT64_MAX, &body_a);
  struct Case {
    uint64_t stamp;
    bool quick;
    uint64_t took_ms;
    bool in_turn;
  } slow_waits[] = {{older, false, 0, true}, {newer, false, 0, false}, {newer, true, 9000, true}};
  for (const Case& c : slow_waits)
    EXPECT_EQ(room_policy_in_turn(&p, c.stamp, c.quick, c.took_ms, 0), c.in_turn) << c.stamp << " quick=" << c.quick;

  // A body that trickled for 12 s and waited until its rest was there.
  room_policy_wait(&p, older, true, 12000, &body_b);
  const Case quick_waits[] = {{waiting, false, 0, false},
                              {newer, true, 5, true},       // sent at full speed: ahead of the trickler
                              {newer, true, 12000, false},  // as slow, and newer
                              {older, true, 12001, false}};
  for (const Case& c : quick_waits)
    EXPECT_EQ(room_policy_in_turn(&p, c.stamp, c.quick, c.took_ms, 0), c.in_turn)
        << c.stamp << " quick=" << c.quick << " took " << c.took_ms;

  room_policy_wait(&p, newer, true, 5, &body_c);
  bool quick = false, aged = false;
  EXPECT_EQ(room_policy_first(&p, &quick, 0, &aged), &body_c) << "the quickest, though it came last";
  EXPECT_TRUE(quick);
  room_policy_leave(&p, newer, 5);
  EXPECT_EQ(room_policy_first(&p, &quick, 0, &aged), &body_b);
  room_policy_leave(&p, older, 12000);
  EXPECT_EQ(room_policy_first(&p, &quick, 0, &aged), &body_a);
  EXPECT_FALSE(quick);
  room_policy_leave(&p, waiting, UINT64_MAX);
  EXPECT_EQ(room_policy_first(&p, &quick, 0, &aged), nullptr);
}

// A body's pace counts its sender's time only: not the time it waited with
// its socket full or idle, nor the bytes its socket held meanwhile, and per
// 64 KiB of a larger body, so frames sent at full speed are equally quick
// whatever their size and however long they waited for room.
TEST(RoomPolicy, PaceCountsTheSendersTimeOnly) {
  struct Case {
    const char* name;
    uint64_t body;
    uint64_t trickle_per_look;  // bytes more at every look while it waits (0: its socket is full)
    uint64_t wait_ms;           // how long it waits for room after 1 ms of reading
    uint64_t read_ms;           // how long its reading takes once room comes
    uint64_t pace;
  };
  const Case cases[] = {
      {"128 KiB at full speed, waiting 5 s with a full socket", 131008, 0, 5000, 2, 0},
      {"256 KiB at full speed through the spool", 262144, 0, 0, 30, 0},
      {"8 MiB at full speed, read over 2 s", 8388608, 0, 0, 2000, 0},
      {"128 KiB at 10 KiB/s, trickling into its socket while it waits", 131008, 512, 12700, 0, 63},
      {"128 KiB at 10 KiB/s, read as it comes", 131008, 0, 0, 12800, 64},
      {"1 KiB whose last byte came 250 ms after its header", 1024, 0, 0, 250, 2},
  };
  for (const Case& c : cases) {
    RoomClock clock;
    uint64_t now = 1000;
    room_policy_clock_start(&clock, now);
    now += 1;
    if (c.wait_ms) {
      uint64_t seen = 4096;
      room_policy_clock_pause(&clock, now, seen);
      const uint64_t end = now + c.wait_ms;
      while (now + ROOM_RECHECK_MS <= end) {
        now += ROOM_RECHECK_MS;
        seen += c.trickle_per_look;
        EXPECT_EQ(room_policy_clock_look(&clock, now, seen), c.trickle_per_look > 0) << c.name;
      }
      now = end;
      room_policy_clock_resume(&clock, now);
    }
    now += c.read_ms;
    EXPECT_EQ(room_policy_pace(room_policy_clock_ms(&clock, now, true), c.body), c.pace) << c.name;
  }
}

// While ROOM_READY_DEPTH whole frames wait for the handler, no claim takes
// room, quick or slow, nor the kept room: bodies wait rather than read
// ahead of the handler.
TEST(RoomPolicy, NoClaimTakesRoomWhileTheHandlersLineIsFull) {
  RoomPolicy p = policy();
  std::vector<int> frames(ROOM_READY_DEPTH);
  for (size_t i = 0; i < frames.size(); i++) {
    EXPECT_TRUE(room_policy_fits(&p, true, 4096)) << "with " << i << " waiting";
    EXPECT_TRUE(room_policy_fits(&p, false, 4096)) << "with " << i << " waiting";
    EXPECT_TRUE(room_policy_fits_whole_frame(&p, kFrame)) << "with " << i << " waiting";
    room_policy_ready(&p, RoomOrder{0, room_policy_stamp(&p)}, 1000 + i, &frames[i]);
  }
  EXPECT_FALSE(room_policy_fits(&p, true, 4096));
  EXPECT_FALSE(room_policy_fits(&p, false, 4096));
  EXPECT_FALSE(room_policy_fits_whole_frame(&p, kFrame));
  // The handler takes one: room again.
  room_policy_ready_leave(&p, RoomOrder{0, 1}, 1000, true);
  EXPECT_TRUE(room_policy_fits(&p, true, 4096));
  EXPECT_TRUE(room_policy_fits_whole_frame(&p, kFrame));
}

// Whole frames go to the handler quickest first, but every second frame
// handed over is the one whole longest ago once it has waited
// ROOM_READY_AGE_MS, however quick the frames whole after it.
TEST(RoomPolicy, EveryOtherTurnGoesToTheFrameWholeLongestAgoOnceAged) {
  RoomPolicy p = policy();
  const uint64_t t0 = 100000;
  const RoomOrder slow{6400, room_policy_stamp(&p)};  // a body sent at 20 KiB/s
  const RoomOrder quick{0, room_policy_stamp(&p)};    // sent at full speed, whole later
  const RoomOrder quicker{0, room_policy_stamp(&p)};  // the same, later still
  room_policy_ready(&p, slow, t0, &body_a);
  room_policy_ready(&p, quick, t0 + 10, &body_b);
  room_policy_ready(&p, quicker, t0 + 20, &body_c);
  EXPECT_EQ(room_policy_ready_count(&p), 3u);
  // The first turn is the quickest's, aged or not.
  EXPECT_EQ(room_policy_ready_first(&p, t0 + 10 * ROOM_READY_AGE_MS), &body_b);
  room_policy_ready_leave(&p, quick, t0 + 10, true);
  // The second turn is the aged one's, once it has aged.
  EXPECT_EQ(room_policy_ready_first(&p, t0 + ROOM_READY_AGE_MS - 1), &body_c) << "not aged yet";
  EXPECT_EQ(room_policy_ready_first(&p, t0 + ROOM_READY_AGE_MS), &body_a) << "aged: whole before the others";
  room_policy_ready_leave(&p, slow, t0, true);
  EXPECT_EQ(room_policy_ready_first(&p, t0 + ROOM_READY_AGE_MS), &body_c);
  // A frame closed while it waits gives up no turn.
  room_policy_ready_leave(&p, quicker, t0 + 20);
  EXPECT_EQ(p.ready_turns, 2u);
  EXPECT_EQ(room_policy_ready_first(&p, t0 + 10 * ROOM_READY_AGE_MS), nullptr);
  EXPECT_EQ(room_policy_ready_count(&p), 0u);
  EXPECT_TRUE(p.ready_by_age.empty());
}

// Slow claims leave the last eighth of the shared room to quick ones;
// nobody takes what is kept back for a whole frame and a reply, but the
// completing body, one at a time.
TEST(RoomPolicy, TheLastShareIsForQuickClaimsAndTheKeptRoomForTheCompletingBody) {
  RoomPolicy p = policy();
  const uint64_t slow_room = kShared - kShared / ROOM_QUICK_SHARES;
  EXPECT_TRUE(room_policy_fits(&p, false, slow_room));
  EXPECT_FALSE(room_policy_fits(&p, false, slow_room + 1));
  EXPECT_TRUE(room_policy_fits(&p, true, kShared));
  EXPECT_FALSE(room_policy_fits(&p, true, kShared + 1));

  p.held = kShared;  // the shared room is full
  EXPECT_FALSE(room_policy_fits(&p, true, 1));
  EXPECT_TRUE(room_policy_fits_whole_frame(&p, kFrame));
  EXPECT_FALSE(room_policy_fits_whole_frame(&p, kFrame + 1));

  p.held = kFrame;  // the completing body's whole frame, nothing else
  room_policy_set_completing(&p, &body_a, kFrame);
  EXPECT_FALSE(room_policy_fits_whole_frame(&p, 1)) << "one completing body at a time";
  EXPECT_TRUE(room_policy_fits(&p, true, kShared)) << "the completing body's frame is kept room, not shared";
  EXPECT_TRUE(room_policy_reply_fits(&p, kReply));
  room_policy_end_completing(&p, &body_b);
  EXPECT_EQ(p.completing, &body_a) << "only the completing body ends its turn";
  room_policy_end_completing(&p, &body_a);
  EXPECT_FALSE(room_policy_fits(&p, true, kShared)) << "its frame, still held, counts as shared again";
  EXPECT_TRUE(room_policy_fits_whole_frame(&p, kFrame));
}

bool g_arrived_b = false;
uint64_t arrived(void* body, uint64_t now_ms, bool*) {
  return body == &body_b && g_arrived_b ? now_ms - 900 : UINT64_MAX;
}

// A slow waiter whose rest has arrived moves to the quick line, ahead of
// older slow waiters, when the line is next looked over.
TEST(RoomPolicy, ASlowWaiterWhoseRestArrivedBecomesQuick) {
  RoomPolicy p = policy();
  const uint64_t a = room_policy_stamp(&p), b = room_policy_stamp(&p);
  room_policy_wait(&p, a, false, UINT64_MAX, &body_a);
  room_policy_wait(&p, b, false, UINT64_MAX, &body_b);
  g_arrived_b = false;
  room_policy_recheck(&p, 1000, arrived);
  bool quick = false, aged = false;
  EXPECT_EQ(room_policy_first(&p, &quick, 0, &aged), &body_a);
  g_arrived_b = true;
  room_policy_recheck(&p, 1000 + ROOM_RECHECK_MS - 1, arrived);
  EXPECT_EQ(room_policy_first(&p, &quick, 0, &aged), &body_a) << "looked over at most every ROOM_RECHECK_MS";
  room_policy_recheck(&p, 1000 + ROOM_RECHECK_MS, arrived);
  EXPECT_EQ(room_policy_first(&p, &quick, 0, &aged), &body_b);
  EXPECT_TRUE(quick);
  EXPECT_FALSE(room_policy_in_turn(&p, a, false, 0, 0));
  EXPECT_FALSE(room_policy_in_turn(&p, a, true, 100 + ROOM_RECHECK_MS + 1, 0)) << "it took 100 + ROOM_RECHECK_MS ms";
  room_policy_leave(&p, b, 100 + ROOM_RECHECK_MS);
  room_policy_leave(&p, a, UINT64_MAX);
  EXPECT_TRUE(p.quick_line.empty() && p.slow_line.empty());
}

// The spool: an address's share, the last eighth left to frames up to
// SERVER_SPOOL_LARGE_FRAME, and a waiter that does not fit holds up none
// behind it.
TEST(RoomPolicy, SpoolWaitersThatFitGoFirstWithinTheShares) {
  RoomPolicy p = policy();
  const uint64_t mib = 1048576;
  EXPECT_EQ(room_policy_spool_take(&p, 1, 8 * mib), 8 * mib);
  EXPECT_FALSE(room_policy_spool_fits(&p, 1, 1)) << "the address's share is used";
  EXPECT_TRUE(room_policy_spool_fits(&p, 2, 8 * mib));
  for (uint32_t peer = 2; peer <= 7; peer++) room_policy_spool_take(&p, peer, 8 * mib);  // 56 MiB of 64
  EXPECT_FALSE(room_policy_spool_fits(&p, 8, 2 * mib)) << "a large frame leaves the last eighth";
  EXPECT_TRUE(room_policy_spool_fits(&p, 8, SERVER_SPOOL_LARGE_FRAME - (uint64_t)SERVER_REQUEST_HEADER));

  const uint64_t first = room_policy_stamp(&p), second = room_policy_stamp(&p), third = room_policy_stamp(&p);
  room_policy_spool_wait(&p, first, &body_a, 1, mib);   // over its address's share
  room_policy_spool_wait(&p, second, &body_b, 9, mib);  // fits
  room_policy_spool_wait(&p, third, &body_c, 10, mib);  // fits
  EXPECT_EQ(room_policy_spool_next(&p), &body_b);
  room_policy_spool_take(&p, 9, mib);
  EXPECT_EQ(room_policy_spool_next(&p), &body_c);
  room_policy_spool_take(&p, 10, mib);
  EXPECT_EQ(room_policy_spool_next(&p), nullptr);
  room_policy_spool_give(&p, 1, 8 * mib);
  EXPECT_EQ(p.spooled_by_address.count(1), 0u) << "an address holding nothing is forgotten";
  EXPECT_EQ(room_policy_spool_next(&p), &body_a);
  EXPECT_TRUE(p.spool_line.empty());
}

// The handler's reply room follows what a frame may answer with, and a
// reply nobody reads loses its room once it has stalled while a claim
// waits: a body in either line or a frame for its reply room.
TEST(RoomPolicy, StalledRepliesLoseTheirRoomOnlyWhileRoomIsWanted) {
  RoomPolicy p;
  room_policy_init(&p, 64 * 1048576, kFrame, 16777247, 64 * 1048576, 8 * 1048576);
  EXPECT_EQ(room_policy_reply_room(&p, ROOM_REPLY_PROBE), (uint64_t)SERVER_PROBE_REPLY_LEN);
  EXPECT_EQ(room_policy_reply_room(&p, ROOM_REPLY_SMALL), (uint64_t)SERVER_REPLY_LIMIT_MIN);
  EXPECT_EQ(room_policy_reply_room(&p, ROOM_REPLY_ANY), 16777247u);

  const uint64_t moved = 10000, stalled = moved + ROOM_REPLY_STALL_MS, moving = stalled - 1;
  EXPECT_FALSE(room_policy_room_wanted(&p));
  EXPECT_FALSE(room_policy_reply_loses(&p, stalled + 60000, moved)) << "nobody waits: a reply keeps its room";
  struct Want {
    const char* name;
    void (*apply)(RoomPolicy* p);
    void (*undo)(RoomPolicy* p);
  } wants[] = {
      {"a quick body", [](RoomPolicy* q) { room_policy_wait(q, 1, true, 0, &body_a); },
       [](RoomPolicy* q) { room_policy_leave(q, 1, 0); }},
      {"a slow body", [](RoomPolicy* q) { room_policy_wait(q, 2, false, UINT64_MAX, &body_b); },
       [](RoomPolicy* q) { room_policy_leave(q, 2, UINT64_MAX); }},
      {"a frame's reply room", [](RoomPolicy* q) { q->reply_waiting = true; },
       [](RoomPolicy* q) { q->reply_waiting = false; }},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    w.apply(&p);
    EXPECT_TRUE(room_policy_room_wanted(&p));
    EXPECT_TRUE(room_policy_reply_loses(&p, stalled, moved));
    EXPECT_FALSE(room_policy_reply_loses(&p, moving, moved)) << "it took a byte within the stall time";
    w.undo(&p);
    EXPECT_FALSE(room_policy_reply_loses(&p, stalled, moved));
  }
}

// Full sockets: which waiting bodies count as sent at full speed.
TEST(RoomPolicy, FullSpeedIsAtLeast64KiBASecondSoFar) {
  const struct {
    uint64_t counted_ms, bytes;
    bool full_speed;
  } cases[] = {
      {0, 127909, true},                            // arrived at once
      {1900, 127909, true},                         // under two seconds for twice 64 KiB
      {2100, 127909, false}, {6400, 65536, false},  // 10 KiB a second
      {1000, 65536, true},   {0, 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(room_policy_full_speed(c.counted_ms, c.bytes), c.full_speed) << c.counted_ms << " ms, " << c.bytes;
}

// A full claim, once full for ROOM_READY_AGE_MS, takes every
// ROOM_AGED_EVERY-th grant ahead of quick claims and of older slow ones,
// everyone else waiting behind it until it has its room; one at a time.
bool g_full[3];
int* const g_bodies[3] = {&body_a, &body_b, &body_c};
uint64_t look_full(void* body, uint64_t, bool* full) {
  for (int i = 0; i < 3; i++)
    if (body == g_bodies[i]) *full = g_full[i];
  return UINT64_MAX;
}

TEST(RoomPolicy, AFullClaimAgesAheadOfABusyQuickLineOneAtATime) {
  RoomPolicy p = policy();
  const uint64_t trickler = room_policy_stamp(&p), full = room_policy_stamp(&p), second = room_policy_stamp(&p),
                 quick_stamp = room_policy_stamp(&p);
  room_policy_wait(&p, trickler, false, UINT64_MAX, &body_a);
  room_policy_wait(&p, full, false, UINT64_MAX, &body_b);
  room_policy_wait(&p, second, false, UINT64_MAX, &body_c);
  g_full[0] = false, g_full[1] = true, g_full[2] = false;
  const uint64_t t0 = 10000;
  room_policy_recheck(&p, t0, look_full);
  g_full[2] = true;  // full from a later look
  room_policy_recheck(&p, t0 + ROOM_RECHECK_MS, look_full);
  room_policy_wait(&p, quick_stamp, true, 5, &body_d);

  bool quick = false, aged = false;
  const uint64_t aged_at = t0 + ROOM_READY_AGE_MS;
  for (uint64_t turn = 0; turn < 2 * ROOM_AGED_EVERY; turn++) {
    SCOPED_TRACE(turn);
    p.claim_turns = turn;
    const bool due = turn % ROOM_AGED_EVERY == ROOM_AGED_EVERY - 1;
    EXPECT_EQ(room_policy_first(&p, &quick, aged_at - 1, &aged), &body_d) << "not full long enough yet";
    EXPECT_FALSE(aged);
    EXPECT_EQ(room_policy_first(&p, &quick, aged_at, &aged), due ? (void*)&body_b : (void*)&body_d);
    EXPECT_EQ(aged, due);
    EXPECT_EQ(room_policy_in_turn(&p, quick_stamp + 1, true, 0, aged_at), !due)
        << "a quick newcomer, quicker than the quick waiter";
    EXPECT_EQ(room_policy_in_turn(&p, trickler, false, 0, aged_at), false) << "an older slow body asking for more";
    EXPECT_EQ(room_policy_in_turn(&p, full, false, 0, aged_at), due) << "the aged claim itself";
  }

  // Given its room, it reads its whole frame; the next full claim waits
  // until that read ends, though its own turn comes.
  p.claim_turns = ROOM_AGED_EVERY - 1;
  room_policy_leave(&p, full, UINT64_MAX);
  room_policy_set_aged_reader(&p, &body_b);
  room_policy_granted(&p);
  p.claim_turns = ROOM_AGED_EVERY - 1;
  EXPECT_EQ(room_policy_first(&p, &quick, aged_at + ROOM_RECHECK_MS, &aged), &body_d);
  EXPECT_FALSE(aged) << "one aged read at a time";
  room_policy_end_completing(&p, &body_b);
  EXPECT_EQ(room_policy_first(&p, &quick, aged_at + ROOM_RECHECK_MS, &aged), &body_c);
  EXPECT_TRUE(aged);

  // A full claim whose socket grows again (its sender trickles) is no
  // longer full; one that leaves its line leaves the full line too.
  g_full[2] = false;
  room_policy_recheck(&p, t0 + 10 * ROOM_RECHECK_MS, look_full);
  EXPECT_TRUE(p.full_line.empty() && p.full_since.empty());
  room_policy_leave(&p, trickler, UINT64_MAX);
  room_policy_leave(&p, second, UINT64_MAX);
  room_policy_leave(&p, quick_stamp, 5);
  EXPECT_FALSE(room_policy_room_wanted(&p));
  const uint64_t turns = p.claim_turns;
  room_policy_granted(&p);
  EXPECT_EQ(p.claim_turns, turns) << "grants count only while claims wait";
}

}  // namespace
