/*
 * Turns presses on laid-out elements into UiEvents and keeps them in the context's queue until the
 * GUI drains it. An element carries an action code and index packed into one word by
 * ui_action_pack. ui_pointer_update makes the context current and passes the pointer to the layout
 * kit. The hover callback then unpacks the word, maps it to an event, applies the rules for
 * overlapping elements and appends it. Drags that leave their text field are continued after the
 * callbacks. Outside ui_pointer_update no context is current, and the callback does nothing.
 */
#include "gui/shell/ui_actions.h"

#include <cstring>

#include "gui/shell/ui_context.h"
#include "gui/ui_event.h"
#include "render/gui_thread.h"

namespace {

// The names table; the automation layer depends on this order.
constexpr UiActionName kNames[UI_ACTION_NAME_COUNT] = {
    {1, "FOLDER"},
    {2, "ROW"},
    {3, "COMPOSE"},
    {4, "DEST"},
    {5, "FILTER"},
    {6, "REFRESH"},
    {7, "COPY"},
    {8, "ACTION"},
    {9, "SEARCH"},
    {10, "MODAL_CLOSE"},
    {11, "COMPOSE_TO"},
    {12, "COMPOSE_BODY"},
    {13, "ROOT"},
    {14, "SCRIM"},
    {15, "PAGE"},
    {16, "FIELD"},
    {17, "SEND"},
    {18, "DRAFT"},
    {19, "ATTACH"},
    {20, "OPEN_FOLDER"},
    {21, "PICK_FILES"},
    {22, "REMOVE_FILE"},
    {23, "CONTACT"},
    {24, "CONTACT_MODE"},
    {25, "CONTACT_ADD"},
    {26, "CONTACT_SUBMIT"},
    {27, "CONTACT_CONFIRM"},
    {28, "TX_RECEIPT"},
    {29, "WALLET_TAB"},
    {30, "WALLET_METHOD"},
    {31, "WALLET_PICK"},
    {32, "WALLET_REMOVE"},
    {33, "WALLET_SUBMIT"},
    {34, "WALLET_COPY"},
    {35, "WALLET_DISMISS"},
    {36, "THEME"},
    {179, "THEME_INSTALL"},
    {180, "THEME_UNINSTALL"},
    {181, "THEME_UNINSTALL_CONFIRM"},
    {182, "THEME_UNINSTALL_CANCEL"},
    {183, "THEME_FONT_DOWNLOAD"},
    {37, "PROFILE_SAVE"},
    {38, "PROFILE_SYMBOL"},
    {39, "PROFILE_CLASS"},
    {40, "CONTACT_LOOKUP"},
    {41, "CONTACT_EDIT"},
    {42, "SETUP"},
    {43, "ROW_STAR"},
    {44, "SOUND"},
    {45, "UPDATE"},
    {46, "MENU_OPEN"},
    {47, "MENU_ITEM"},
    {48, "COPY_TEXT"},
    {49, "TITLEBAR"},
    {50, "BULK"},
    {51, "SECURITY"},
    {52, "LIST"},
    {53, "HELP"},
    {54, "COMPOSE_PURPOSE"},
    {55, "COMPOSE_RETENTION"},
    {56, "COMPOSE_FORMAT"},
    {57, "SETTINGS_SECTION"},
    {58, "TX_WALLET"},
    {59, "LEGACY_IMPORT"},
    {60, "TO_PICK"},
    {61, "QUERY"},
    {62, "ROW_PICK"},
    {63, "ROW_READ"},
    {64, "ROW_TRASH"},
    {65, "PICK_ALL"},
    {66, "PICKED_BULK"},
    {69, "SERVER"},
    {70, "ROW_DOWNLOAD"},
    {71, "SEARCH_CLEAR"},
    {72, "SEND_CANCEL"},
    {174, "SEND_OPEN"},
    {175, "SEND_RETRY"},
    {176, "SEND_STOP"},
    {177, "SEND_STOP_CONFIRM"},
    {178, "SEND_STOP_CANCEL"},
    {68, "BODY_FORMAT"},
    {67, "WALLET_RECEIPT"},
};

// Text-field slots that the focus actions name.
constexpr int32_t kSlotSearch = 1, kSlotComposeTo = 2, kSlotComposeBody = 3, kSlotDocument = 35;
// The highest slot a drag may name. drag_continue checks against it before it uses the slot as an
// index into field_slots.
constexpr int32_t kSlotLast = 35;

// Sub-action of ATTACH that replaces a queued one of the same attachment.
constexpr int32_t kAttachReplacing = 2;

// SOUND indexes that are not a sound choice.
constexpr int32_t kSoundTest = 100, kSoundQuieter = 101, kSoundLouder = 102, kSoundStep = 10;

// TITLEBAR indexes for the three window buttons.
constexpr int32_t kTitlebarFirstButton = 1000;

// Multi-line fields with their own clip containers, and how far a drag past
// their edge scrolls them each frame.
struct ScrollingField {
  // The slot number matches the index of the FIELD action, and `clip` is the element name of the
  // container that scrolls.
  int32_t slot;
  const char* clip;
};
constexpr ScrollingField kScrollingFields[] = {
    {3, "compose_body_clip"}, {13, "profile_desc_clip"}, {20, "help_text_clip"}};
// Applied once per pointer update while the pointer is outside, so the scrolling speed follows the
// frame rate.
constexpr float kDragScrollStep = 20;

// A packed index has 16 bits and no sign, so "none" travels as a reserved value and becomes -1
// only here.
int32_t index_or_none(int32_t n) { return n == UI_ACTION_INDEX_NONE ? -1 : n; }

// The buttons that lie inside a list row. Their events take precedence over the row's own, see
// row_child_queued and remove_row_events.
bool is_row_child_kind(int32_t kind) {
  return kind == UI_EVENT_ROW_STAR || kind == UI_EVENT_ROW_PICK || kind == UI_EVENT_ROW_READ ||
         kind == UI_EVENT_ROW_TRASH || kind == UI_EVENT_ROW_DOWNLOAD;
}

// The kinds whose event also carries the key of the row, filled in when the press is queued.
bool is_row_kind(int32_t kind) { return kind == UI_EVENT_ROW || is_row_child_kind(kind); }

// Writes three arguments and leaves the fourth alone, so the event must be zeroed beforehand.
void set_click(UiEvent* ev, int32_t kind, int32_t first = 0, int32_t second = 0, int32_t third = 0) {
  ev->kind = kind;
  ev->args.click.first = first;
  ev->args.click.second = second;
  ev->args.click.third = third;
}

// Splits the one SOUND code into three kinds of event: 100 plays the test, 101 and 102 change the
// volume by -10 and +10, and any other index is the number of a sound choice.
int32_t sound_kind(int32_t n, int32_t* index) {
  if (n == kSoundTest) {
    *index = 0;
    return UI_EVENT_SOUND_TEST;
  }
  if (n == kSoundQuieter || n == kSoundLouder) {
    *index = n == kSoundQuieter ? -kSoundStep : kSoundStep;
    return UI_EVENT_SOUND_VOLUME;
  }
  *index = n;
  return UI_EVENT_SOUND_CHOICE;
}

// Gives the three window buttons their negative indexes: 1000 becomes -4, 1001 becomes -2 and 1002
// becomes -3. Any other index passes through unchanged.
int32_t titlebar_index(int32_t n) {
  switch (n) {
    case kTitlebarFirstButton: return -4;
    case kTitlebarFirstButton + 1: return -2;
    case kTitlebarFirstButton + 2: return -3;
    default: return n;
  }
}

// The event of an action code with index `n`, before the special rules;
// false for a code without a mapping.
bool map_action(int32_t code, int32_t n, UiEvent* ev) {
  // Some actions pack several small numbers into the index. For n = 0x0312 the bytes are lo = 0x12
  // and hi = 3, and the nibbles are nib0 = 2, nib1 = 1 and nib2 = 3. The code that builds the
  // index must use the same split as the case below.
  const int32_t lo = n & 0xFF, hi = n >> 8;
  const int32_t nib0 = n & 0xF, nib1 = (n >> 4) & 0xF, nib2 = (n >> 8) & 0xF;
  switch (code) {
    case UI_ACTION_FOLDER: set_click(ev, UI_EVENT_FOLDER, n); break;
    case UI_ACTION_ROW: set_click(ev, UI_EVENT_ROW, n); break;
    case UI_ACTION_COMPOSE: set_click(ev, UI_EVENT_COMPOSE); break;
    case UI_ACTION_DEST: set_click(ev, UI_EVENT_DEST, n); break;
    case UI_ACTION_FILTER: set_click(ev, UI_EVENT_FILTER, n); break;
    case UI_ACTION_REFRESH: set_click(ev, UI_EVENT_REFRESH); break;
    case UI_ACTION_COPY: set_click(ev, UI_EVENT_COPY); break;
    case UI_ACTION_ACTION: set_click(ev, UI_EVENT_ACTION, n); break;
    case UI_ACTION_SEARCH: set_click(ev, UI_EVENT_FOCUS, kSlotSearch); break;
    case UI_ACTION_MODAL_CLOSE: set_click(ev, UI_EVENT_MODAL_CLOSE); break;
    case UI_ACTION_COMPOSE_TO: set_click(ev, UI_EVENT_FOCUS, kSlotComposeTo); break;
    case UI_ACTION_COMPOSE_BODY: set_click(ev, UI_EVENT_FOCUS, kSlotComposeBody); break;
    case UI_ACTION_ROOT: set_click(ev, UI_EVENT_FOCUS, 0); break;
    // The same event as MODAL_CLOSE. The code stays separate because a scrim press is first
    // checked against the dialog's box in ui_on_hover_action.
    case UI_ACTION_SCRIM: set_click(ev, UI_EVENT_MODAL_CLOSE); break;
    // Index 0 pages back (-1) and any other index pages forward (1).
    case UI_ACTION_PAGE: set_click(ev, UI_EVENT_PAGE, n != 0 ? 1 : -1); break;
    case UI_ACTION_FIELD: set_click(ev, UI_EVENT_FIELD, n); break;
    case UI_ACTION_SEND: set_click(ev, UI_EVENT_SEND); break;
    case UI_ACTION_DRAFT: set_click(ev, UI_EVENT_DRAFT); break;
    case UI_ACTION_ATTACH: set_click(ev, UI_EVENT_ATTACH, lo, hi); break;
    case UI_ACTION_OPEN_FOLDER: set_click(ev, UI_EVENT_OPEN_FOLDER); break;
    case UI_ACTION_PICK_FILES: set_click(ev, UI_EVENT_PICK_FILES); break;
    case UI_ACTION_REMOVE_FILE: set_click(ev, UI_EVENT_REMOVE_FILE, n); break;
    case UI_ACTION_CONTACT: set_click(ev, UI_EVENT_CONTACT, lo, hi); break;
    case UI_ACTION_CONTACT_MODE: set_click(ev, UI_EVENT_CONTACT_MODE, n); break;
    case UI_ACTION_CONTACT_ADD: set_click(ev, UI_EVENT_CONTACT_ADD); break;
    case UI_ACTION_CONTACT_SUBMIT: set_click(ev, UI_EVENT_CONTACT_SUBMIT); break;
    case UI_ACTION_CONTACT_CONFIRM: set_click(ev, UI_EVENT_CONTACT_CONFIRM, n); break;
    case UI_ACTION_TX_RECEIPT: set_click(ev, UI_EVENT_TX_RECEIPT, n); break;
    case UI_ACTION_WALLET_TAB: set_click(ev, UI_EVENT_WALLET_TAB, n); break;
    case UI_ACTION_WALLET_METHOD: set_click(ev, UI_EVENT_WALLET_METHOD, n); break;
    case UI_ACTION_WALLET_PICK: set_click(ev, UI_EVENT_WALLET_PICK, n); break;
    case UI_ACTION_WALLET_REMOVE: set_click(ev, UI_EVENT_WALLET_REMOVE, n); break;
    case UI_ACTION_WALLET_SUBMIT: set_click(ev, UI_EVENT_WALLET_SUBMIT); break;
    case UI_ACTION_WALLET_COPY: set_click(ev, UI_EVENT_WALLET_COPY); break;
    case UI_ACTION_WALLET_DISMISS: set_click(ev, UI_EVENT_WALLET_DISMISS); break;
    // Restores the sign lost in the 16-bit index: 0xFFFF becomes -1, and 0xFF38 becomes -200, the
    // same event as installing entry 0. Non-negative themes must stay below 32768.
    case UI_ACTION_THEME: set_click(ev, UI_EVENT_THEME, static_cast<int16_t>(static_cast<uint16_t>(n))); break;
    case UI_ACTION_PROFILE_SAVE: set_click(ev, UI_EVENT_PROFILE_SAVE, n); break;
    case UI_ACTION_PROFILE_SYMBOL: set_click(ev, UI_EVENT_PROFILE_SYMBOL, n); break;
    case UI_ACTION_PROFILE_CLASS: set_click(ev, UI_EVENT_PROFILE_CLASS, n); break;
    case UI_ACTION_CONTACT_LOOKUP: set_click(ev, UI_EVENT_CONTACT_LOOKUP); break;
    case UI_ACTION_CONTACT_EDIT: set_click(ev, UI_EVENT_CONTACT_EDIT, n); break;
    case UI_ACTION_SETUP: set_click(ev, UI_EVENT_SETUP, n); break;
    case UI_ACTION_ROW_STAR: set_click(ev, UI_EVENT_ROW_STAR, n); break;
    case UI_ACTION_SOUND: {
      int32_t index = 0;
      const int32_t kind = sound_kind(n, &index);
      set_click(ev, kind, index);
      break;
    }
    case UI_ACTION_UPDATE: set_click(ev, UI_EVENT_UPDATE, n); break;
    case UI_ACTION_MENU_OPEN: set_click(ev, UI_EVENT_MENU, index_or_none(n)); break;
    case UI_ACTION_MENU_ITEM: set_click(ev, UI_EVENT_MENU, -1, n); break;
    case UI_ACTION_COPY_TEXT: set_click(ev, UI_EVENT_COPY_TEXT, n); break;
    case UI_ACTION_TITLEBAR: set_click(ev, UI_EVENT_TITLEBAR, titlebar_index(n)); break;
    // Reads three nibbles, so bits 12 to 15 of the index are ignored.
    case UI_ACTION_BULK: set_click(ev, UI_EVENT_BULK, nib0, nib1, nib2); break;
    case UI_ACTION_SECURITY: set_click(ev, UI_EVENT_SECURITY, n); break;
    // The third value is the whole upper byte here, so it can go up to 255, while the first two
    // stop at 15.
    case UI_ACTION_LIST: set_click(ev, UI_EVENT_LIST, nib0, nib1, hi); break;
    case UI_ACTION_HELP: set_click(ev, UI_EVENT_HELP, lo, hi); break;
    case UI_ACTION_COMPOSE_PURPOSE: set_click(ev, UI_EVENT_COMPOSE_PURPOSE); break;
    case UI_ACTION_COMPOSE_RETENTION: set_click(ev, UI_EVENT_COMPOSE_RETENTION); break;
    case UI_ACTION_COMPOSE_FORMAT: set_click(ev, UI_EVENT_COMPOSE_FORMAT, n); break;
    case UI_ACTION_SETTINGS_SECTION: set_click(ev, UI_EVENT_SETTINGS_SECTION, n); break;
    case UI_ACTION_TX_WALLET: set_click(ev, UI_EVENT_TX_WALLET, index_or_none(n)); break;
    case UI_ACTION_LEGACY_IMPORT: set_click(ev, UI_EVENT_LEGACY_IMPORT, index_or_none(n)); break;
    case UI_ACTION_TO_PICK: set_click(ev, UI_EVENT_TO_PICK, n); break;
    case UI_ACTION_QUERY: set_click(ev, UI_EVENT_QUERY, nib0, nib1, hi); break;
    case UI_ACTION_ROW_PICK: set_click(ev, UI_EVENT_ROW_PICK, n); break;
    case UI_ACTION_ROW_READ: set_click(ev, UI_EVENT_ROW_READ, n); break;
    case UI_ACTION_ROW_TRASH: set_click(ev, UI_EVENT_ROW_TRASH, n); break;
    case UI_ACTION_PICK_ALL: set_click(ev, UI_EVENT_PICK_ALL, n != 0 ? 1 : 0); break;
    case UI_ACTION_PICKED_BULK: set_click(ev, UI_EVENT_PICKED_BULK, n); break;
    case UI_ACTION_WALLET_RECEIPT: set_click(ev, UI_EVENT_WALLET_RECEIPT); break;
    case UI_ACTION_BODY_FORMAT: set_click(ev, UI_EVENT_BODY_FORMAT, n); break;
    case UI_ACTION_SERVER: set_click(ev, UI_EVENT_SERVER, lo, hi); break;
    case UI_ACTION_ROW_DOWNLOAD: set_click(ev, UI_EVENT_ROW_DOWNLOAD, n); break;
    case UI_ACTION_SEARCH_CLEAR: set_click(ev, UI_EVENT_SEARCH_CLEAR); break;
    case UI_ACTION_SEND_CANCEL: set_click(ev, UI_EVENT_SEND_CANCEL); break;
    case UI_ACTION_SEND_DISMISS: set_click(ev, UI_EVENT_SEND_DISMISS, n); break;
    case UI_ACTION_DOC_FOCUS: set_click(ev, UI_EVENT_FOCUS, kSlotDocument); break;
    case UI_ACTION_SEND_OPEN: set_click(ev, UI_EVENT_SEND_OPEN, n); break;
    case UI_ACTION_SEND_RETRY: set_click(ev, UI_EVENT_SEND_RETRY, n); break;
    case UI_ACTION_SEND_STOP: set_click(ev, UI_EVENT_SEND_STOP, n); break;
    case UI_ACTION_SEND_STOP_CONFIRM: set_click(ev, UI_EVENT_SEND_STOP_CONFIRM); break;
    case UI_ACTION_SEND_STOP_CANCEL: set_click(ev, UI_EVENT_SEND_STOP_CANCEL); break;
    // Theme actions share the theme kind in negative bands.
    case UI_ACTION_THEME_INSTALL: set_click(ev, UI_EVENT_THEME, -200 - n); break;
    // A band is 100 wide: entry 5 gives -305. An index of 100 would give -400, which reads as the
    // confirmation for entry 0, so these indexes must stay below 100.
    case UI_ACTION_THEME_UNINSTALL: set_click(ev, UI_EVENT_THEME, -300 - n); break;
    case UI_ACTION_THEME_UNINSTALL_CONFIRM: set_click(ev, UI_EVENT_THEME, -400 - n); break;
    case UI_ACTION_THEME_UNINSTALL_CANCEL: set_click(ev, UI_EVENT_THEME, -500 - n); break;
    // There is one download action for all suggested fonts, so the index is not used.
    case UI_ACTION_THEME_FONT_DOWNLOAD: set_click(ev, UI_EVENT_THEME, -600); break;
    // The caller then queues nothing, so a press with an unmapped code has no effect.
    default: return false;
  }
  return true;
}

// ---- The queue ------------------------------------------------------------------------

void queue_append(UiContext* ctx, const UiEvent& ev) {
  // A full queue drops the new event and keeps the older ones. The caller is not told.
  UiEventQueue& q = ctx->event_queue;
  if (q.count < 0 || q.count >= UI_EVENT_QUEUE_SIZE) return;
  q.events[q.count++] = ev;
}

// The first queued event of `kind` with `index`, from `from` on; -1 none.
int32_t queue_find(const UiContext* ctx, int32_t kind, int32_t index, int32_t from = 0) {
  const UiEventQueue& q = ctx->event_queue;
  // A negative start is taken as 0. The callers that pass a start use an earlier queue length, to
  // look only at events added since.
  for (int32_t i = from < 0 ? 0 : from; i < q.count; i++)
    if (q.events[i].kind == kind && q.events[i].args.click.first == index) return i;
  return -1;
}

// Moves the later events down one place, so their order is kept. `at` must be a valid position,
// such as one just returned by queue_find.
void queue_remove(UiContext* ctx, int32_t at) {
  UiEventQueue& q = ctx->event_queue;
  for (int32_t i = at; i + 1 < q.count; i++) q.events[i] = q.events[i + 1];
  q.count--;
}

// ---- Special rules --------------------------------------------------------------------

// A row and the small buttons inside it take one press together; only the
// button's event may remain, whichever callback runs first.
bool row_child_queued(const UiContext* ctx, int32_t index) {
  // Used when the row's callback runs after the button's: the row then queues nothing.
  // remove_row_events covers the opposite order.
  const UiEventQueue& q = ctx->event_queue;
  for (int32_t i = 0; i < q.count; i++)
    if (is_row_child_kind(q.events[i].kind) && q.events[i].args.click.first == index) return true;
  return false;
}

// Takes back at most `times` events of the row, oldest first, and stops early when none is left.
// Events of other rows stay.
void remove_row_events(UiContext* ctx, int32_t index, int32_t times) {
  for (int32_t t = 0; t < times; t++) {
    const int32_t at = queue_find(ctx, UI_EVENT_ROW, index);
    if (at < 0) return;
    queue_remove(ctx, at);
  }
}

// A scrim closes its overlay unless the press lands on the dialog itself.
bool inside_modal(KitVec2 p) {
  // The edges count as inside. When no element of that name was laid out, every point counts as
  // outside.
  const KitElementData d = kit_get_element_data(kit_id("modal"));
  return d.found && p.x >= d.box.x && p.x <= d.box.x + d.box.width && p.y >= d.box.y &&
         p.y <= d.box.y + d.box.height;
}

// true when the new ATTACH event is to be appended.
bool attach_rule(UiContext* ctx, const UiEvent& ev) {
  // Keeps at most one event per attachment and sub-action. With sub-action 1 queued for attachment
  // 4, another 1 is dropped, a different one is added, and a replacing one takes its place.
  const int32_t index = ev.args.click.first, sub = ev.args.click.second;
  UiEventQueue& q = ctx->event_queue;
  if (sub == kAttachReplacing) {
    const int32_t at = queue_find(ctx, UI_EVENT_ATTACH, index);
    if (at < 0) return true;
    // Overwrites in place, so the replacing event keeps the queue position of the first one. One
    // that is already replacing is left as it is.
    if (q.events[at].args.click.second != kAttachReplacing) q.events[at] = ev;
    return false;
  }
  for (int32_t i = 0; i < q.count; i++) {
    const UiEvent& e = q.events[i];
    if (e.kind != UI_EVENT_ATTACH || e.args.click.first != index) continue;
    // A queued replacing event outranks whatever comes later for the same attachment, and a
    // repeated sub-action adds nothing.
    if (e.args.click.second == kAttachReplacing || e.args.click.second == sub) return false;
  }
  return true;
}

// The caret under `p` in the field `slot`, whose element is `element`.
int32_t field_caret(UiContext* ctx, KitElementId element, int32_t slot, KitVec2 p) {
  // The hit test wants a point relative to the element, so the element's corner is subtracted.
  // Without a box or a hit the caret is UI_CARET_UNKNOWN, which the consumer of the event has to
  // expect.
  const KitElementData d = kit_get_element_data(element);
  int32_t caret = 0;
  if (d.found && ui_field_hit_test(ctx, slot, &caret, p.x - d.box.x, p.y - d.box.y)) return caret;
  return UI_CARET_UNKNOWN;
}

// Completes a FIELD event: the caret goes into the second argument, shift (extend the selection)
// into the third and the mark of a multiple click into the fourth. It also makes this field the
// owner of the drag that may follow.
void field_press(UiContext* ctx, KitElementId element, KitVec2 p, int32_t slot, UiEvent* ev) {
  ev->args.click.second = field_caret(ctx, element, slot, p);
  ev->args.click.third = ctx->shift_down ? 1 : 0;
  if (ctx->click_count >= 2) {
    ev->args.click.fourth = 1;
    // Remembers where the double-click happened. While the pointer rests there, the held frames
    // that follow must not extend the selection, or they would replace the one just made by the
    // click.
    ctx->word_anchor_field = slot;
    ctx->word_anchor_pos[0] = p.x;
    ctx->word_anchor_pos[1] = p.y;
  }
  ctx->drag_field = slot;
}

bool at_word_anchor(const UiContext* ctx, int32_t slot, KitVec2 p) {
  // Compares the coordinates exactly, so the smallest movement counts as leaving the anchor.
  return slot == ctx->word_anchor_field && p.x == ctx->word_anchor_pos[0] && p.y == ctx->word_anchor_pos[1];
}

// Has the form of a press with shift held (third argument 1), so the consumer moves only the free
// end of the selection.
void queue_field_extend(UiContext* ctx, int32_t slot, int32_t caret) {
  UiEvent ev;
  memset(&ev, 0, sizeof ev);
  set_click(&ev, UI_EVENT_FIELD, slot, caret, 1);
  queue_append(ctx, ev);
}

// A held press in the field where it began extends the selection, except
// while a multi-click selection has not yet been moved away from.
void field_held(UiContext* ctx, KitElementId element, KitVec2 p, int32_t slot) {
  // A press that began elsewhere and was dragged over this field must not select text in it.
  if (ctx->drag_field != slot || at_word_anchor(ctx, slot, p)) return;
  queue_field_extend(ctx, slot, field_caret(ctx, element, slot, p));
}

// ---- Pointer update -------------------------------------------------------------------

// A drag past the top or bottom of a scrolling field scrolls it one step.
void drag_auto_scroll(UiContext* ctx, int32_t slot, float y) {
  for (const ScrollingField& f : kScrollingFields) {
    if (f.slot != slot) continue;
    const KitElementData clip = kit_get_element_data(kit_id(f.clip));
    // The field may belong to a view that is not laid out now; then there is nothing to scroll.
    if (!clip.found) return;
    float delta = 0;
    // With the box at y 100 and a height of 200, a pointer at 90 scrolls by +20, towards the start
    // of the text. A pointer at 310 is 210 below the top and scrolls by -20. Between the edges
    // delta stays 0.
    if (y < clip.box.y)
      delta = kDragScrollStep;
    else if (y - clip.box.y > clip.box.height)
      delta = -kDragScrollStep;
    if (delta == 0 || !ui_scroll_by(ctx, f.clip, delta)) return;
    const KitScrollData data = kit_get_scroll_container_data(kit_id(f.clip));
    // The kit's scroll position goes negative as the content moves up, while the field slot holds
    // the offset as a positive number: -40 becomes 40.
    if (data.found && data.scroll_position) ctx->field_slots[slot].scroll = -data.scroll_position->y;
    return;
  }
}

bool field_event_queued_since(const UiContext* ctx, int32_t slot, int32_t from) {
  // `from` is the queue length before the callbacks ran, so events left over from earlier updates
  // do not count.
  return queue_find(ctx, UI_EVENT_FIELD, slot, from) >= 0;
}

// A drag that began in a field goes on selecting while the pointer is
// outside the field's element (whose own callback then does not run).
void drag_continue(UiContext* ctx, const UiPointerInput* in, int32_t queued_before) {
  const int32_t slot = ctx->drag_field;
  const KitVec2 p{in->x, in->y};
  // Slot 0 means no drag, and the upper limit keeps the index within the fields known here. A
  // pending release has ended the drag, and an untouched multi-click selection must be left alone.
  if (slot <= 0 || slot > kSlotLast || in->release_pending || at_word_anchor(ctx, slot, p)) return;
  // Scrolls before the hit test, and also when the field's own callback has already queued an
  // event.
  drag_auto_scroll(ctx, slot, in->y);
  // While the pointer is still inside the element, its callback has extended the selection in this
  // update; a second event would repeat it.
  if (field_event_queued_since(ctx, slot, queued_before)) return;
  const UiFieldSlot& s = ctx->field_slots[slot];
  int32_t caret = 0;
  // There is no element at hand here, so the origin comes from the position stored with the slot.
  // Unlike field_held, a miss queues nothing.
  if (s.laid_out && ui_field_hit_test(ctx, slot, &caret, in->x - s.clip_x, in->y - s.clip_y))
    queue_field_extend(ctx, slot, caret);
}

}  // namespace

// ---- Names ----------------------------------------------------------------------------

const UiActionName* ui_action_names() { return kNames; }

// Null for a code that the table does not name.
const char* ui_action_name(int32_t code) {
  for (const UiActionName& n : kNames)
    if (n.code == code) return n.name;
  return nullptr;
}

// 0 stands for a null or unknown name; no entry of the table uses it as a code.
int32_t ui_action_code(const char* name) {
  if (!name) return 0;
  for (const UiActionName& n : kNames)
    if (strcmp(n.name, name) == 0) return n.code;
  return 0;
}

// ---- Clicks ---------------------------------------------------------------------------

intptr_t ui_action_pack(int32_t kind, int32_t index) {
  // Puts the code above the low 16 bits: code 2 with index 5 gives 0x20005. The shift is done
  // unsigned, so a negative kind is well defined. An index is cut to 16 bits, so -1 arrives as
  // 0xFFFF.
  return static_cast<intptr_t>(static_cast<uintptr_t>(static_cast<intptr_t>(kind)) << 16) |
         static_cast<intptr_t>(index & 0xFFFF);
}

void ui_on_hover_action(KitElementId element, KitPointerData pointer, intptr_t user_word) {
  UiContext* ctx = ui_current_context;
  // Set only during ui_pointer_update, so a call at another time queues nothing.
  if (!ctx) return;
  // Undoes ui_action_pack. The index always comes out between 0 and 65535.
  const int32_t code = static_cast<int32_t>(user_word >> 16);
  const int32_t n = static_cast<int32_t>(user_word & 0xFFFF);
  if (pointer.state != KIT_POINTER_PRESSED_THIS_FRAME) {
    // Text fields are the only elements that react to a held button; the rest act just once, in
    // the frame of the press.
    if (pointer.state == KIT_POINTER_PRESSED && code == UI_ACTION_FIELD) field_held(ctx, element, pointer.position, n);
    return;
  }
  // The unsigned comparison rejects negative codes along with those above the maximum.
  if (static_cast<uint32_t>(code) > static_cast<uint32_t>(UI_ACTION_CODE_MAX)) return;
  // One press, one action: the innermost element takes it (the filter chip's
  // x, not the chip; the folder row's menu button, not the row). The root's
  // focus reset goes with every press.
  if (pointer.inner_target && code != UI_ACTION_ROOT) return;
  UiEvent ev;
  // Clears the fourth argument as well, which set_click does not write. Otherwise a single click
  // could pass for a multiple one.
  memset(&ev, 0, sizeof ev);
  if (!map_action(code, n, &ev)) return;

  switch (code) {
    case UI_ACTION_ROW:
      // The button inside this row was handled first, so the press belongs to it.
      if (row_child_queued(ctx, n)) return;
      break;
    case UI_ACTION_ROW_STAR:
    // The row's callback may have run first, so its event is taken back before the button's is
    // added.
    case UI_ACTION_ROW_DOWNLOAD: remove_row_events(ctx, n, 2); break;
    case UI_ACTION_ROW_PICK:
    case UI_ACTION_ROW_READ:
    case UI_ACTION_ROW_TRASH: remove_row_events(ctx, n, 1); break;
    case UI_ACTION_SCRIM:
      // The second press of a double-click that opened the dialog (a
      // draft's row opens Compose) is not a click on its backdrop.
      if (inside_modal(pointer.position) || ctx->click_count >= 2) return;
      break;
    case UI_ACTION_ATTACH:
      if (!attach_rule(ctx, ev)) return;
      break;
    case UI_ACTION_FIELD: field_press(ctx, element, pointer.position, n, &ev); break;
    default: break;
  }
  // An index beyond the key table gets the key 0. The row rules compare click.first of queued
  // events, so storing the key must leave that index intact.
  if (is_row_kind(ev.kind)) ev.args.row.key = n < UI_ROW_KEYS ? ctx->row_keys[n] : 0;
  queue_append(ctx, ev);
}

void ui_pointer_update(UiContext* ctx, const UiPointerInput* input) {
  gui_thread_check();
  if (!ctx || !input || !ctx->kit) return;
  // Copied before the kit is called, because the callbacks read the shift state and the click
  // count from the context.
  ctx->shift_down = input->shift;
  ctx->click_count = input->click_count;
  ctx->pointer_release_pending = input->release_pending;
  // An up button ends the drag before any callback runs, so nothing extends a selection after the
  // release.
  if (!input->down) ctx->drag_field = 0;

  kit_set_current(ctx->kit);
  ui_current_context = ctx;
  // Marks the end of the older events, so drag_continue can tell whether the field's callback
  // queued one in this update.
  const int32_t queued_before = ctx->event_queue.count;
  const KitVec2 p{input->x, input->y};
  // An up first, so that a new press counts as pressed this frame even while
  // the previous press is still reported.
  if (input->new_press) kit_set_pointer_state(p, false);
  // The context must be current by now, since the hover callbacks look it up while the kit handles
  // the pointer.
  kit_set_pointer_state(p, input->down != 0);

  // Letting go forgets the multi-click position, so the next drag in that field is not held back.
  // The drag is continued only after the callbacks, as it depends on what they queued.
  if (!input->down)
    ctx->word_anchor_field = 0;
  else
    drag_continue(ctx, input, queued_before);
  ui_current_context = nullptr;
}

// ---- The queue ------------------------------------------------------------------------

void ui_event_push(UiContext* ctx, const UiEvent* event) {
  gui_thread_check();
  // Goes straight to the queue: the rules for rows, attachments and scrims do not apply to pushed
  // events, but the size limit does.
  if (!ctx || !event) return;
  queue_append(ctx, *event);
}

int32_t ui_event_drain(UiContext* ctx, UiEvent* out, int32_t capacity) {
  gui_thread_check();
  if (!ctx) return 0;
  UiEventQueue& q = ctx->event_queue;
  int32_t copied = 0;
  if (out && capacity > 0) {
    copied = q.count < capacity ? q.count : capacity;
    for (int32_t i = 0; i < copied; i++) out[i] = q.events[i];
  }
  // Empties the queue whatever was copied. With 5 events and a capacity of 3 the call returns 3
  // and the last two are gone, so `out` should hold UI_EVENT_QUEUE_SIZE events. A null `out`
  // simply discards them all.
  q.count = 0;
  return copied;
}

// ---- Element boxes ----------------------------------------------------------------------

int32_t ui_element_rect(UiContext* ctx, const char* name, int32_t index, float* x, float* y, float* width,
                        float* height) {
  if (!ctx || !ctx->kit || !name) return 0;
  // Element lookups go to the kit's current instance, so it has to be selected first. It stays
  // selected after the call.
  kit_set_current(ctx->kit);
  // A negative index asks for an element named without a number; 0 and above ask for one of a
  // numbered series.
  const KitElementId id = index < 0 ? kit_id(name) : kit_idi(name, static_cast<uint32_t>(index));
  const KitElementData d = kit_get_element_data(id);
  // The outputs are left untouched when the element is not found, so the caller must check the
  // result first. Each output pointer may be null.
  if (!d.found) return 0;
  if (x) *x = d.box.x;
  if (y) *y = d.box.y;
  if (width) *width = d.box.width;
  if (height) *height = d.box.height;
  return 1;
}
