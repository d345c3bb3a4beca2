/*
 * Runs the message form: it turns UI events into edits of the form fields in AppState, checks the
 * form, and hands it over as a request to send it or save it as a draft. compose_event_handle
 * routes each event to a click handler; Send and Draft first have compose_build_and_validate copy
 * the fields into state->compose, then send_request_set raises the request flag and compose_busy.
 * That order matters, because building the record zeroes words that the request then sets. While
 * compose_busy is set, the form's edit handlers change nothing in the message. A message whose
 * send failed can be moved from the closed form into compose_aside and put back once the form is
 * free.
 */
#include "gui/compose.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bindings/gui_helpers.h"
#include "core/core_settings.h"
#include "gui/app_state.h"
#include "gui/bulk_actions.h"
#include "gui/job_result.h"
#include "gui/job_runners.h"
#include "gui/job_system.h"
#include "gui/mailbox_address.h"
#include "gui/menu_actions.h"
#include "gui/send_tracking.h"
#include "gui/text_field.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"

namespace {

#define TEXT_ATTACHMENT_LIMIT "Attachment limit is %d files"
#define TEXT_ATTACHMENT_LIMIT_REMOVE "Attachment limit is %d files. Remove a file before adding another."
#define TEXT_SELECTION_TOO_MANY "Attachment limit is %d files. No files from this selection were added."
#define TEXT_SELECTION_PATH_LONG "An attachment path is too long. No files from this selection were added."
#define TEXT_SELECTION_PAST_LIMIT "%s. No files from this selection were added."
#define TEXT_SELECTION_OVER "%d new files selected; attachment limit is %d (%d already attached). No files added."
#define TEXT_PAYMENT_NOT_NUMBER "Payment amount must be a number in TK"
#define TEXT_PAYMENT_NEGATIVE "Payment amount cannot be negative"
// The amount is written out here while payment_read compares with COMPOSE_MIN_PAYMENT_TK, so
// changing that constant means changing this text too.
#define TEXT_PAYMENT_TOO_SMALL "Payment must be at least 500 TK"
#define TEXT_NO_RECIPIENT "Add at least one recipient"
#define TEXT_NO_SUCH_CONTACT "no saved contact has this name; enter a mailbox address such as 12@bit"
#define TEXT_TOO_MANY_RECIPIENTS "The recipients do not fit in one message; send to fewer at a time"
#define TEXT_NAME_AMBIGUOUS "more than one saved contact has this name; enter the mailbox address"
#define TEXT_NOTHING_TO_SEND "Write a subject or a message, or attach a payment"
#define TEXT_DOUBLE_SEND                                                                         \
  "This message may already have been sent - check Sent before sending again. Press Send again " \
  "only to send it a second time."
#define TEXT_STYLE_LIMIT "The document has reached its style limit"
// The word "four" must stay in step with kMaxImages.
#define TEXT_IMAGE_LIMIT "At most four embedded images per message"
#define TEXT_IMAGE_PATH_LONG "Image path is too long"
#define TEXT_FONT_PATH_LONG "Font path is too long"
#define TEXT_DRAFT_STILL_SAVING "Draft save is still finishing"

// FileDialogKind values this form asks for.
constexpr int32_t kDialogAttachments = 0;
constexpr int32_t kDialogImages = 6;
constexpr int32_t kDialogFont = 7;

constexpr int32_t kBodyFormatPlain = 1;
constexpr int32_t kMaxImages = 4;
constexpr size_t kStylePathMax = 511;  // bytes; the path buffers hold 512

// Toolbar commands (kind 29).
constexpr int32_t kToolbarStyleLast = 5;
// Lies inside the style range 0 to kToolbarStyleLast, so it is also a valid change for
// body_style_apply; font_set uses it that way.
constexpr int32_t kToolbarFontStyle = 3;
constexpr int32_t kToolbarImages = 6;
constexpr int32_t kToolbarLayout = 7;
constexpr int32_t kToolbarMenu = 8;
constexpr int32_t kToolbarListItem = 9;
constexpr int32_t kToolbarLink = 10;
constexpr int32_t kToolbarDropImage = 11;
constexpr int32_t kToolbarLeft = 12;
constexpr int32_t kToolbarRight = 13;

constexpr int32_t kToastDraftBusyMs = 2500;
constexpr int32_t kToastAsideMs = 8000;

// Gives out the notice buffer itself so that attachments_merge can write into it, which needs room
// for 256 bytes. Writing this way leaves compose_to_error as it was, unlike status_set.
char* status_text(AppState* state) { return state->pane_notices[NOTICE_COMPOSE]; }

void status_set(AppState* state, const char* text) { compose_status_set(state, text); }


void focus_set(AppState* state, int32_t code) { ui_dest_switch(state, code); }

bool field_empty(const char* text) { return text[0] == '\0'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The payment field: 1 with *amount set, or 0 with the status set.
int32_t payment_read(AppState* state, double* amount) {
  const char* text = state->compose_payment;
  while (is_blank(*text)) text++;
  *amount = 0;
  // A blank field means no payment: it succeeds with an amount of 0.
  if (*text == '\0') return 1;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // refuse a good number.
  errno = 0;
  double value = std::strtod(text, &end);
  // strtod also accepts "inf" and "nan", which isfinite turns away; "1e999" is caught by ERANGE,
  // and text without a number leaves end at text.
  bool number = end != text && errno != ERANGE && std::isfinite(value);
  if (number)
    while (is_blank(*end)) end++;
  const char* refusal = nullptr;
  // Only blanks may follow the number: " 750 " passes, while "750x" stops at the x and is refused.
  // The negative test comes before the minimum so that -5 gets its own message, and a plain 0
  // passes as no payment.
  if (!number || *end != '\0') refusal = TEXT_PAYMENT_NOT_NUMBER;
  else if (value < 0) refusal = TEXT_PAYMENT_NEGATIVE;
  else if (value > 0 && value < static_cast<double>(COMPOSE_MIN_PAYMENT_TK)) refusal = TEXT_PAYMENT_TOO_SMALL;
  if (refusal != nullptr) {
    status_set(state, refusal);
    focus_set(state, FOCUS_COMPOSE_PAYMENT);
    return 0;
  }
  *amount = value;
  return 1;
}

bool form_idle_open(const AppState* state) { return state->compose_open && !state->compose_busy; }

// Payment, purpose and retention are not looked at, so a form with only an amount counts as empty
// here and compose_close does not save it as a draft.
bool form_has_content(const AppState* state) {
  return state->compose_to[0] != '\0' || state->compose_subject[0] != '\0' || state->compose_body[0] != '\0' ||
         state->compose_attachment_count > 0 || state->compose_styles.image_count > 0;
}

// A draft opened and closed as it was: it is stored already.
bool draft_unchanged(const AppState* state) {
  // compose_form_sum does not return 0, so a compose_loaded_sum of 0 can stand for "no loaded
  // draft to compare with".
  return state->compose_draft_id != 0 && state->compose_loaded_sum != 0 &&
         state->compose_loaded_sum == compose_form_sum(state);
}

// Only records the wish for a dialog. The choice comes in later as UI_EVENT_FILE_DIALOG_DONE, when
// the form may have closed or become busy, so dialog_done checks that again.
void request_dialog(AppState* state, int32_t kind) {
  state->file_dialog_kind = kind;
  state->open_files_request = 1;
}

void send_click(AppState* state) {
  if (!form_idle_open(state)) return;
  // A guard of 1 stops the first press with a warning and becomes 2, which lets the next press
  // through. If that press then fails validation the guard stays 2, so the warning is not
  // repeated; send_request_set puts it back to 0.
  if (state->double_send_guard == 1) {
    state->double_send_guard = 2;
    status_set(state, TEXT_DOUBLE_SEND);
    return;
  }
  if (!compose_build_and_validate(state, 0)) return;
  std::memset(&state->send_progress, 0, sizeof state->send_progress);
  send_request_set(state, 0);
  focus_set(state, FOCUS_NONE);
  // Counted only once the request is raised, so a refused click leaves the count alone.
  // sent_count_pending_drop takes one off again; draft saves are not counted.
  state->sends_in_progress++;
}

// With the draft flag set, recipients and empty content are not checked, but a bad payment or too
// many attachments still refuse the save.
void draft_click(AppState* state) {
  if (!form_idle_open(state) || !compose_build_and_validate(state, 1)) return;
  send_request_set(state, 1);
  focus_set(state, FOCUS_NONE);
}

// 2 -> 1 -> 5 -> 3 -> 0 -> 4 -> 255 -> 2.
int32_t purpose_next(int32_t purpose) {
  static const int32_t order[] = {2, 1, 5, 3, 0, 4, 255};
  constexpr int n = sizeof order / sizeof order[0];
  for (int i = 0; i < n; i++)
    if (order[i] == purpose) return order[(i + 1) % n];
  // A value outside the cycle has no successor, so it restarts from the default.
  return COMPOSE_DEFAULT_PURPOSE;
}

// Steps to the next choice and wraps: 30 gives 90, and 1825 gives 1. A number of days not in the
// list, such as 7, gives the default.
int32_t retention_next(int32_t days) {
  static const int32_t order[] = {1, 5, 30, 90, 365, 1825};
  constexpr int n = sizeof order / sizeof order[0];
  for (int i = 0; i < n; i++)
    if (order[i] == days) return order[(i + 1) % n];
  return COMPOSE_DEFAULT_RETENTION_DAYS;
}

// Index 0 is the button that opens or closes the menu, and 1 to 3 pick a format and close it;
// other values do nothing. body_format_menu is 0 when closed and otherwise starts as the current
// format, or 1 if that is out of range.
void body_format_click(AppState* state, int32_t index) {
  if (state->compose_busy) return;
  if (index == 0) {
    if (state->body_format_menu != 0) {
      state->body_format_menu = 0;
    } else {
      int32_t format = state->compose_styles.body_format;
      state->body_format_menu = format >= 1 && format <= 3 ? format : 1;
    }
    focus_set(state, FOCUS_NONE);
    state->compose_part = COMPOSE_PART_BODY_FORMAT;
  } else if (index >= 1 && index <= 3) {
    state->compose_styles.body_format = static_cast<uint8_t>(index);
    state->body_format_menu = 0;
  }
}

void body_insert_at_caret(AppState* state, const char* text) {
  TextField* body = &state->compose_body_field;
  // Collapses any selection, so the text goes in at the caret with no selected range for the
  // insert to act on.
  body->anchor = body->caret;
  text_field_insert(body, text, static_cast<int32_t>(std::strlen(text)));
}

void body_style_apply(AppState* state, int32_t change) {
  const TextField* body = &state->compose_body_field;
  // The caret may stand on either side of the anchor, so the ends are put in order: caret 9 with
  // anchor 3 gives the range 3 to 9.
  int32_t from = body->caret < body->anchor ? body->caret : body->anchor;
  int32_t to = body->caret < body->anchor ? body->anchor : body->caret;
  if (!compose_styles_apply(&state->compose_styles, from, to, change)) status_set(state, TEXT_STYLE_LIMIT);
}

void toolbar_click(AppState* state, int32_t command) {
  if (!form_idle_open(state)) return;
  status_set(state, "");
  ComposeStyles* styles = &state->compose_styles;
  if (command >= 0 && command <= kToolbarStyleLast) {
    state->toolbar_menu = 0;
    // The font style needs a font file. With none chosen yet, the dialog is opened and nothing is
    // styled now; font_set applies the style once the file is picked.
    if (command == kToolbarFontStyle && styles->font_path[0] == '\0') {
      request_dialog(state, kDialogFont);
      return;
    }
    body_style_apply(state, command);
    focus_set(state, FOCUS_COMPOSE_BODY);
    return;
  }
  switch (command) {
    case kToolbarImages:
      state->toolbar_menu = 0;
      request_dialog(state, kDialogImages);
      break;
    case kToolbarLayout:
      // Cycles 0, 1, 16 and back to 0; any other stored value also goes to 0.
      styles->layout_id = styles->layout_id == 0 ? 1 : styles->layout_id == 1 ? 16 : 0;
      state->toolbar_menu = 0;
      break;
    case kToolbarMenu:
      state->toolbar_menu = !state->toolbar_menu;
      state->toolbar_offset = 0;
      focus_set(state, FOCUS_NONE);
      break;
    case kToolbarListItem:
    case kToolbarLink:
      state->toolbar_menu = 0;
      body_insert_at_caret(state, command == kToolbarListItem ? "\n- " : "https://");
      focus_set(state, FOCUS_COMPOSE_BODY);
      break;
    case kToolbarDropImage:
      state->toolbar_menu = 0;
      // Only the count drops, so it is the image added last that goes, and the next images_add
      // reuses its slot.
      if (styles->image_count > 0) styles->image_count--;
      break;
    case kToolbarLeft:
    case kToolbarRight:
      state->toolbar_offset += command == kToolbarLeft ? -COMPOSE_TOOLBAR_STEP_PX : COMPOSE_TOOLBAR_STEP_PX;
      // Only the left end is bounded here; steps to the right are not limited by this handler.
      if (state->toolbar_offset < 0) state->toolbar_offset = 0;
      break;
    default: break;
  }
}

// Focus and the active part change even when the form is busy, since they are set before the
// check. A full list is refused here to spare the user a useless dialog; attachments_merge still
// checks how many new files fit.
void attach_click(AppState* state) {
  focus_set(state, FOCUS_NONE);
  state->compose_part = COMPOSE_PART_ATTACHMENTS;
  if (!form_idle_open(state)) return;
  if (state->compose_attachment_count >= COMPOSE_ATTACHMENT_LIMIT) {
    char text[256];
    std::snprintf(text, sizeof text, TEXT_ATTACHMENT_LIMIT_REMOVE, COMPOSE_ATTACHMENT_LIMIT);
    status_set(state, text);
    return;
  }
  request_dialog(state, kDialogAttachments);
}

// The bounded strnlen keeps an unterminated path from being read beyond UI_PATH_SIZE. A path of
// 511 bytes fits, one of 512 does not, as the terminator needs the last byte.
bool path_fits(const char* path) { return strnlen(path, UI_PATH_SIZE) <= kStylePathMax; }

// Adds images one at a time and stops at the first that is refused, keeping those before it,
// unlike attachments_merge, which takes all or none. With three images held and two chosen, the
// first becomes the fourth image and the second brings the limit notice.
void images_add(AppState* state, const UiEventFileDialog* dialog) {
  ComposeStyles* styles = &state->compose_styles;
  int32_t count = dialog->count < 0 ? 0 : dialog->count > UI_DIALOG_PATHS_MAX ? UI_DIALOG_PATHS_MAX : dialog->count;
  for (int32_t i = 0; i < count; i++) {
    if (styles->image_count >= kMaxImages) {
      status_set(state, TEXT_IMAGE_LIMIT);
      return;
    }
    if (!path_fits(dialog->paths[i])) {
      status_set(state, TEXT_IMAGE_PATH_LONG);
      return;
    }
    ComposeImage* image = &styles->images[styles->image_count];
    str_copy_bounded(image->path, sizeof image->path, dialog->paths[i]);
    // Images from one selection all get the same position, because the caret does not move between
    // them.
    image->position = state->compose_body_field.caret;
    styles->image_count++;
  }
}

// Takes the first path only, then finishes what toolbar_click put off: the font style is applied
// to the range selected now, not the one selected when the dialog was asked for.
void font_set(AppState* state, const UiEventFileDialog* dialog) {
  if (dialog->count < 1) return;
  if (!path_fits(dialog->paths[0])) {
    status_set(state, TEXT_FONT_PATH_LONG);
    return;
  }
  str_copy_bounded(state->compose_styles.font_path, sizeof state->compose_styles.font_path, dialog->paths[0]);
  body_style_apply(state, kToolbarFontStyle);
}

void dialog_done(AppState* state, const UiEventFileDialog* dialog) {
  if (!form_idle_open(state)) return;
  switch (dialog->dialog_kind) {
    case kDialogAttachments:
      attachments_merge(dialog, state->compose_attachments, &state->compose_attachment_count, status_text(state),
                        state->status.max_attachment_bytes);
      break;
    case kDialogImages: images_add(state, dialog); break;
    case kDialogFont: font_set(state, dialog); break;
    default: break;
  }
}

void attachment_remove(AppState* state, int32_t index) {
  if (state->compose_busy || index < 0 || index >= state->compose_attachment_count) return;
  // Moves later paths down one slot to keep the list dense and in order. Removing index 0 of three
  // copies 1 to 0 and 2 to 1, and slot 2 is then zeroed.
  for (int32_t i = index; i + 1 < state->compose_attachment_count; i++)
    std::memcpy(state->compose_attachments[i], state->compose_attachments[i + 1], sizeof state->compose_attachments[i]);
  state->compose_attachment_count--;
  std::memset(state->compose_attachments[state->compose_attachment_count], 0, sizeof state->compose_attachments[0]);
}

// Replaces whatever follows the last comma, taken as a half-typed name, with the contact's
// address. "12@bit, an" with the contact 7@bit picked becomes "12@bit, 7@bit, ", ready for the
// next name; without a comma the whole text is replaced.
void recipient_pick(AppState* state, int32_t index) {
  if (!form_idle_open(state) || index < 0 || index >= state->contact_count) return;
  char to[512] = "";
  const char* comma = std::strrchr(state->compose_to, ',');
  if (comma != nullptr) {
    size_t keep = static_cast<size_t>(comma - state->compose_to) + 1;
    // Bounds the kept part, comma included, so that it, the space and the terminator fit in the
    // local buffer.
    if (keep > 255) keep = 255;
    std::memcpy(to, state->compose_to, keep);
    to[keep] = ' ';
    to[keep + 1] = '\0';
  }
  // The 3 bytes held back are for the ", " appended next and the terminator, so the strcat cannot
  // overflow.
  std::strncat(to, state->contacts[index].address, sizeof to - std::strlen(to) - 3);
  std::strcat(to, ", ");
  text_field_set_text(&state->compose_to_field, to);
  focus_set(state, FOCUS_COMPOSE_TO);
  text_field_end(&state->compose_to_field, 0);
}

void contacts_ask(AppState* state) {
  // One load is enough while contacts_loaded stays set. Until it is set, contact_address_named
  // finds nothing and only mailbox addresses get through a send.
  if (state->contacts_loaded) return;
  state->contacts_choice = 0;
  contacts_reload_request(state);
}

}  // namespace

void compose_status_set(AppState* state, const char* text) {
  // Each new status drops the To field's error mark, so a caller that wants the mark must set it
  // after the status.
  state->compose_to_error = 0;
  str_copy_bounded(state->pane_notices[NOTICE_COMPOSE], sizeof state->pane_notices[NOTICE_COMPOSE], text);
}

namespace {

// The address of the one saved contact whose name (or serial number, for a
// text of digits) is `entry`, letter case aside. Null when none is; `many`
// is set when more than one is.
const char* contact_address_named(const AppState* state, const char* entry, bool* many) {
  *many = false;
  // Starts false for an empty entry, which would otherwise count as all digits and be read as
  // serial number 0.
  bool digits = entry[0] != '\0';
  for (const char* c = entry; *c; c++) digits = digits && *c >= '0' && *c <= '9';
  const char* found = nullptr;
  // Rows are not read before they are loaded, and the count is held to the size of the contact
  // table.
  const int32_t count = state->contacts_loaded ? std::min(state->contact_count, static_cast<int32_t>(APP_CONTACT_ROWS)) : 0;
  for (int32_t i = 0; i < count; i++) {
    const ContactRow& c = state->contacts[i];
    char full[160];
    // The space is added only when both parts exist, so a contact with just a first name matches
    // that name without a trailing blank.
    std::snprintf(full, sizeof full, "%s%s%s", c.first_name, c.first_name[0] && c.last_name[0] ? " " : "", c.last_name);
    const bool named = (c.display_name[0] != '\0' && strcasecmp(c.display_name, entry) == 0) ||
                       (full[0] != '\0' && strcasecmp(full, entry) == 0) ||
                       (digits && std::strtoll(entry, nullptr, 10) == c.serial_number);
    // A contact without an address cannot be sent to, so it neither matches nor makes a name
    // ambiguous.
    if (!named || c.address[0] == '\0') continue;
    // Two contacts that share one address are no conflict: either of them leads to the same
    // mailbox.
    if (found != nullptr && std::strcmp(found, c.address) != 0) {
      *many = true;
      return nullptr;
    }
    found = c.address;
  }
  return found;
}

// The next entry of a recipients text at *p (split at ',' and ';', blanks
// around it dropped) into `entry`, *p moved past it; false at the end.
bool next_entry(const char** p, char (&entry)[256]) {
  // Each round skips separators, takes the text up to the next one and trims its end. "12@bit ;;
  // Ann Lee ," gives "12@bit", then "Ann Lee", then false.
  while (**p) {
    while (**p == ' ' || **p == '\t' || **p == ',' || **p == ';') (*p)++;
    const char* start = *p;
    while (**p && **p != ',' && **p != ';') (*p)++;
    const char* end = *p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) end--;
    if (end == start) continue;
    // The entry is not terminated inside the source text, so its length is given as the precision.
    // An entry over 255 bytes is cut to fit, while *p still moves past all of it.
    std::snprintf(entry, sizeof entry, "%.*s", static_cast<int>(end - start), start);
    return true;
  }
  return false;
}

// Every entry of a recipients text (split at ',' and ';', blanks around an
// entry ignored) must be a mailbox address or the exact name of one saved
// contact, which is replaced by that contact's address in `to` (`size`
// bytes). The first entry that is neither refuses the send with the reason
// beside the To field.
bool recipients_resolve(AppState* state, char* to, size_t size) {
  // Built apart from `to`, which is still being read and whose names may be shorter than the
  // addresses replacing them. `to` is overwritten only after every entry resolved, so a refusal
  // leaves it as typed.
  char resolved[sizeof state->compose.to] = "";
  const char* p = to;
  char entry[256];
  while (next_entry(&p, entry)) {
    char reason[192];
    const char* address = entry;
    // The address form is tried first, so an entry that parses as a mailbox address is not looked
    // up among the contacts.
    if (mailbox_address_parse(entry, nullptr, nullptr, nullptr, 0, reason, sizeof reason) != 1) {
      bool many = false;
      address = contact_address_named(state, entry, &many);
      if (address == nullptr) {
        // A text with no '@' and no '.' was meant as a contact's name.
        const bool name = std::strpbrk(entry, "@.") == nullptr;
        char text[256];
        if (many)
          std::snprintf(text, sizeof text, "%.60s: %s", entry, TEXT_NAME_AMBIGUOUS);
        else
          std::snprintf(text, sizeof text, "%.60s: %s", entry, name ? TEXT_NO_SUCH_CONTACT : reason);
        status_set(state, text);
        // Must follow status_set, which clears this flag.
        state->compose_to_error = 1;
        // Keeps the recipients text that was refused, next to the flag that marks it.
        str_copy_bounded(state->compose_to_checked, sizeof state->compose_to_checked, to);
        focus_set(state, FOCUS_COMPOSE_TO);
        return false;
      }
    }
    const size_t used = std::strlen(resolved);
    const int added = std::snprintf(resolved + used, sizeof resolved - used, "%s%s", used > 0 ? ", " : "", address);
    // snprintf returns the length it wanted to write, so a value that reaches the remaining space
    // means the list was cut. Sending the cut list would drop or damage a recipient, so the send
    // is refused.
    if (added < 0 || static_cast<size_t>(added) >= sizeof resolved - used) {
      status_set(state, TEXT_TOO_MANY_RECIPIENTS);
      focus_set(state, FOCUS_COMPOSE_TO);
      return false;
    }
  }
  str_copy_bounded(to, size, resolved);
  return true;
}

}  // namespace

// Returns 1 with state->compose filled, or 0 with the reason in the status. After a 0 the record
// may be partly filled, so no request may be raised on it. The form fields themselves are only
// read.
int32_t compose_build_and_validate(AppState* state, int32_t draft) {
  if (state->compose_attachment_count > COMPOSE_ATTACHMENT_LIMIT) {
    char text[256];
    std::snprintf(text, sizeof text, TEXT_ATTACHMENT_LIMIT, COMPOSE_ATTACHMENT_LIMIT);
    status_set(state, text);
    return 0;
  }
  ComposeRecord* record = &state->compose;
  // Starts from zero so that nothing of an earlier message remains. This also clears gui_words,
  // which is why send_request_set has to run after this method.
  std::memset(record, 0, sizeof *record);
  // A send carries the draft it was written in, which leaves Drafts once
  // the message reached everyone.
  record->draft_id = static_cast<uint64_t>(state->compose_draft_id);
  record->styles = state->compose_styles;
  str_copy_bounded(record->to, sizeof record->to, state->compose_to);
  str_copy_bounded(record->subject, sizeof record->subject, state->compose_subject);
  str_copy_bounded(record->body, sizeof record->body, state->compose_body);
  double payment = 0;
  // Read for drafts as well, and before the recipients, so a bad amount is the first of the two to
  // be reported.
  if (!payment_read(state, &payment)) return 0;
  record->payment_purpose = static_cast<uint8_t>(state->compose_purpose);
  record->payment_amount = payment;
  record->retention_days = state->compose_retention_days < 1 ? COMPOSE_DEFAULT_RETENTION_DAYS
                                                             : state->compose_retention_days;
  if (!draft) {
    if (field_empty(record->to)) {
      status_set(state, TEXT_NO_RECIPIENT);
      focus_set(state, FOCUS_COMPOSE_TO);
      return 0;
    }
    // Names become addresses only in the record; the To field keeps what the user typed.
    if (!recipients_resolve(state, record->to, sizeof record->to)) return 0;
    // Any one of subject, body, payment above zero, attachment or embedded image is enough for a
    // send.
    if (field_empty(record->body) && field_empty(record->subject) && !(payment > 0) &&
        state->compose_attachment_count == 0 && state->compose_styles.image_count == 0) {
      status_set(state, TEXT_NOTHING_TO_SEND);
      focus_set(state, FOCUS_COMPOSE_BODY);
      return 0;
    }
  }
  // The old notice is cleared only after the last check has passed, since the checks above leave
  // their reason in it.
  status_set(state, "");
  int32_t count = state->compose_attachment_count < 0 ? 0 : state->compose_attachment_count;
  record->attachment_count = count;
  for (int32_t i = 0; i < count; i++)
    std::memcpy(record->attachment_paths[i], state->compose_attachments[i], sizeof record->attachment_paths[i]);
  return 1;
}

// Raises one of the two requests for the record already in state->compose and marks the form busy.
// compose_draft_saving tells the two apart afterwards. The draft branch leaves double_send_guard
// alone, so saving a draft does not use up the warning about a second send.
void send_request_set(AppState* state, int32_t draft) {
  if (draft) {
    state->send_cancel_text[0] = '\0';
    state->compose_status_kept = 0;
    state->draft_request = 1;
    state->compose_busy = 1;
    state->compose_draft_saving = 1;
    state->draft_save_percent = 0;
  } else {
    state->send_request = 1;
    state->compose_busy = 1;
    state->compose_draft_saving = 0;
    state->send_cancel_state = 0;
    state->send_cancel_text[0] = '\0';
    state->compose_status_kept = 0;
    state->double_send_guard = 0;
  }
  state->send_continues_in_background = 0;
  // Clears just the cancel bit and leaves the other control bits as they are.
  state->compose.gui_words[SEND_WORD_CONTROL] &= ~SEND_CONTROL_CANCEL;
  state->compose.gui_words[SEND_WORD_POLLS] = 0;
}

int32_t compose_is_sending(const AppState* state) {
  // compose_busy is shared by sends, draft saves and a pending support message, so the other two
  // have to be ruled out.
  return state->compose_busy && !state->compose_draft_saving && !state->support_message_pending;
}

void sent_count_pending_drop(AppState* state) {
  // Stops at zero, so a drop without a matching send does not make the count negative.
  if (state->sends_in_progress > 0) state->sends_in_progress--;
}

// Adds a selection as a whole or not at all: every check runs before the first path is copied, so
// a refusal leaves paths and *count untouched. `text` must hold 256 bytes; it gets the reason, or
// becomes empty on success.
void attachments_merge(const UiEventFileDialog* dialog, char (*paths)[256], int32_t* count, char* text,
                       uint64_t limit) {
  constexpr size_t kTextSize = 256;
  int32_t current = *count;
  if (current > COMPOSE_ATTACHMENT_LIMIT || dialog->count > UI_DIALOG_PATHS_MAX || dialog->too_many) {
    std::snprintf(text, kTextSize, TEXT_SELECTION_TOO_MANY, COMPOSE_ATTACHMENT_LIMIT);
    return;
  }
  int32_t selected = dialog->count < 0 ? 0 : dialog->count;
  bool too_long = dialog->path_too_long != 0;
  // Each path needs a terminator within its array, because the strcmp calls below would otherwise
  // read past it.
  for (int32_t i = 0; i < selected && !too_long; i++)
    if (std::memchr(dialog->paths[i], '\0', UI_PATH_SIZE) == nullptr) too_long = true;
  if (too_long) {
    str_copy_bounded(text, kTextSize, TEXT_SELECTION_PATH_LONG);
    return;
  }
  // Holds pointers into the dialog's own paths, not copies, until the selection is accepted.
  const char* collected[UI_DIALOG_PATHS_MAX];
  int32_t n = 0;
  for (int32_t i = 0; i < selected; i++) {
    const char* path = dialog->paths[i];
    if (path[0] == '\0') continue;
    bool known = false;
    // Files already attached and repeats within the selection are dropped without a notice and do
    // not count towards the limit. With 3 attached, choosing one of those and two new files gives
    // n = 2.
    for (int32_t j = 0; j < current && !known; j++) known = std::strcmp(paths[j], path) == 0;
    for (int32_t j = 0; j < n && !known; j++) known = std::strcmp(collected[j], path) == 0;
    if (!known) collected[n++] = path;
  }
  if (n > COMPOSE_ATTACHMENT_LIMIT - current) {
    std::snprintf(text, kTextSize, TEXT_SELECTION_OVER, n, COMPOSE_ATTACHMENT_LIMIT, current);
    return;
  }
  // A limit of 0 turns the size check off. A file that stat cannot read, or one of size 0, is not
  // refused at this point.
  for (int32_t i = 0; i < n && limit > 0; i++) {
    struct stat st;
    if (stat(collected[i], &st) != 0 || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) <= limit) continue;
    const char* slash = std::strrchr(collected[i], '/');
    // That makes 200 bytes: up to 199 characters of reason plus the 42 characters that
    // TEXT_SELECTION_PAST_LIMIT adds stay within 256.
    char reason[kTextSize - 56];  // room for the sentence after it
    core_attachment_limit_text(slash != nullptr ? slash + 1 : collected[i], limit, reason, sizeof reason);
    std::snprintf(text, kTextSize, TEXT_SELECTION_PAST_LIMIT, reason);
    return;
  }
  for (int32_t i = 0; i < n; i++) str_copy_bounded(paths[current + i], 256, collected[i]);
  *count = current + n;
  text[0] = '\0';
}

// Copies the first entry that does not parse as a mailbox address into `out` and returns 1.
// Returns 0 when there is none, also for null or empty text, and then `out` is not written.
// Contacts are not consulted, so a saved contact's name counts as a non-address.
int32_t compose_first_non_address(const char* recipients, char* out, size_t size) {
  const char* p = recipients != nullptr ? recipients : "";
  char entry[256];
  while (next_entry(&p, entry)) {
    char reason[192];
    if (mailbox_address_parse(entry, nullptr, nullptr, nullptr, 0, reason, sizeof reason) == 1) continue;
    str_copy_bounded(out, size, entry);
    return 1;
  }
  return 0;
}

void compose_open(AppState* state) {
  state->dest_pane = 0;
  state->sending_pane_shown = 0;
  // The form being saved is only shown again, without touching its fields or focus.
  if (state->compose_busy && state->compose_draft_saving) {
    state->compose_open = 1;
    return;
  }
  // A newly opened form must not overwrite the draft written before it. A form that is already
  // open, or that holds a failed message, keeps its draft.
  if (!state->compose_open && !state->compose_busy && !state->compose_status_kept) state->compose_draft_id = 0;
  // The order of the tests matters: compose_send_to_background is called only when a send is
  // running and the form is closed. If it returns nonzero the form can be used for a new message;
  // otherwise the form is shown with its send and without focus.
  if (!compose_is_sending(state) || (!state->compose_open && compose_send_to_background(state))) {
    state->compose_part = COMPOSE_PART_TO;
    state->compose_open = 1;
    // After a failed send the reason and the payment are kept, so the message can be sent again as
    // it was.
    if (!state->compose_status_kept) {
      status_set(state, "");
      text_field_clear(&state->compose_payment_field);
    }
    focus_set(state, FOCUS_COMPOSE_TO);
    contacts_ask(state);
    return;
  }
  state->compose_open = 1;
  focus_set(state, FOCUS_NONE);
}

void compose_close(AppState* state) {
  if (compose_is_sending(state)) {
    // As the window says, the send goes on in the background: a tracker in
    // the sending pane follows it and the form is free again. Before the
    // core has named the send (or while a cancel is under way) the closed
    // form follows it itself.
    state->compose_open = 0;
    compose_send_to_background(state);
  } else if (state->compose_open && !state->compose_busy && form_has_content(state) && !draft_unchanged(state)) {
    // If the form cannot be saved, for example because of a bad payment, it stays open with the
    // reason showing. An empty form or an unchanged draft does not get here and closes without a
    // save.
    if (!compose_build_and_validate(state, 1)) return;
    send_request_set(state, 1);
  }
  state->compose_open = 0;
  state->body_format_menu = 0;
  focus_set(state, FOCUS_NONE);
}

void compose_refused_apply(AppState* state, const JobResult* result) {
  if (!state || !result || result->kind != JOB_KIND_SEND) return;
  // Needs a send that ended neither done nor busy and that lists refused recipients; otherwise the
  // To field stays as it is.
  if (result->status == CORE_CODE_DONE || result->status == CORE_CODE_BUSY || result->send.refused_to[0] == '\0') return;
  // The form holds the failed message only while no other send took it.
  if (state->compose_busy || !state->compose_status_kept) return;
  // With only the refused recipients left in the field, the next Send does not go again to the
  // others.
  text_field_set_text(&state->compose_to_field, result->send.refused_to);
}

// Starts a message to one address: To is replaced and the payment cleared, while subject, body and
// attachments stay. While a draft save is running it only shows a toast, as the form still belongs
// to that save.
void compose_write_to(AppState* state, const char* address) {
  if (state->compose_busy && state->compose_draft_saving) {
    toast_show(state, TEXT_DRAFT_STILL_SAVING, kToastDraftBusyMs);
    return;
  }
  state->dest_pane = 0;
  state->compose_open = 1;
  status_set(state, "");
  text_field_clear(&state->compose_to_field);
  text_field_clear(&state->compose_payment_field);
  text_field_insert(&state->compose_to_field, address, static_cast<int32_t>(std::strlen(address)));
  focus_set(state, FOCUS_COMPOSE_SUBJECT);
}

void compose_form_clear(AppState* state) {
  // Without this the form would still be compared with the draft that was loaded into it.
  state->compose_loaded_sum = 0;
  text_field_clear(&state->compose_to_field);
  text_field_clear(&state->compose_subject_field);
  text_field_clear(&state->compose_body_field);
  text_field_clear(&state->compose_payment_field);
  state->compose_attachment_count = 0;
  std::memset(state->compose_attachments, 0, sizeof state->compose_attachments);
  compose_styles_init(&state->compose_styles);
  state->compose_styles.body_format = kBodyFormatPlain;
  state->body_format_menu = 0;
  state->toolbar_menu = 0;
  // Focus is dropped only when it is in one of the four fields just cleared, so clearing the form
  // does not take it from another part of the window.
  int32_t focus = state->focus;
  if (focus == FOCUS_COMPOSE_TO || focus == FOCUS_COMPOSE_SUBJECT || focus == FOCUS_COMPOSE_BODY ||
      focus == FOCUS_COMPOSE_PAYMENT)
    focus_set(state, FOCUS_NONE);
}

namespace {

constexpr uint64_t kSumStart = 14695981039346656037ull;  // FNV-1a
constexpr uint64_t kSumPrime = 1099511628211ull;

// Carries on from the current *sum, so one sum can run over many fields, and the order of the
// calls is part of the result.
void sum_add(uint64_t* sum, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; i++) *sum = (*sum ^ bytes[i]) * kSumPrime;
}

void sum_text(uint64_t* sum, const char* text, size_t capacity) {
  sum_add(sum, text, strnlen(text, capacity));
  sum_add(sum, "", 1);  // "ab" + "c" differs from "a" + "bc"
}

// True only when nothing would be lost by filling the form: it is closed, empty, without a request
// and not holding a failed message.
bool form_free(const AppState* state) {
  return !state->compose_open && !state->compose_busy && !state->send_request && !state->draft_request &&
         !state->compose_status_kept && !form_has_content(state);
}

#define TEXT_ASIDE_BACK "Your unsent message is back in Compose. %s"

}  // namespace

// Covers more than form_has_content: a change to the payment text, purpose or retention alone also
// makes a loaded draft count as changed.
uint64_t compose_form_sum(const AppState* state) {
  uint64_t sum = kSumStart;
  sum_text(&sum, state->compose_to, sizeof state->compose_to);
  sum_text(&sum, state->compose_subject, sizeof state->compose_subject);
  sum_text(&sum, state->compose_body, sizeof state->compose_body);
  sum_text(&sum, state->compose_payment, sizeof state->compose_payment);
  sum_add(&sum, &state->compose_purpose, sizeof state->compose_purpose);
  sum_add(&sum, &state->compose_retention_days, sizeof state->compose_retention_days);
  sum_add(&sum, &state->compose_styles, sizeof state->compose_styles);
  const int32_t count = std::clamp(state->compose_attachment_count, 0, int32_t{COMPOSE_ATTACHMENT_LIMIT});
  // The number of attachments goes in ahead of their paths, so lists of different length differ
  // from the start.
  sum_add(&sum, &count, sizeof count);
  for (int32_t i = 0; i < count; i++)
    sum_text(&sum, state->compose_attachments[i], sizeof state->compose_attachments[i]);
  // 0 is reserved for "no draft loaded", so a sum that happens to be 0 becomes 1.
  return sum != 0 ? sum : 1;
}

int32_t compose_set_aside(AppState* state) {
  ComposeAside* aside = &state->compose_aside;
  // There is one slot, so a message already held is not replaced. Only a failed message in a
  // closed, idle form is moved; in any other case 0 is returned and nothing changes.
  if (aside->held || !state->compose_status_kept || state->compose_busy || state->compose_open) return 0;
  std::memset(aside, 0, sizeof *aside);
  ComposeRecord* m = &aside->message;
  str_copy_bounded(m->to, sizeof m->to, state->compose_to);
  str_copy_bounded(m->subject, sizeof m->subject, state->compose_subject);
  str_copy_bounded(m->body, sizeof m->body, state->compose_body);
  m->styles = state->compose_styles;
  m->payment_purpose = static_cast<uint8_t>(state->compose_purpose);
  m->retention_days = state->compose_retention_days;
  const int32_t count = std::clamp(state->compose_attachment_count, 0, int32_t{COMPOSE_ATTACHMENT_LIMIT});
  for (int32_t i = 0; i < count; i++)
    std::memcpy(m->attachment_paths[i], state->compose_attachments[i], sizeof m->attachment_paths[i]);
  m->attachment_count = count;
  // The payment is kept as typed text, not as a number, so even an amount that payment_read would
  // refuse comes back unchanged.
  str_copy_bounded(aside->payment, sizeof aside->payment, state->compose_payment);
  str_copy_bounded(aside->status_text, sizeof aside->status_text, status_text(state));
  aside->draft_id = state->compose_draft_id;
  aside->double_send_guard = state->double_send_guard;
  aside->mode = state->compose_mode;
  aside->held = 1;
  // Clearing starts only after everything has been copied. The status, guard and draft number are
  // reset separately below because compose_form_clear does not touch them.
  compose_form_clear(state);
  status_set(state, "");
  state->compose_status_kept = 0;
  state->double_send_guard = 0;
  state->compose_draft_id = 0;
  return 1;
}

void compose_aside_return(AppState* state) {
  ComposeAside* aside = &state->compose_aside;
  // Can be called repeatedly: it does nothing until a message is held and the form is free.
  if (!aside->held || !form_free(state)) return;
  const ComposeRecord* m = &aside->message;
  text_field_set_text(&state->compose_to_field, m->to);
  text_field_set_text(&state->compose_subject_field, m->subject);
  text_field_set_text(&state->compose_body_field, m->body);
  state->compose_styles = m->styles;
  state->compose_purpose = m->payment_purpose;
  state->compose_retention_days = m->retention_days;
  const int32_t count = std::clamp(m->attachment_count, 0, int32_t{COMPOSE_ATTACHMENT_LIMIT});
  for (int32_t i = 0; i < count; i++)
    std::memcpy(state->compose_attachments[i], m->attachment_paths[i], sizeof state->compose_attachments[i]);
  state->compose_attachment_count = count;
  text_field_set_text(&state->compose_payment_field, aside->payment);
  status_set(state, aside->status_text);
  // Marks the form as holding a failed message again, so compose_open keeps its status, payment
  // and draft.
  state->compose_status_kept = 1;
  state->compose_draft_id = aside->draft_id;
  state->double_send_guard = aside->double_send_guard;
  state->compose_mode = aside->mode;
  char message[512];
  std::snprintf(message, sizeof message, TEXT_ASIDE_BACK, aside->status_text);
  toast_show(state, message, kToastAsideMs);
  // Has to come last, because m and the toast text above read from this slot.
  std::memset(aside, 0, sizeof *aside);
}

// Returns 1 for events that belong to the form, even when the form is busy and ignores them, and 0
// for the rest. `first` has meaning only in the cases that pass it on.
int32_t compose_event_handle(AppState* state, const UiEvent* event) {
  int32_t first = event->args.click.first;
  switch (event->kind) {
    case UI_EVENT_COMPOSE: compose_open(state); return 1;
    case UI_EVENT_SEND: send_click(state); return 1;
    case UI_EVENT_DRAFT: draft_click(state); return 1;
    case UI_EVENT_COMPOSE_PURPOSE:
      if (!state->compose_busy) state->compose_purpose = purpose_next(state->compose_purpose);
      return 1;
    case UI_EVENT_COMPOSE_RETENTION:
      if (state->compose_busy) return 1;
      focus_set(state, FOCUS_NONE);
      state->compose_part = COMPOSE_PART_RETENTION;
      state->compose_retention_days = retention_next(state->compose_retention_days);
      return 1;
    case UI_EVENT_BODY_FORMAT: body_format_click(state, first); return 1;
    case UI_EVENT_COMPOSE_FORMAT: toolbar_click(state, first); return 1;
    case UI_EVENT_PICK_FILES: attach_click(state); return 1;
    case UI_EVENT_FILE_DIALOG_DONE: {
      int32_t kind = event->args.file_dialog.dialog_kind;
      // Dialogs are shared with other parts of the program, so a result of any other kind is left
      // unhandled.
      if (kind != kDialogAttachments && kind != kDialogImages && kind != kDialogFont) return 0;
      dialog_done(state, &event->args.file_dialog);
      return 1;
    }
    case UI_EVENT_REMOVE_FILE: attachment_remove(state, first); return 1;
    case UI_EVENT_TRANSFER_PROGRESS:
      // The draft save's copies; any other transfer is not the form's.
      if (!state->compose_draft_saving || state->send_job <= 0 ||
          event->args.transfer.sequence != state->send_job)
        return 0;
      // Held to 0 to 100, whatever the transfer reports.
      state->draft_save_percent = std::clamp(event->args.transfer.percent, 0, 100);
      return 1;
    case UI_EVENT_TO_PICK: recipient_pick(state, first); return 1;
    default: return 0;
  }
}
