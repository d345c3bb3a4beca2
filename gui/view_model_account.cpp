// The view model's account and settings groups: transactions, receipt,
// wallet pane, themes, profile and directory search, setup wizard with the
// security passwords, title-bar colour, security dialog, lists and help.
// Texts point into the AppState or at constants; the one self-reference is
// setup_file_names (moved by view_model_copy).
#include <cstring>

#include "gui/compose.h"
#include "gui/lookup_tables.h"
#include "gui/profile_pane.h"
#include "gui/security_lists.h"
#include "gui/setup_wizard.h"
#include "gui/updates_help.h"
#include "gui/view_model.h"
#include "render/theme_registry.h"

namespace {

// Stands in for an absent source text, so a reader can use the record's texts without a null
// check. As a constant outside the record, it is also a pointer view_model_copy leaves unchanged.
constexpr const char* kEmpty = "";
constexpr const char* kDefaultWallet = "Default";
constexpr const char* kDefaultTheme = "dark";
constexpr int32_t kAddOlderPrograms = 3;  // Add funds method
constexpr int32_t kSecurityEncrypt = 1;   // security dialog mode
constexpr int32_t kSendLogsMaxFiles = 3;
constexpr int32_t kSupportMailboxLink = 2;  // builtin_link_text index

// Clamps a count from the state to 0..high before it serves as a loop limit or is passed on with
// an array: with high 128, -1 becomes 0 and 200 becomes 128.
int32_t bounded(int32_t value, int32_t high) { return value < 0 ? 0 : value > high ? high : value; }

// The file name part of a path: after its last '/' or '\\'.
const char* file_name_part(const char* path) {
  // Starting at the whole path means a text without a separator comes back unchanged, while one
  // ending in a separator gives "". Both separators count in the same path, so "a\b/c.bin" gives
  // "c.bin". The result points into `path`, which must not be null and must outlive it.
  const char* name = path;
  for (const char* at = path; *at != '\0'; at++)
    if (*at == '/' || *at == '\\') name = at + 1;
  return name;
}

// ---------------------------------------------------------------------------
// Transactions and receipt

bool wallet_listed(const ViewModel* view, const char* name) {
  // Looks only at the first tx_wallet_count names, so the caller has to raise the count together
  // with each name it stores.
  for (int32_t i = 0; i < view->tx_wallet_count; i++)
    if (std::strcmp(view->tx_wallets[i], name) == 0) return true;
  return false;
}

// Works in two passes over the held transactions: the first collects the wallet names for the menu
// from all of them, the second keeps only the rows of the selected wallet. tx_wallet has to be
// settled before the second pass, which filters by it.
void build_transactions(const AppState* state, ViewModel* view) {
  view->tx_loading = !state->transactions_loaded || state->wallets_request || state->transactions_request;
  view->tx_wallet = state->tx_wallet_name[0] != '\0' ? state->tx_wallet_name : kDefaultWallet;
  view->tx_wallet_menu_open = state->tx_wallet_list_open;
  const bool failed = state->transactions_failed != 0;
  // The state has one status text for two meanings. After a failed read it is the error, otherwise
  // the warning about logs that could not be read, so at most one of the two fields is non-empty.
  view->tx_error = failed ? state->transactions_status : kEmpty;
  view->tx_partial_warning = failed ? kEmpty : state->transactions_status;

  const int32_t held = bounded(state->transaction_count, VIEW_TX_ROWS);
  // Every slot gets a text, because the slots past tx_wallet_count would otherwise stay null from
  // the cleared record.
  for (const char*& name : view->tx_wallets) name = kEmpty;
  // "Default" takes slot 0 before the scan, so it is offered even with no transactions, and
  // wallet_listed then keeps a transaction wallet of that name from being added again.
  view->tx_wallets[0] = kDefaultWallet;
  view->tx_wallet_count = 1;
  // Names are added in order of first appearance until the eight slots are full, which is
  // "Default" and seven others. Held wallets "A", "Default", "A", "B" give the menu "Default",
  // "A", "B".
  for (int32_t i = 0; i < held && view->tx_wallet_count < VIEW_TX_WALLETS; i++) {
    const char* name = state->transactions[i].wallet_name;
    if (name[0] != '\0' && !wallet_listed(view, name)) view->tx_wallets[view->tx_wallet_count++] = name;
  }

  int32_t rows = 0;
  for (int32_t i = 0; i < held; i++) {
    const TransactionRow& held_row = state->transactions[i];
    // An exact text match. tx_wallet is never empty here, since an empty stored name was replaced
    // by "Default" above.
    if (std::strcmp(held_row.wallet_name, view->tx_wallet) != 0) continue;
    // `rows` advances only on a match and `held` is at most VIEW_TX_ROWS, so this index stays
    // inside tx_rows.
    TransactionViewRow& row = view->tx_rows[rows++];
    // The position among the held transactions, not among the drawn rows: if held rows 0 and 2
    // match, drawn row 1 carries index 2. The state's amount, balance, direction and receipt
    // arrays use this same position.
    row.index = i;
    row.date = held_row.date;
    row.wallet = held_row.wallet_name;
    // The names shift between the two records: the held description becomes the type column and
    // the held memo becomes the description column.
    row.type = held_row.description;  // the kind text
    row.description = held_row.memo;
    row.amount = state->transaction_amount_text[i];
    row.balance = state->transaction_balance_text[i];
    row.direction = state->transaction_direction[i];
    row.has_receipt = state->transaction_has_receipt[i] ? 1 : 0;
  }
  view->tx_row_count = rows;

  view->receipt_open = state->receipt_open;
  view->receipt_loading = state->receipt_busy;
  view->receipt_subtitle = state->receipt_title;
  view->receipt_body = state->receipt_text;
  view->receipt_error = state->receipt_status;
}

// ---------------------------------------------------------------------------
// Wallet pane

void build_wallet(const AppState* state, ViewModel* view) {
  view->wallet_tab = state->wallet_tab;
  view->add_method = state->wallet_add_method;
  view->withdraw_method = state->wallet_withdraw_method;
  view->wallets_loading = !state->wallets_loaded || state->balance_request;
  view->wallet_busy = state->wallet_busy ? 1 : 0;
  // The balances are not copied. The record points at the state's array, so the count is held to
  // that array's size for readers who loop over it.
  view->wallet_count = bounded(state->balance_count, APP_BALANCE_ROWS);
  view->wallets = state->balances;
  view->wallet_notice = state->wallet_status;

  // Only negative counts are changed here; the upper end stays as held. With 20 files picked the
  // count says 20 while just the first 16 have names, so a loop over the names must stop at
  // VIEW_PICKED_FILES.
  view->picked_file_count = state->wallet_picked_count > 0 ? state->wallet_picked_count : 0;
  const int32_t named = bounded(view->picked_file_count, VIEW_PICKED_FILES);
  for (int32_t i = 0; i < VIEW_PICKED_FILES; i++)
    view->picked_file_names[i] = i < named ? file_name_part(state->wallet_picked[i]) : kEmpty;
  view->add_folder_path = state->wallet_import_folder;
  view->withdraw_folder_path = state->wallet_withdraw_folder;
  view->backup_folder_path = state->wallet_backup_folder;
  // Action code 0 means there is no result to show, and the pointer is then null.
  view->wallet_result = state->wallet_action_result.action != 0 ? &state->wallet_action_result : nullptr;

  view->legacy_scanned = state->legacy_scan_done ? 1 : 0;
  // Choosing the older-programs method counts as scanning until a scan has finished, even before a
  // request is set, so the pane does not look like a finished scan that found nothing.
  view->legacy_scanning =
      state->legacy_scan_request || (state->wallet_add_method == kAddOlderPrograms && !state->legacy_scan_done);
  view->legacy_folder_count = bounded(state->legacy_count, VIEW_LEGACY_ROWS);
  view->legacy_skipped_encrypted = state->legacy_further;
  view->legacy_program_count = state->legacy_programs;
  view->legacy_importing = state->legacy_index;
  // Runs over all slots, not just the found ones, so that texts past legacy_folder_count are ""
  // and not null.
  for (int32_t i = 0; i < VIEW_LEGACY_ROWS; i++) {
    const bool found = i < view->legacy_folder_count;
    const LegacyWalletRow& row = state->legacy_rows[i];
    view->legacy_title[i] = found ? row.program : kEmpty;
    view->legacy_subtitle[i] = found ? row.wallet : kEmpty;
    view->legacy_tag[i] = found ? row.folder : kEmpty;
    view->legacy_path[i] = found ? row.path : kEmpty;
    view->legacy_file_count[i] = found ? row.coin_count : 0;
  }
  view->wallet_amount = field_view_of(&state->wallet_amount_field);
  view->wallet_locker_key = field_view_of(&state->wallet_key_field);
  view->wallet_memo = field_view_of(&state->wallet_memo_field);
}

// ---------------------------------------------------------------------------
// Themes

// What the themes controller holds in the AppState for the section: the
// catalogue, its status line, the pending uninstall, the fonts button and the
// keyboard-highlighted button's command.
void build_theme_catalogue(const AppState* state, ViewModel* view) {
  view->theme_catalogue = state->theme_catalog;
  view->themes_message = state->themes_status;
  view->font_download_text = state->theme_fonts_label;
  view->theme_uninstall_pending = state->theme_uninstall_pending;
  view->theme_confirm_code = state->theme_highlight;
}

void build_themes(const AppState* state, ViewModel* view) {
  const char* wanted = state->theme_name[0] != '\0' ? state->theme_name : kDefaultTheme;
  // An id that matches no registered theme falls back to index 0, the first theme.
  int32_t found = 0;
  const int32_t count = theme_count();
  for (int32_t i = 0; i < count; i++) {
    const char* id = theme_id_at(i);
    if (id && std::strcmp(id, wanted) == 0) found = i;
  }
  view->theme_index = found;
  const char* label = theme_label_at(found);
  view->theme_label = label ? label : kEmpty;
  // These defaults must come before build_theme_catalogue, which overwrites the message and the
  // fonts text with the controller's. theme_install_text is not set there and stays "".
  view->themes_message = kEmpty;
  view->theme_install_text = kEmpty;
  view->font_download_text = kEmpty;
  build_theme_catalogue(state, view);
}

// ---------------------------------------------------------------------------
// Profile and directory search

void build_profile(const AppState* state, ViewModel* view) {
  const bool looking = state->profile_lookup_busy || state->profile_lookup_request;
  const bool held = state->profile_loaded != 0;
  // Also true before any read has begun: with no profile held and no status text yet, the pane
  // shows reading. A status text ends that state, so a failed read shows its message.
  view->profile_reading = looking || !(held || state->profile_status[0] != '\0');
  view->profile_present = held;
  const DirectoryProfile& form = state->profile_form;
  const DirectoryProfile& loaded = state->profile_loaded_record;
  // Both as drawn: a record without symbols shows the address's pair, and a
  // form that took that pair unchanged has nothing to save.
  int32_t form_top = 0, form_bottom = 0, loaded_top = 0, loaded_bottom = 0;
  profile_symbols_shown(state, form.first_symbol, form.second_symbol, &form_top, &form_bottom);
  profile_symbols_shown(state, loaded.first_symbol, loaded.second_symbol, &loaded_top, &loaded_bottom);
  const bool symbols_changed = form_top != loaded_top || form_bottom != loaded_bottom;
  // Symbols can differ and still not count as a pending change: while a lookup is requested or
  // running the loaded record may be replaced, and while a save runs the change is already on its
  // way.
  view->symbols_dirty = held && symbols_changed && !looking && !state->dir_post_busy;
  view->profile_saving = state->dir_post_busy ? 1 : 0;
  view->profile_listed = held && loaded.registered;
  view->profile_notice = state->profile_status;
  view->profile_result = state->pane_notices[NOTICE_PROFILE];
  view->symbol_top = form_top;
  view->symbol_bottom = form_bottom;
  view->lowest_class = form.class_rejection;
  view->symbol_armed_slot = state->profile_symbol_side;
  view->profile_first_name = field_view_of(&state->profile_first_field);
  view->profile_last_name = field_view_of(&state->profile_last_field);
  view->profile_description = field_view_of(&state->profile_description_field);
  view->profile_inbox_fee = field_view_of(&state->profile_fee_field);
  view->directory_search_busy = state->dir_search_busy ? 1 : 0;
  view->directory_notice = state->dir_status;
  view->directory_result_count = bounded(state->dir_result_count, APP_DIRECTORY_ROWS);
  view->directory_results = state->dir_results;
  view->directory_mode = state->dir_mode ? 1 : 0;
  // Unlike profile_reading, this includes a running save and leaves out the state where nothing
  // has been read yet.
  view->profile_loading = looking || state->dir_post_busy;
}

// ---------------------------------------------------------------------------
// Setup wizard and security passwords (after the wallet pane: the wizard
// shares its picked files and folder)

void build_setup(const AppState* state, ViewModel* view) {
  view->setup_stage = state->setup_stage;
  view->security_busy = state->security_op_running || state->setup_action_busy;
  // The progress array holds the current step in slot 0, the number of checks in slot 1 and the
  // progress value in slot 2. The label below is looked up from the step just stored.
  view->setup_step = state->setup_progress[0];
  view->setup_progress = state->setup_progress[2];
  view->setup_step_label = setup_step_text(view->setup_step);
  view->setup_result = state->setup_failed;
  view->setup_error = state->setup_error;
  view->setup_info = state->setup_info;
  view->setup_status = &state->setup_status;
  view->setup_offer_encryption = setup_password_offered(state);
  // The dispatcher keeps the masked copies beside the fields.
  view->setup_password = state->password_masked;
  view->setup_password_caret = state->password_field.caret;
  view->setup_password_anchor = state->password_field.anchor;
  view->setup_password_focused = state->password_field.focused;
  view->setup_confirm = state->password_confirm_masked;
  view->setup_confirm_caret = state->password_confirm_field.caret;
  view->setup_confirm_anchor = state->password_confirm_field.anchor;
  view->setup_confirm_focused = state->password_confirm_field.focused;
  view->setup_locker_key = field_view_of(&state->setup_key_field);
  view->setup_key_state = state->setup_method;
  // Read from the view, not the state, so build_wallet must have run first. The count can exceed
  // the 16 names that setup_file_names leads to.
  view->setup_file_count = view->picked_file_count;
  view->setup_file_names = view->picked_file_names;
  view->setup_folder = view->add_folder_path;
  view->setup_legacy = state->setup_legacy_done;
  view->setup_checks_total = state->setup_progress[1];
  view->setup_disclaimer_accepted = state->disclaimer_accepted ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Title-bar colour, security dialog, lists and help

void build_titlebar(const AppState* state, ViewModel* view) {
  // Zero is a valid colour index, so "none" has to be set explicitly over the cleared record.
  view->titlebar_named_index = -1;
  if (state->titlebar_hex[0] != '\0') {
    const int32_t count = named_colour_count();
    // There is no early exit, so when several named colours share the stored hex text, the last
    // one wins.
    for (int32_t i = 0; i < count; i++)
      if (std::strcmp(named_colour_hex(i), state->titlebar_hex) == 0) view->titlebar_named_index = i;
  }
  view->titlebar_field = field_view_of(&state->titlebar_field);
  // Goes by the text now in the field, while the index above goes by the stored colour, so the two
  // can name different colours during an edit. The field view must be filled first; its text is
  // never null.
  view->titlebar_colour_name = named_colour_for_hex(view->titlebar_field.text);
}

// The dialog's texts and its password fields, drawn from the masked copies.
void build_security_texts(const AppState* state, ViewModel* view) {
  view->security_message = state->security_message;
  view->security_hint = state->passphrase_text;
  // Built by hand because field_view_of would hand out the typed password. Caret and anchor are
  // byte offsets of the typed field applied to the masked text, so the masked copy has to keep the
  // same byte positions.
  view->security_password_field =
      FieldView{state->password_masked, state->password_field.caret, state->password_field.anchor,
                state->password_field.focused};
  view->security_confirm_field =
      FieldView{state->password_confirm_masked, state->password_confirm_field.caret,
                state->password_confirm_field.anchor, state->password_confirm_field.focused};
}

void build_security_dialog(const AppState* state, ViewModel* view) {
  view->idle_lock_minutes = state->lock_idle_minutes;
  view->security_mode = state->security_mode;
  // Locked files always ask for the password; mode 1 asks for a new one
  // (with its confirmation) while encryption is off.
  view->security_password_shown = security_needs_confirm(state);
  // Depends on security_password_shown from the line above. In mode 1 with no login required both
  // fields can show; once a login is required only the password field remains.
  view->security_confirm_shown = state->security_mode == kSecurityEncrypt && !state->setup_status.login_required &&
                                 view->security_password_shown;
  build_security_texts(state, view);
}

void build_lists(const AppState* state, ViewModel* view) {
  view->list_entry_count = bounded(state->list_count, APP_LIST_ENTRIES);
  view->list_entries = state->lists;
  view->list_change_busy = state->lists_change_busy ? 1 : 0;
  view->list_change_target = state->list_chosen;
  view->lists_open = state->lists_open;
  view->lists_notice = state->list_error;
  // The local view can go out of scope because its text points at the field's own buffer or at a
  // constant, not into the local.
  const FieldView allow = field_view_of(&state->list_allow_field);
  view->allow_entry = allow.text;
  view->allow_entry_caret = allow.caret;
  view->allow_entry_anchor = allow.anchor;
  view->allow_entry_focused = allow.focused;
  const FieldView block = field_view_of(&state->list_block_field);
  view->block_entry = block.text;
  view->block_entry_caret = block.caret;
  view->block_entry_anchor = block.anchor;
  view->block_entry_focused = block.focused;
}

void build_help(const AppState* state, ViewModel* view) {
  view->help_busy = state->support_busy || state->support_message_pending;
  view->help_notice = state->help_status;
  view->help_error = state->help_error;
  const FieldView text = field_view_of(&state->help_text_field);
  view->help_text = text.text;
  view->help_text_caret = text.caret;
  view->help_text_anchor = text.anchor;
  view->help_text_focused = text.focused;
  view->help_file_count = bounded(state->help_file_count, VIEW_HELP_FILES);
  for (int32_t i = 0; i < VIEW_HELP_FILES; i++)
    view->help_file_names[i] = i < view->help_file_count ? file_name_part(state->help_files[i]) : kEmpty;
  view->help_is_support = std::strcmp(state->identity_address, builtin_link_text(kSupportMailboxLink)) == 0;
  // Uses help_busy as set above, and the file count as held in the state, not the bounded one.
  // Three attached files still allow sending logs; a fourth turns it off.
  view->help_logs_enabled = !view->help_busy && !compose_is_sending(state) && help_text_present(state) &&
                            state->help_file_count <= kSendLogsMaxFiles;
  view->help_logs_confirm = state->send_logs_confirm ? 1 : 0;
}

}  // namespace

FieldView field_view_of(const TextField* field) {
  FieldView view{kEmpty, 0, 0, 0};
  if (!field) return view;
  // A field without a buffer keeps the text "" but still passes on its caret, anchor and focus;
  // only a null field gives all zeros.
  if (field->buffer) view.text = field->buffer;
  view.caret = field->caret;
  view.anchor = field->anchor;
  view.focused = field->focused;
  return view;
}

// build_setup must stay after build_wallet, whose picked files and folder it reuses; the other
// groups do not read each other's results. The record has to be cleared beforehand, since
// transaction rows past tx_row_count are not written here.
void view_model_build_account(const AppState* state, ViewModel* view) {
  if (!state || !view) return;
  build_transactions(state, view);
  build_wallet(state, view);
  build_themes(state, view);
  build_profile(state, view);
  build_setup(state, view);
  build_titlebar(state, view);
  build_security_dialog(state, view);
  build_lists(state, view);
  build_help(state, view);
}
