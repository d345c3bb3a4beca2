/*
 * Answers who may take memory or spool next from counts and ordered lines in one RoomPolicy. A
 * claim is tested for its turn and for room; if refused it joins a line, and recheck later
 * promotes slow claims that have arrived whole. Whole frames then pass through a second line to
 * the handler, ordered by pace or age. After set-up nothing here writes `held`, `allowance` or
 * `reply_waiting`, so the caller must keep them current, while the spool counts change through
 * take and give.
 */
#include "server/room_policy.h"

#include "server/request_listener.h"

void room_policy_init(RoomPolicy* p, uint64_t limit, uint64_t frame_max, uint64_t reply_max, uint64_t spool_limit,
                      uint64_t spool_share) {
  *p = RoomPolicy{};
  p->limit = limit;
  p->frame_max = frame_max;
  p->reply_max = reply_max;
  p->spool_limit = spool_limit;
  p->spool_share = spool_share;
}

// Counts before returning, so the first stamp is 1. Stamps must be unique: the lines are maps
// keyed by them, and a repeat would overwrite a waiting body.
uint64_t room_policy_stamp(RoomPolicy* p) { return ++p->next_stamp; }

// ---------------------------------------------------------------------------
// Pace

void room_policy_clock_start(RoomClock* c, uint64_t now) { *c = RoomClock{0, now, 0, now}; }

void room_policy_clock_pause(RoomClock* c, uint64_t now, uint64_t seen) {
  c->counted_ms += now - c->run_ms;
  c->seen = seen;
  c->look_ms = now;
}

bool room_policy_clock_look(RoomClock* c, uint64_t now, uint64_t seen) {
  // The look time moves on even without growth, so only the last gap counts. Paused at 100 and
  // looked at 150 and 200, with growth seen only at 200, a body is charged 50 ms, not 100.
  const bool grew = seen > c->seen;
  if (grew) {
    c->counted_ms += now - c->look_ms;
    c->seen = seen;
  }
  c->look_ms = now;
  return grew;
}

void room_policy_clock_resume(RoomClock* c, uint64_t now) { c->run_ms = now; }

uint64_t room_policy_clock_ms(const RoomClock* c, uint64_t now, bool reading) {
  return c->counted_ms + (reading && now > c->run_ms ? now - c->run_ms : 0);
}

// Example: 262,144 bytes in 1,000 ms is 250 ms per 64 KiB, so pace 2. The product is taken in 128
// bits so that it cannot overflow before the division.
uint64_t room_policy_pace(uint64_t counted_ms, uint64_t body) {
  // Per 64 KiB of a larger body; a smaller one is judged whole.
  const uint64_t ms =
      body > ROOM_PACE_BYTES ? (uint64_t)((unsigned __int128)counted_ms * ROOM_PACE_BYTES / body) : counted_ms;
  return ms / ROOM_PACE_STEP_MS;
}

// ---------------------------------------------------------------------------
// Memory

// The aged full claim whose turn it is at `now_ms`, if any.
static const std::pair<const RoomOrder, void*>* aged_due(const RoomPolicy* p, uint64_t now_ms) {
  // With turns counted from 0, the odd ones are the aged turns, so the first grant follows the
  // ordinary order.
  if (p->aged_reader || p->full_line.empty() || p->claim_turns % ROOM_AGED_EVERY != ROOM_AGED_EVERY - 1) return nullptr;
  const auto& first = *p->full_line.begin();
  // The line is sorted by when each claim became full, so if its first entry is not aged yet, none
  // is.
  return first.first.rank + ROOM_READY_AGE_MS <= now_ms ? &first : nullptr;
}

bool room_policy_in_turn(const RoomPolicy* p, uint64_t stamp, bool quick, uint64_t took_ms, uint64_t now_ms) {
  if (const auto* due = aged_due(p, now_ms)) return due->first.stamp == stamp;
  // The comparison is strict, so a claim already heading this line does not rank before itself.
  if (quick) return p->quick_line.empty() || RoomOrder{took_ms, stamp} < p->quick_line.begin()->first;
  if (!p->quick_line.empty()) return false;
  return p->slow_line.empty() || p->slow_line.begin()->first > stamp;
}

bool room_policy_fits(const RoomPolicy* p, bool quick, uint64_t grow) {
  if (p->ready_line.size() >= ROOM_READY_DEPTH) return false;
  // The completing frame and the reply room are paid for out of the kept room, so they are not
  // charged to the shared room. Both must already be part of `held`, or this subtraction wraps.
  const uint64_t others = p->held - p->completing_held - p->allowance;
  const uint64_t kept = p->frame_max + p->reply_max;
  // Checking `kept` first keeps `limit - kept` from wrapping. With limit 1,000 and 200 kept, quick
  // claims may fill 800 and slow ones 700.
  if (kept > p->limit || others + grow > p->limit - kept) return false;
  if (quick) return true;
  return others + grow <= p->limit - kept - (p->limit - kept) / ROOM_QUICK_SHARES;
}

bool room_policy_fits_whole_frame(const RoomPolicy* p, uint64_t grow) {
  // The kept frame room is spent here, so only the reply room is still held back.
  return !p->completing && p->ready_line.size() < ROOM_READY_DEPTH &&
         p->held - p->allowance + grow + p->reply_max <= p->limit;
}

bool room_policy_reply_fits(const RoomPolicy* p, uint64_t allowance) { return p->held + allowance <= p->limit; }

uint64_t room_policy_reply_room(const RoomPolicy* p, RoomReply kind) {
  if (kind == ROOM_REPLY_PROBE) return SERVER_PROBE_REPLY_LEN;
  if (kind == ROOM_REPLY_SMALL && p->reply_max > SERVER_REPLY_LIMIT_MIN) return SERVER_REPLY_LIMIT_MIN;
  return p->reply_max;
}

bool room_policy_room_wanted(const RoomPolicy* p) {
  // Full claims need no test of their own, as they also stand in the slow line.
  return p->reply_waiting || !p->quick_line.empty() || !p->slow_line.empty();
}

bool room_policy_reply_loses(const RoomPolicy* p, uint64_t now_ms, uint64_t moved_ms) {
  return room_policy_room_wanted(p) && now_ms >= moved_ms + ROOM_REPLY_STALL_MS;
}

void room_policy_granted(RoomPolicy* p) {
  if (room_policy_room_wanted(p)) p->claim_turns++;
}

bool room_policy_full_speed(uint64_t counted_ms, uint64_t bytes) {
  // Cross-multiplied, so zero bytes need no special case: 65,536 bytes pass at up to 1,000 ms,
  // 131,072 at up to 2,000.
  return (unsigned __int128)counted_ms * ROOM_PACE_BYTES <=
         (unsigned __int128)bytes * ROOM_FULL_PACE_STEPS * ROOM_PACE_STEP_MS;
}

void room_policy_set_aged_reader(RoomPolicy* p, const void* body) { p->aged_reader = body; }

void room_policy_set_completing(RoomPolicy* p, const void* body, uint64_t frame) {
  p->completing = body;
  p->completing_held = frame;
}

void room_policy_end_completing(RoomPolicy* p, const void* body) {
  // Cleared separately, because an aged reader need not be the completing body. For a body that is
  // neither, the call changes nothing.
  if (p->aged_reader == body) p->aged_reader = nullptr;
  if (p->completing != body) return;
  p->completing = nullptr;
  p->completing_held = 0;
}

void room_policy_wait(RoomPolicy* p, uint64_t stamp, bool quick, uint64_t took_ms, void* body) {
  if (quick) {
    p->quick_line[RoomOrder{took_ms, stamp}] = body;
  } else {
    p->slow_line[stamp] = body;
  }
}

static void not_full(RoomPolicy* p, uint64_t stamp) {
  const auto it = p->full_since.find(stamp);
  if (it == p->full_since.end()) return;
  p->full_line.erase(RoomOrder{it->second, stamp});
  p->full_since.erase(it);
}

void room_policy_leave(RoomPolicy* p, uint64_t stamp, uint64_t took_ms) {
  // `took_ms` must be exactly the value the claim was queued under, including one set by recheck;
  // otherwise the quick entry is not found and stays behind.
  if (p->quick_line.erase(RoomOrder{took_ms, stamp}) == 0) p->slow_line.erase(stamp);
  not_full(p, stamp);
}

void* room_policy_first(const RoomPolicy* p, bool* quick, uint64_t now_ms, bool* aged) {
  if (const auto* due = aged_due(p, now_ms)) {
    *quick = false;
    *aged = true;
    return due->second;
  }
  *aged = false;
  *quick = !p->quick_line.empty();
  if (*quick) return p->quick_line.begin()->second;
  return p->slow_line.empty() ? nullptr : p->slow_line.begin()->second;
}

void room_policy_recheck(RoomPolicy* p, uint64_t now_ms, uint64_t (*look)(void* body, uint64_t now_ms, bool* full)) {
  if (now_ms < p->checked_ms + ROOM_RECHECK_MS) return;
  p->checked_ms = now_ms;
  for (auto it = p->slow_line.begin(); it != p->slow_line.end();) {
    bool full = false;
    // Copied out because the entry is gone by the time `not_full` needs the stamp.
    const uint64_t stamp = it->first;
    const uint64_t took_ms = look(it->second, now_ms, &full);
    if (took_ms != UINT64_MAX) {
      p->quick_line[RoomOrder{took_ms, stamp}] = it->second;
      it = p->slow_line.erase(it);
      not_full(p, stamp);
      continue;
    }
    if (!full) {
      // A claim no longer full loses its age and starts again from zero if it fills later.
      not_full(p, stamp);
    } else if (p->full_since.emplace(stamp, now_ms).second) {
      // Reached only on the first look that finds the claim full; later looks keep that first
      // time, so its age grows. Full since 5,000, it is aged from 6,000.
      p->full_line[RoomOrder{now_ms, stamp}] = it->second;
    }
    ++it;
  }
}

void room_policy_ready(RoomPolicy* p, RoomOrder order, uint64_t whole_ms, void* body) {
  p->ready_line[order] = body;
  // Both maps share the stamp and must change together: the age entry stores the key used to find
  // the body in the ready line.
  p->ready_by_age[RoomOrder{whole_ms, order.stamp}] = order;
}

void room_policy_ready_leave(RoomPolicy* p, RoomOrder order, uint64_t whole_ms, bool handed) {
  p->ready_line.erase(order);
  p->ready_by_age.erase(RoomOrder{whole_ms, order.stamp});
  // A frame that was merely closed does not use up a turn, so it cannot shift the alternation
  // between pace and age.
  if (handed) p->ready_turns++;
}

void* room_policy_ready_first(const RoomPolicy* p, uint64_t now_ms) {
  if (p->ready_line.empty()) return nullptr;
  const auto oldest = p->ready_by_age.begin();
  if (p->ready_turns % ROOM_AGED_EVERY == ROOM_AGED_EVERY - 1 && oldest->first.rank + ROOM_READY_AGE_MS <= now_ms)
    return p->ready_line.at(oldest->second);
  return p->ready_line.begin()->second;
}

size_t room_policy_ready_count(const RoomPolicy* p) { return p->ready_line.size(); }

// ---------------------------------------------------------------------------
// Spool

static uint64_t spooled_by(const RoomPolicy* p, uint32_t peer) {
  // Looked up without inserting, so asking about an address leaves no empty entry.
  const auto it = p->spooled_by_address.find(peer);
  return it == p->spooled_by_address.end() ? 0 : it->second;
}

bool room_policy_spool_fits(const RoomPolicy* p, uint32_t peer, uint64_t need) {
  // The threshold is on whole frames, so the header is added to the body length before comparing.
  const uint64_t room = SERVER_REQUEST_HEADER + need > SERVER_SPOOL_LARGE_FRAME
                            ? p->spool_limit - p->spool_limit / SERVER_SPOOL_SHARES
                            : p->spool_limit;
  return p->spooled + need <= room && spooled_by(p, peer) + need <= p->spool_share;
}

uint64_t room_policy_spool_take(RoomPolicy* p, uint32_t peer, uint64_t need) {
  p->spooled += need;
  return p->spooled_by_address[peer] += need;
}

void room_policy_spool_give(RoomPolicy* p, uint32_t peer, uint64_t n) {
  p->spooled -= n;
  auto it = p->spooled_by_address.find(peer);
  // Dropping an address at zero keeps the map to those still holding room. `n` must not exceed
  // what the address took, or the counts wrap.
  if (it != p->spooled_by_address.end() && (it->second -= n) == 0) p->spooled_by_address.erase(it);
}

void room_policy_spool_wait(RoomPolicy* p, uint64_t stamp, void* body, uint32_t peer, uint64_t need) {
  p->spool_line[stamp] = RoomSpoolWaiter{body, peer, need};
}

void room_policy_spool_leave(RoomPolicy* p, uint64_t stamp) { p->spool_line.erase(stamp); }

void* room_policy_spool_next(RoomPolicy* p) {
  for (auto it = p->spool_line.begin(); it != p->spool_line.end(); ++it) {
    if (!room_policy_spool_fits(p, it->second.peer, it->second.need)) continue;
    void* body = it->second.body;
    // The caller should reserve the room before asking again, since the next call would otherwise
    // judge the same free bytes as still available.
    p->spool_line.erase(it);
    return body;
  }
  return nullptr;
}
