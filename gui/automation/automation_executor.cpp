/*
 * Moves the active automation command on by one step per frame and writes its reply when it ends.
 * automation_complete picks a helper by the command's kind; the helper keeps its progress in the
 * AutomationChannel, so each call goes on where the last one stopped. Input is handed back as
 * events through push, and a command that ends here passes through finish, which clears active.
 * The busy test and the state reply stand beside this path and do not touch the channel.
 */
#include "gui/automation/automation_executor.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "gui/app_state.h"
#include "render/gui_thread.h"

namespace {

float zoom_or_one(float zoom) { return zoom > 0 ? zoom : 1.0f; }

void finish(AutomationChannel* ch, JsonBuffer* reply) {
  (void)reply;
  ch->active = 0;
}

// extras goes in as it stands, so it has to be filled before this call and empty for a command
// with nothing to add.
void reply_ok(AutomationChannel* ch, JsonBuffer* reply) {
  automation_json_ok(reply, ch->extras);
  finish(ch, reply);
}

void reply_error(AutomationChannel* ch, JsonBuffer* reply, const char* message) {
  automation_json_error(reply, message);
  finish(ch, reply);
}

// Does no bounds check; the three pushes of one click are the most a single call makes, which is
// what AUTOMATION_STEP_EVENTS allows for.
void push(AutomationWindowEvent* events, int32_t* count, int32_t type, const float* at, int32_t clicks) {
  events[(*count)++] = AutomationWindowEvent{type, at[0], at[1], clicks};
}

// Clicks, then the ok reply: one motion, press and release per click, three
// frames apart.
int32_t pointer_completion(AutomationChannel* ch, AutomationWindowEvent* events, int32_t* count, JsonBuffer* reply) {
  // Decrements first, so a countdown of 0 or 1 acts in this very frame, and 3 lets two frames
  // pass.
  if (--ch->countdown > 0) return 0;
  if (ch->clicks_left > 0) {
    --ch->clicks_left;
    ++ch->click_counter;
    const int32_t clicks = ch->click_counter > 1 ? ch->click_counter : 1;
    push(events, count, AUTOMATION_EVENT_MOTION, ch->target, 0);
    push(events, count, AUTOMATION_EVENT_PRESS, ch->target, clicks);
    push(events, count, AUTOMATION_EVENT_RELEASE, ch->target, clicks);
    // Also set after the last click: a double click sends on frames n and n+3 and replies on n+6.
    ch->countdown = 3;
    return 0;
  }
  reply_ok(ch, reply);
  return 1;
}

// Ends a drag in three stages: motion to the end point, release there, reply. No press is sent
// here, so the button has to be down before step 0 runs.
int32_t drag_completion(AutomationChannel* ch, const AutomationFrame* f, AutomationWindowEvent* events,
                        int32_t* count, JsonBuffer* reply) {
  if (--ch->countdown > 0) return 0;
  if (ch->drag_step == 0) {
    // With zoom 2 and an 800 wide window of 1600 pixels the factor is 2 * 0.5 = 1, so x 300 stays
    // 300. If one of the four sizes is missing, zoom alone applies on both axes.
    const float zoom = zoom_or_one(f->zoom);
    float sx = zoom, sy = zoom;
    if (f->window_w > 0 && f->window_h > 0 && f->pixel_w > 0 && f->pixel_h > 0) {
      sx *= static_cast<float>(f->window_w) / static_cast<float>(f->pixel_w);
      sy *= static_cast<float>(f->window_h) / static_cast<float>(f->pixel_h);
    }
    // Stored because the release comes three frames later and must hit the same point, even if
    // zoom or size changed meanwhile.
    ch->target[0] = ch->drag_end[0] * sx;
    ch->target[1] = ch->drag_end[1] * sy;
    push(events, count, AUTOMATION_EVENT_MOTION, ch->target, 0);
    ch->drag_step = 1;
    ch->countdown = 3;
    return 0;
  }
  if (ch->drag_step == 1) {
    push(events, count, AUTOMATION_EVENT_RELEASE, ch->target, ch->click_counter > 1 ? ch->click_counter : 1);
    ch->drag_step = 2;
    ch->countdown = 2;
    return 0;
  }
  reply_ok(ch, reply);
  return 1;
}

// Two idle frames in a row end the wait. The deadline is looked at only on busy frames, so a wait
// that turns idle late still succeeds.
int32_t wait_idle(AutomationChannel* ch, const AutomationFrame* f, JsonBuffer* reply) {
  if (f->busy) {
    ch->idle_frames = 0;
    if (f->now_ms < ch->deadline_ms) return 0;
    char message[128];
    snprintf(message, sizeof message, "timeout after %d ms (jobs in flight: %d, sending: %d)", ch->command.wait_ms,
             f->jobs_in_flight, f->sending);
    reply_error(ch, reply, message);
    return 1;
  }
  if (++ch->idle_frames < 2) return 0;
  snprintf(ch->extras, sizeof ch->extras, ",\"idle\":true,\"ms\":%llu",
           static_cast<unsigned long long>(f->now_ms - ch->start_ms));
  reply_ok(ch, reply);
  return 1;
}

int32_t window_size(AutomationChannel* ch, const AutomationFrame* f, JsonBuffer* reply) {
  const bool maximize = ch->command.kind == AUTOMATION_MAXIMIZE;
  // A maximized window does not count as resized, whatever its size. The tolerance is one layout
  // unit per axis: for 1024, 1023.2 passes and 1022.5 does not.
  const bool applied =
      maximize ? f->maximized != 0
               : !f->maximized && std::fabs(f->layout_w - static_cast<float>(ch->command.width)) <= 1.0f &&
                     std::fabs(f->layout_h - static_cast<float>(ch->command.height)) <= 1.0f;
  if (applied) {
    snprintf(ch->extras, sizeof ch->extras, ",\"width\":%.1f,\"height\":%.1f", static_cast<double>(f->layout_w),
             static_cast<double>(f->layout_h));
    reply_ok(ch, reply);
    return 1;
  }
  if (f->now_ms < ch->deadline_ms) return 0;
  char message[160];
  snprintf(message, sizeof message, "%s: requested client size could not be applied (got %.1fx%.1f)",
           maximize ? "maximize" : "resize", static_cast<double>(f->layout_w), static_cast<double>(f->layout_h));
  reply_error(ch, reply, message);
  return 1;
}

}  // namespace

int32_t automation_complete(AutomationChannel* ch, const AutomationFrame* f, AutomationWindowEvent* events,
                            int32_t* event_count, JsonBuffer* reply) {
  gui_thread_check();
  if (event_count) *event_count = 0;
  if (!ch || !f || !events || !event_count || !reply || !ch->enabled || !ch->active) return 0;
  switch (ch->command.kind) {
    case AUTOMATION_TYPE:
      // Returning here keeps the countdown from running until the text is out.
      if (ch->text_pending >= 0) return 0;
      return pointer_completion(ch, events, event_count, reply);
    case AUTOMATION_IDS:
      // This call writes the whole reply, so only finish follows, not reply_ok.
      automation_json_ids(reply, f->ui, f->zoom, ch->regions);
      finish(ch, reply);
      return 1;
    case AUTOMATION_STATE:
    case AUTOMATION_SHOT:
      // active stays set, so whoever writes these replies also has to end the command.
      return 0;
    case AUTOMATION_WAIT_IDLE:
      return wait_idle(ch, f, reply);
    case AUTOMATION_RESIZE:
    case AUTOMATION_MAXIMIZE:
      return window_size(ch, f, reply);
    case AUTOMATION_DRAG:
    case AUTOMATION_WDRAG:
      return drag_completion(ch, f, events, event_count, reply);
    case AUTOMATION_CLOSE:
    case AUTOMATION_QUIT:
      reply_ok(ch, reply);
      return 1;
    default:
      // Clicks land here, and so would a new kind without its own case: it would answer ok once
      // countdown and clicks_left run out.
      return pointer_completion(ch, events, event_count, reply);
  }
}

int32_t automation_app_busy(const AppState* s, int32_t press_releasing) {
  if (!s) return 0;
  return (s->jobs_in_flight > 0 || s->compose_busy || s->search_busy || press_releasing || s->list_refresh_pending ||
          s->message_load_pending)
             ? 1
             : 0;
}

void automation_state_reply(JsonBuffer* reply, const AutomationWindowInfo* w, const AppState* state) {
  gui_thread_check();
  const AutomationWindowInfo none{};
  if (!w) w = &none;
  // The object stays open between these calls, so their order matters; "window" closes only after
  // texts. The strings are written separately because %s would copy quotes and line breaks
  // unchanged.
  json_buf_printf(reply,
                  "{\"ok\":true,\"window\":{\"w\":%d,\"h\":%d,\"zoom\":%.3f,\"layout_w\":%.1f,\"layout_h\":%.1f,"
                  "\"hidden\":%s,\"maximized\":%s,\"fullscreen\":%s,\"core\":",
                  w->w, w->h, static_cast<double>(zoom_or_one(w->zoom)), static_cast<double>(w->layout_w),
                  static_cast<double>(w->layout_h), w->hidden ? "true" : "false", w->maximized ? "true" : "false",
                  w->fullscreen ? "true" : "false");
  json_write_string(reply, w->core);
  json_buf_append(reply, ",\"title\":");
  json_write_string(reply, w->title);
  json_buf_append(reply, ",\"reading_text\":");
  json_write_string(reply, w->reading_text ? w->reading_text : "");
  json_buf_append(reply, ",\"texts\":");
  json_write_string(reply, w->texts ? w->texts : "");
  json_buf_append(reply, "},\"state\":");
  automation_json_state(reply, state);
  json_buf_append(reply, "}");
}
