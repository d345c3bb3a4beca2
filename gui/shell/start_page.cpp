/*
 * Turns a page value such as "wallet:auth" into UI events and direct writes to the application
 * state. app_start_page_apply tries the known names in order and runs the first branch that
 * matches, passing the longer set-ups to helpers. Where a helper both dispatches a navigation
 * event and fills in data, the navigation comes first and the data is written over the state it
 * leaves. Options follow the name, as a number after a colon or as a letter looked for in the
 * text.
 */
#include "gui/shell/start_page.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "gui/job_runners.h"
#include "gui/job_system.h"
#include "gui/setup_wizard.h"
#include "gui/shell/app.h"
#include "gui/ui_dispatch.h"

namespace {

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The event is zeroed first, so arguments that are not set here read as 0. The number travels in
// args.click for every kind sent this way, focus and destination events included.
void dispatch(App* app, int32_t kind, int32_t first = 0) {
  UiEvent event;
  std::memset(static_cast<void*>(&event), 0, sizeof event);
  event.kind = kind;
  event.args.click.first = first;
  ui_event_dispatch(&app->state, &event);
}

// The number after the first ':' of `page`, or `fallback` without one.
int32_t page_number(const char* page, int32_t fallback) {
  const char* colon = std::strchr(page, ':');
  // strtol stops at the first character that is no digit: "setup:3a" gives 3. A colon with nothing
  // behind it gives the fallback, one followed by a letter gives 0.
  return colon && colon[1] ? (int32_t)std::strtol(colon + 1, nullptr, 10) : fallback;
}

// The text after the page's name (`prefix`).
const char* page_rest(const char* page, const char* prefix) { return page + std::strlen(prefix); }

void recipient_page(App* app) {
  AppState* s = &app->state;
  dispatch(app, UI_EVENT_COMPOSE);
  // Two sample contacts are what the recipient suggestions list.
  const char* addresses[2] = {START_PAGE_SAMPLE_ADDRESS_1, START_PAGE_SAMPLE_ADDRESS_2};
  for (int i = 0; i < 2; i++) {
    ContactRow& row = s->contacts[i];
    std::memset(&row, 0, sizeof row);
    // Gives 7 and 8, the numbers after the dot in the two sample addresses.
    row.serial_number = 7 + i;
    str_copy_bounded(row.address, sizeof row.address, addresses[i]);
    str_copy_bounded(row.display_name, sizeof row.display_name, addresses[i]);
  }
  s->contact_count = 2;
  s->contacts_loaded = 1;
  // Emptied first, so the field holds the first address alone, whatever the compose event left in
  // it.
  text_field_clear(&s->compose_to_field);
  text_field_insert(&s->compose_to_field, addresses[0], (int32_t)std::strlen(addresses[0]));
  dispatch(app, UI_EVENT_FOCUS, FOCUS_COMPOSE_TO);
}

void setup_page(App* app, const char* page) {
  AppState* s = &app->state;
  s->setup_stage = SETUP_STAGE_CHECKING;
  s->setup_shown = 1;
  s->setup_progress[0] = page_number(page, 0);
  s->setup_progress[1] = 6;
  // The name "setup" has no 'a' of its own, so the whole value can be searched; "setup:3a" sets
  // both flags, "setup:3" neither.
  if (std::strchr(page, 'a')) {
    app->setup_folder_confirmed = 1;
    app->setup_extra_flag = 1;
  }
}

void identity_page(App* app, const char* page) {
  AppState* s = &app->state;
  s->setup_stage = SETUP_STAGE_COINS;
  s->setup_shown = 1;
  s->setup_status_received = 1;
  app->setup_folder_confirmed = 1;
  // A plain "identity" shows substage 2.
  app->identity_substage = page_number(page, 2);
}

void filters_page(App* app, const char* page) {
  AppState* s = &app->state;
  s->list_options.read = 1;
  s->list_options.has_attachments = 1;
  s->list_options.from_contact = 2;
  s->list_options.unread_first = 1;
  // For "filters:sort" the rest is ":sort". Without one of these three endings the filters are
  // still set, but query_menu stays as it was.
  const char* rest = page_rest(page, "filters");
  if (std::strcmp(rest, ":add") == 0) s->query_menu = 1;
  if (std::strcmp(rest, ":sort") == 0) s->query_menu = 2;
  if (std::strcmp(rest, ":chip") == 0) s->query_menu = 16;
}

// The wallet on `tab` with a finished `action`'s result, for the page to fill.
WalletActionResult& wallet_result_page(App* app, int32_t tab, int32_t action) {
  AppState* s = &app->state;
  dispatch(app, UI_EVENT_DEST, 2);
  s->wallet_tab = tab;
  WalletActionResult& r = s->wallet_action_result;
  // The caller fills only some fields through the returned reference; the others must not show an
  // earlier result.
  std::memset(&r, 0, sizeof r);
  r.action = action;
  r.done = 1;
  return r;
}

void wallet_receipt_page(App* app) {
  WalletActionResult& r = wallet_result_page(app, 1, WALLET_ACTION_DEPOSIT_FILES);
  str_copy_bounded(r.headline, sizeof r.headline, "Deposited 300 TK");
  str_copy_bounded(r.detail, sizeof r.detail, "0 bank, 3 fracked, 0 limbo, 0 counterfeit, 0 duplicate");
  str_copy_bounded(r.path, sizeof r.path, "Receipts/sample-deposit-receipt.txt");
}

void wallet_auth_page(App* app) {
  WalletActionResult& r = wallet_result_page(app, 3, WALLET_ACTION_AUTHENTICATE);
  str_copy_bounded(r.headline, sizeof r.headline, "All coins authenticated in 1.1 s");
  // Must match the number of wallet_lines entries filled below.
  r.wallet_line_count = 2;
  str_copy_bounded(r.wallet_lines[0].name, sizeof r.wallet_lines[0].name, "Default");
  r.wallet_lines[0].value_a = 300;
  str_copy_bounded(r.wallet_lines[1].name, sizeof r.wallet_lines[1].name, "Mail");
  r.wallet_lines[1].value_a = 1000;
}

void wallet_withdraw_page(App* app, const char* page) {
  dispatch(app, UI_EVENT_DEST, 2);
  app->state.wallet_tab = 2;
  // Only the text behind the prefix counts, because "wallet" itself holds an 'e' and would match
  // every time.
  if (!std::strchr(page_rest(page, "wallet:withdraw"), 'e')) return;
  JobResult* result = new (std::nothrow) JobResult{};
  if (!result) return;
  result->kind = JOB_KIND_BALANCE;
  // The balance job runs right here instead of in the job system, and its result goes in as an
  // ordinary job-done event, so the balance has been delivered before the submit below.
  result->status = job_run_balance(&app->ops, result);
  UiEvent done;
  std::memset(static_cast<void*>(&done), 0, sizeof done);
  done.kind = UI_EVENT_JOB_DONE;
  done.args.job_done.status = result->status;
  done.args.job_done.result = result;
  done.args.job_done.kind = JOB_KIND_BALANCE;
  ui_event_dispatch(&app->state, &done);
  // Freed only after the dispatch has returned, since the event carries the pointer itself.
  job_result_free(result);
  dispatch(app, UI_EVENT_WALLET_SUBMIT);
}

// The pages that only switch the destination pane, in DEST order.
constexpr const char* kDestPages[] = {"contacts", "wallet", "transactions", "profile", "help"};

}  // namespace

void app_start_page_apply(App* app, const char* page) {
  if (!app || !page || !page[0]) return;
  AppState* s = &app->state;
  for (int32_t i = 0; i < 5; i++) {
    // The index plus one is the destination: "contacts" gives 1, "help" 5. The match is exact, so
    // "wallet:auth" passes on to the branches below.
    if (std::strcmp(page, kDestPages[i]) == 0) return dispatch(app, UI_EVENT_DEST, i + 1);
  }
  if (std::strcmp(page, "settings") == 0 || starts_with(page, "settings:")) {
    dispatch(app, UI_EVENT_DEST, 6);
    // Index 8 is the character right after "settings"; a plain "settings" ends there and keeps the
    // current section.
    if (page[8] == ':') s->settings_section = page_number(page, 0);
  } else if (std::strcmp(page, "symbols") == 0) {
    dispatch(app, UI_EVENT_DEST, 4);
    s->profile_symbols_open = 1;
  } else if (starts_with(page, "lists")) {
    dispatch(app, UI_EVENT_DEST, 4);
    s->lists_open = 1;
    if (std::strchr(page, 'f')) dispatch(app, UI_EVENT_FOCUS, FOCUS_LIST_ALLOW);
  } else if (std::strcmp(page, "recipient") == 0) {
    recipient_page(app);
  } else if (starts_with(page, "setup")) {
    setup_page(app, page);
  } else if (starts_with(page, "identity")) {
    identity_page(app, page);
  } else if (starts_with(page, "filters")) {
    filters_page(app, page);
  } else if (std::strcmp(page, "sender") == 0) {
    s->bulk_menu = 2;
    app->open_menu_kind = 2;
  } else if (starts_with(page, "compose")) {
    dispatch(app, UI_EVENT_COMPOSE);
    // "compose" ends in 'e', so the search starts behind it: "compose:e" also sends the message
    // just opened, "compose" does not.
    if (std::strchr(page_rest(page, "compose"), 'e')) dispatch(app, UI_EVENT_SEND);
  } else if (std::strcmp(page, "wallet:receipt") == 0) {
    wallet_receipt_page(app);
  } else if (std::strcmp(page, "wallet:auth") == 0) {
    wallet_auth_page(app);
  } else if (starts_with(page, "wallet:withdraw")) {
    wallet_withdraw_page(app, page);
  } else if (std::strcmp(page, "wallet:legacy") == 0) {
    dispatch(app, UI_EVENT_DEST, 2);
    s->wallet_tab = 1;
    dispatch(app, UI_EVENT_WALLET_METHOD, 3);
  }
}
