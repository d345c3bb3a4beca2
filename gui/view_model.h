// ViewModel: the one record every screen of the main window is drawn from.
//
// Rebuilt whole once per frame by view_model_build from the AppState (after
// the frame's UI events are dispatched and its jobs submitted); it keeps
// nothing between frames and never changes the AppState or calls the core.
// Screens only read it, through the render snapshot the frame loop makes
// with view_model_copy.
//
// Conventions for every field:
// - Anything the builder does not set is zero (counts, flags, null pointers).
// - Texts are NUL-terminated UTF-8 and never null unless the field says
//   "may be null"; an absent source text becomes "".
// - A text points into the AppState (valid until the next UI event or job
//   result is applied, which is after the frame is drawn), at a constant of
//   the program, or into this record's own buffers. view_model_copy moves the
//   last kind to the copy; the builder keeps every other pointer outside the
//   record.
// - Flags are int32 1 or 0 unless the field lists other values.
//
// GUI thread only. The record is large (4,097 send rows): it lives in the
// application record behind the AppState, never on a stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gui/app_state.h"

struct KwixViewHandle;
struct ThemeCatalog;

// Bounds of the record's arrays.
enum : int {
  VIEW_DETAIL_ROWS = 14,
  VIEW_DETAIL_VALUE_SIZE = 96,
  VIEW_MENU_ACTIONS = 73,  // menu action codes 0..72
  VIEW_FOLDER_ROWS = 6,
  VIEW_LIST_ROWS = 80,
  VIEW_SEARCH_ROWS = 16,
  VIEW_ROW_NAME_SIZE = 196,
  VIEW_CONTACT_NAME_SIZE = 128,
  VIEW_ADDRESS_LINE_SIZE = 128,
  VIEW_ATTACHMENT_CARDS = 32,
  VIEW_SENDING_TITLE_SIZE = 48,
  VIEW_SENDING_SUMMARY_SIZE = 128,
  VIEW_TRACKED_SEND_ROWS = 4096,
  VIEW_SEND_ROWS = 4097,  // the compose row plus the tracked sends
  VIEW_STEP_TEXT_SIZE = 256,  // a wait names its reason whole (SendProgress text)
  VIEW_SUGGESTIONS = 8,
  VIEW_COMPOSE_ATTACHMENTS = 32,
  VIEW_DESTINATIONS = 8,
  VIEW_CONTACT_ROWS = 256,
  VIEW_HELP_FILES = 32,
  VIEW_TX_ROWS = 128,
  VIEW_TX_WALLETS = 8,
  VIEW_PICKED_FILES = 16,
  VIEW_LEGACY_ROWS = 32,
};

// The program version the status bar, settings and help panes show.
inline constexpr const char VIEW_VERSION_TEXT[] = "10.01.2026";

// The banner of a window that does not receive because another Ombrix on
// this machine holds this mailbox's receiver lock.
inline constexpr const char VIEW_TEXT_RECEIVER_REFUSED[] =
    "Not receiving mail in this window: another Ombrix on this machine already receives for this mailbox. Close it "
    "first; two receivers on one mailbox lose mail. This window starts receiving once the other one is closed.";

// ---------------------------------------------------------------------------
// Shared sub-records

// The generated avatar of a mailbox, from its address text. Both layers -1
// when the text does not parse (the class badge then draws the class disc).
struct AvatarKey {
  int32_t serial;        // 0 when the text does not parse
  int32_t denomination;  // palette colour 0..5, 6 or more the fallback; 0 when unparsed
  int32_t avatar_a;      // bits 8..15 of the serial
  int32_t avatar_b;      // bits 0..7 of the serial
};

// The drawable state of one bound TextField.
struct FieldView {
  const char* text;
  int32_t caret;   // bytes
  int32_t anchor;  // bytes; equal to caret without a selection
  int32_t focused;
};

// One GUI folder of the navigation pane.
struct FolderRow {
  int32_t folder;  // GuiFolder
  const char* name;
  int32_t total;
  int32_t unread;
  int32_t selected;  // the current folder while no destination pane is shown
};

// One message-list position.
struct MailListRow {
  int32_t position;
  uint64_t key;
  const char* subject;
  const char* preview;
  const char* display_name;  // may point at name_buffer
  char name_buffer[VIEW_ROW_NAME_SIZE];
  const char* sender;
  const char* time_label;
  AvatarKey avatar;
  int32_t open;
  int32_t starred;
  int32_t on_server;
  int32_t has_attachment;
  int32_t unread;
  int32_t draft;
  int32_t inbox_fee;
  int32_t picked;
  int32_t state;  // MAIL_ROW_STATE_*
  int32_t empty;  // the position shows no row; every other field is zero
  int32_t sender_class;  // the sender's mailbox class code; 0 unknown
};

// MailListRow.state: the download-state label of a row.
enum : int32_t {
  MAIL_ROW_STATE_NONE = 0,
  MAIL_ROW_STATE_ON_SERVERS = 1,  // "ON KALDU"
  MAIL_ROW_STATE_DOWNLOADING = 2,
  MAIL_ROW_STATE_UNAVAILABLE = 3,  // "Not available"
  MAIL_ROW_STATE_RETRY = 4,
};

// One attachment of the open message.
struct AttachmentCard {
  const char* name;
  const char* detail;
  int32_t percent;
  int32_t state;           // 0 none, 1 downloading, 2 saved, 3 failed
  int32_t progress_state;  // 1 downloading, 3 failed, 0 otherwise
  const char* status_text;
};

// One row of the sending pane: the compose send or a tracked send.
struct SendRow {
  const char* recipients;
  const char* body;
  const char* phase;
  const char* subject;
  const char* status_text;
  int32_t progress;
  int32_t servers_done;
  int32_t server_count;
  int32_t slow;
  int32_t stuck;
  int32_t known_to_core;
  int32_t is_compose;
  int32_t index;  // the tracker's index; 0 for the compose row
  int32_t percent;  // 0..100: the bar under "%d of %d servers"
};

// One recipient suggestion under the compose To field.
struct SuggestionRow {
  int32_t contact;  // index in the contacts list
  const char* name;
  const char* address;
  int32_t class_code;
  AvatarKey avatar;
  int32_t favorite;
  int32_t send_count;
};

// One row of the contacts pane.
struct ContactViewRow {
  int32_t contact;  // index in the contacts list
  const char* name;
  const ContactRow* record;
  const char* description;
  const char* detail;
  int32_t class_code;
  AvatarKey avatar;
  int32_t favorite;
  int32_t send_count;
  int32_t selected;
};

// One row of the transactions pane (the core's TransactionRow is the held
// record it is drawn from).
struct TransactionViewRow {
  int32_t index;  // among the held transactions; a row with a receipt links its date with it
  const char* date;  // "Unknown date" is shown for an empty one
  const char* wallet;
  const char* type;
  const char* description;  // an em dash is shown for an empty one
  const char* amount;
  const char* balance;
  int32_t direction;  // positive incoming, negative outgoing, 0 neither
  int32_t has_receipt;
};

// ---------------------------------------------------------------------------
// The record, group by group in drawing-independent order.

struct ViewModel {
  // Identity and open-message state
  AvatarKey identity_avatar;
  AvatarKey sender_avatar;
  const char* identity_address;
  const char* class_badge;
  int32_t class_code;
  int32_t compose_open;
  int32_t open_in_list;
  int32_t open_starred;
  int32_t open_unread;
  int32_t open_draft;
  int32_t open_folder;
  int32_t open_payment;
  int32_t action_busy;
  int32_t search_active;
  int32_t search_running;
  int32_t search_hit_count;
  // Not-downloaded message details. The explanation is named apart from the
  // active notice's notice_text below.
  const char* details_notice_text;  // may be null
  int32_t in_trash;
  int32_t details_shown;
  int32_t details_in_trash;
  int32_t details_state;
  int32_t detail_count;
  const char* detail_labels[VIEW_DETAIL_ROWS];
  char detail_values[VIEW_DETAIL_ROWS][VIEW_DETAIL_VALUE_SIZE];

  // Live-event mode, sound, theme, update and menu state
  int32_t live_mode;  // 0 not started, 1 polling, 2 live
  int32_t sound_choice;
  int32_t sound_volume;
  const char* sound_label;
  const char* theme_label;
  const UpdateInfo* update_offer;  // may be null
  int32_t update_busy;
  int32_t update_keep_offered;
  int32_t update_install_anyway;
  int32_t update_staged;
  const char* update_status_text;
  const char* update_label;
  const char* version_text;
  int32_t open_menu;  // -1 none
  uint8_t menu_enabled[VIEW_MENU_ACTIONS];

  // Title-bar colour choice
  int32_t titlebar_named_index;  // the last named colour whose hex text is the stored one; -1 none
  const char* titlebar_colour_name;  // the first named colour of the field's RGB; "" none

  // Bulk menu and picked rows
  int32_t bulk_menu_kind;
  int32_t bulk_menu_index;
  int32_t bulk_confirm;
  const char* bulk_confirm_text;
  int32_t bulk_in_flight;
  const char* bulk_status_text;
  int32_t picked_count;
  int32_t all_picked;
  int32_t picked_on_server;
  int32_t bulk_focus;  // 30 Cancel, 31 the confirm button; 0 when neither has the keyboard

  // Title-bar colour field, idle lock and security dialog
  FieldView titlebar_field;
  int32_t idle_lock_minutes;  // 0 never
  int32_t security_mode;      // 0 closed, 1 encryption, other values removal
  int32_t security_password_shown;
  int32_t security_confirm_shown;
  const char* security_message;       // validation or failure text
  const char* security_hint;          // the generated passphrase's hint
  FieldView security_password_field;  // the masked copy of field 15
  FieldView security_confirm_field;   // the masked copy of field 16

  // Allow and block lists
  int32_t list_entry_count;
  const ListEntry* list_entries;
  int32_t list_change_busy;
  int32_t list_change_target;  // 0 allow, 1 block
  int32_t lists_open;
  const char* lists_notice;
  const char* allow_entry;
  int32_t allow_entry_caret;
  int32_t allow_entry_anchor;
  int32_t allow_entry_focused;
  const char* block_entry;
  int32_t block_entry_caret;
  int32_t block_entry_anchor;
  int32_t block_entry_focused;

  // Help form
  int32_t help_busy;
  const char* help_notice;  // what the last send or step did, in ok
  const char* help_error;   // why it failed, in warn
  const char* help_text;
  int32_t help_text_caret;
  int32_t help_text_anchor;
  int32_t help_text_focused;
  int32_t help_file_count;
  const char* help_file_names[VIEW_HELP_FILES];  // the name part of each path
  int32_t help_is_support;  // the identity is the built-in support mailbox
  int32_t help_logs_enabled;
  int32_t help_logs_confirm;  // the log-sharing confirmation is open

  // Folder rows, in GuiFolder order
  FolderRow folder_rows[VIEW_FOLDER_ROWS];

  // Destination, message-list header and search field
  int32_t destination;  // 0 mail view .. 7 server control panel
  const char* list_title;
  int32_t list_loading;
  int32_t list_total;
  int32_t list_unread;
  int32_t list_on_server;
  const char* search_placeholder;
  const char* search_text;
  int32_t search_query_set;
  int32_t search_caret;
  int32_t search_anchor;
  int32_t search_focused;

  // Compose form and active notice
  const char* compose_to;
  int32_t compose_to_caret;
  int32_t compose_to_anchor;
  int32_t compose_to_focused;
  const char* compose_body;
  int32_t compose_body_caret;
  int32_t compose_body_anchor;
  int32_t compose_body_focused;
  const char* compose_subject;
  const ComposeStyles* compose_editor;
  int32_t compose_mode;  // 0 new, 1 reply, 2 forward
  int32_t compose_focus_part;
  int32_t compose_body_format;
  int32_t compose_subject_caret;
  int32_t compose_subject_anchor;
  int32_t compose_subject_focused;
  const char* compose_amount;
  int32_t compose_amount_caret;
  int32_t compose_amount_anchor;
  int32_t compose_amount_focused;
  int32_t payment_purpose;
  const char* payment_purpose_label;
  int32_t retention_days;
  const char* retention_label;
  int32_t compose_busy;
  int32_t compose_draft_saving;  // the busy form is saving a draft, not sending
  int32_t sending_selected;
  const char* compose_status_text;
  // The text field whose error line shows (slot 2 is To; 0 none) and its text.
  int32_t field_error_slot;
  const char* field_error_text;
  int32_t notice_active;
  const char* notice_text;
  const SendProgress* compose_progress;

  // Sending summary and send rows
  int32_t compose_send_row;
  int32_t sending_any;
  int32_t sending_total;
  int32_t sending_state;  // 3 stuck or failed, 2 slow, 1 lost polls, 0
  char sending_title[VIEW_SENDING_TITLE_SIZE];
  char sending_summary[VIEW_SENDING_SUMMARY_SIZE];
  int32_t send_row_count;
  int32_t send_selected;
  const char* send_stop_text;  // may be null
  SendRow send_rows[VIEW_SEND_ROWS];

  // Compose send progress and cancel state, recipient suggestions, compose
  // attachments (named apart from the reading pane's attachment_count)
  int32_t compose_step;
  int32_t compose_percent;
  char compose_step_text[VIEW_STEP_TEXT_SIZE];
  int32_t compose_can_cancel;
  const char* compose_cancel_text;
  const char* retention_hint;
  int32_t closing_wait;
  // While closing_wait: 1 the wait is a draft save, 2 that save is stopping
  // (closed again); 0 a send. draft_save_percent is its copies' percent.
  int32_t closing_draft;
  int32_t draft_save_percent;
  int32_t suggestion_count;
  SuggestionRow suggestions[VIEW_SUGGESTIONS];
  int32_t compose_attachment_count;
  const char* compose_attachment_names[VIEW_COMPOSE_ATTACHMENTS];

  // Destination availability, contacts and contact form
  int32_t destinations[VIEW_DESTINATIONS];
  int32_t contacts_popular_only;
  int32_t contacts_loading;
  int32_t contact_job_busy;
  int32_t contact_row_count;
  int32_t contact_total;
  int32_t contact_selected_row;  // -1 when not among the rows
  ContactViewRow contact_rows[VIEW_CONTACT_ROWS];
  const char* contact_search;
  int32_t contact_search_caret;
  int32_t contact_search_anchor;
  int32_t contact_search_focused;
  int32_t contact_form_mode;  // 1 add or edit, 2 deleting
  const char* contacts_notice;
  FieldView contact_first_name;
  FieldView contact_last_name;
  FieldView contact_note;
  FieldView contact_address;
  int32_t contact_address_locked;
  const char* contact_editing_name;

  // Transactions
  int32_t tx_loading;
  int32_t tx_row_count;  // at most 128
  const char* tx_wallet;  // the selected wallet, "Default" when none is stored
  int32_t tx_wallet_menu_open;
  int32_t tx_wallet_count;  // 1..8
  const char* tx_wallets[VIEW_TX_WALLETS];  // "Default", then the held transactions' wallets
  const char* tx_error;
  const char* tx_partial_warning;  // the logs that could not be read
  TransactionViewRow tx_rows[VIEW_TX_ROWS];

  // Receipt modal
  int32_t receipt_open;
  int32_t receipt_loading;
  const char* receipt_subtitle;
  const char* receipt_body;
  const char* receipt_error;  // shown instead of the body when non-empty

  // Wallet pane
  int32_t wallet_tab;  // 0 Overview, 1 Add funds, 2 Withdraw, 3 Authenticate, 4 Backup
  int32_t add_method;
  int32_t withdraw_method;
  int32_t wallets_loading;
  int32_t wallet_busy;
  int32_t wallet_count;
  const BalanceInfo* wallets;  // name first, then the balance
  const char* wallet_notice;
  int32_t picked_file_count;  // as held; names for the first 16
  const char* picked_file_names[VIEW_PICKED_FILES];
  const char* add_folder_path;
  const char* withdraw_folder_path;
  const char* backup_folder_path;
  const WalletActionResult* wallet_result;  // may be null
  int32_t legacy_scanned;
  int32_t legacy_scanning;
  int32_t legacy_folder_count;
  int32_t legacy_skipped_encrypted;
  int32_t legacy_program_count;
  int32_t legacy_importing;  // index of the folder being imported, -1 none
  const char* legacy_title[VIEW_LEGACY_ROWS];
  const char* legacy_subtitle[VIEW_LEGACY_ROWS];
  const char* legacy_tag[VIEW_LEGACY_ROWS];
  const char* legacy_path[VIEW_LEGACY_ROWS];
  int32_t legacy_file_count[VIEW_LEGACY_ROWS];
  FieldView wallet_amount;
  FieldView wallet_locker_key;
  FieldView wallet_memo;

  // Themes. The catalogue, its status line, the fonts button, the pending
  // uninstall and the highlighted button's command (theme_confirm_code) are
  // what the GUI shell's theme catalogue controller keeps in the AppState.
  int32_t theme_index;
  const char* themes_message;
  const ThemeCatalog* theme_catalogue;  // may be null
  const char* theme_install_text;
  const char* font_download_text;
  int32_t theme_confirm_code;  // 0 none
  const char* theme_uninstall_pending;  // installed id awaiting its confirmation, "" none

  // Profile and directory search
  int32_t profile_reading;
  int32_t profile_present;
  int32_t symbols_dirty;
  int32_t profile_saving;
  int32_t profile_listed;
  const char* profile_notice;  // warning colour
  const char* profile_result;  // success colour
  int32_t symbol_top;
  int32_t symbol_bottom;
  int32_t lowest_class;
  int32_t symbol_armed_slot;  // 0 top, 1 bottom
  FieldView profile_first_name;
  FieldView profile_last_name;
  FieldView profile_description;
  FieldView profile_inbox_fee;
  int32_t directory_search_busy;
  const char* directory_notice;
  int32_t directory_result_count;
  const DirectorySearchRow* directory_results;
  int32_t directory_mode;  // the contacts pane shows the directory search
  int32_t profile_loading;  // a directory read or save of the own record runs

  // Contact prompt
  int32_t contact_editing;
  int32_t contact_prompt_active;
  int32_t contact_prompt_index;  // from 1
  int32_t contact_prompt_total;

  // Setup wizard and security passwords. The password texts are the masked
  // copies, never the typed ones.
  int32_t setup_stage;
  int32_t security_busy;
  int32_t setup_progress;
  int32_t setup_step;
  const char* setup_step_label;
  int32_t setup_result;
  const char* setup_error;
  const char* setup_info;
  const SetupStatus* setup_status;
  int32_t setup_offer_encryption;
  const char* setup_password;
  int32_t setup_password_caret;
  int32_t setup_password_anchor;
  int32_t setup_password_focused;
  const char* setup_confirm;
  int32_t setup_confirm_caret;
  int32_t setup_confirm_anchor;
  int32_t setup_confirm_focused;
  FieldView setup_locker_key;
  int32_t setup_key_state;
  int32_t setup_file_count;
  const char* const* setup_file_names;  // points at picked_file_names
  const char* setup_folder;
  int32_t setup_legacy;
  int32_t setup_checks_total;        // steps of the installation check; 0 before the core names them
  int32_t setup_disclaimer_accepted;

  // Toast
  const char* toast_text;

  // Message-list view options and list rows
  ListOptions list_options;
  int32_t list_menu_open;
  const char* sort_label;
  int32_t filter_count;
  int32_t view_changed;
  int32_t list_row_count;  // at most 80; at most 16 during a search
  MailListRow list_rows[VIEW_LIST_ROWS];
  float list_split_fraction;    // set by the frame loop; 0 none stored, else in (0, 1]
  int32_t list_split_dragging;  // set by the frame loop

  // Reading pane and attachment cards
  int32_t page;
  int32_t page_count;
  const char* reading_sender_name;  // may point at reading_contact_name
  char reading_contact_name[VIEW_CONTACT_NAME_SIZE];
  const char* reading_sender;
  const char* reading_class_badge;
  int32_t reading_class_code;
  const char* reading_time;
  const char* reading_to;  // points at reading_to_buffer
  char reading_to_buffer[VIEW_ADDRESS_LINE_SIZE];
  const char* reading_cc;  // points at reading_cc_buffer
  char reading_cc_buffer[VIEW_ADDRESS_LINE_SIZE];
  const char* reading_label;
  const char* reading_read_label;
  const char* reading_payment_label;
  const char* reading_stored_until;
  int32_t reading_on_servers;
  int32_t reading_server_delete_busy;
  const char* reading_subject;
  const char* reading_body;
  KwixViewHandle* reading_view;      // may be null; set by the frame loop
  const char* reading_view_error;    // may be null; set by the frame loop
  int32_t reading_view_pending;      // the document view is being built; set by the frame loop
  const char* reading_font_notice;   // may be null; set by the frame loop
  float reading_scroll;
  float reading_zoom;
  float reading_content_height;
  float reading_view_height;
  int32_t reading_menu_open;
  int32_t reading_menu_has_link;
  float reading_menu_point[2];
  float compose_preview_zoom;    // set by the frame loop
  int32_t compose_preview_page;  // set by the frame loop
  int32_t attachment_count;
  AttachmentCard attachment_cards[VIEW_ATTACHMENT_CARDS];
  int32_t reading_server_delete_confirm;  // the open message's server delete awaits its second click

  // Status bar, settings texts and server control panel
  const char* status_nodes_text;
  const char* status_servers_text;
  const char* status_coin_files_text;
  const char* status_wallet_text;
  const char* status_lockers_text;
  const char* status_staked_text;
  int32_t nodes_up;
  int32_t nodes_total;
  int32_t servers_up;
  int32_t servers_total;
  int32_t coin_files_encrypted;
  int32_t nodes_failing;
  int32_t servers_failing;
  int32_t password_key_loaded;
  int32_t encrypted_file_count;
  int32_t plaintext_file_count;
  int32_t export_file_count;
  const char* coin_protection_text;
  const char* coin_protection_image;
  const char* default_wallet_path;
  const char* logs_path;
  int32_t settings_section;
  int32_t symbols_open;
  const char* mail_id_path;
  const char* wallets_path;
  const char* themes_path;
  const char* server_path;
  int32_t server_port;
  const char* disclaimer_text;
  const char* privacy_text;
  const char* status_error_text;
  // The banner above the panes while another Ombrix on this machine receives
  // for this mailbox; empty when this window receives.
  const char* receiver_refused_text;
  // The banner naming coins of an interrupted locker upload that the start
  // found in their locker, with the code to keep; empty for none.
  const char* locker_note_text;
  const ServerPanelState* server_panel;
  uint32_t node_mask;    // bit i: node i answered well
  uint32_t server_mask;  // bit i: server i answered well
  int32_t net_check_running;  // a network check runs; nothing tracks one yet, so 0
  const char* coin_protection_detail;  // the detail line under the protection state
};

// ---------------------------------------------------------------------------
// Building

// Clears `view` and fills it from `state`. Nothing for a null `view`; a null
// `state` leaves the record cleared. Reads the state only; allocates nothing.
void view_model_build(const AppState* state, ViewModel* view);
// The total the list header shows for a folder: the page query's while it
// has one, else the folder's.
int32_t list_header_total(const FolderBlock& block);
// The compose, sending, contacts and contact-prompt groups; called by
// view_model_build with the record already cleared.
void view_model_build_compose(const AppState* state, ViewModel* view);
// The wallet, transactions, themes, profile, setup, security, lists, help and
// title-bar groups; called by view_model_build with the record already
// cleared. Sets theme_label from theme_index.
void view_model_build_account(const AppState* state, ViewModel* view);
// SendRow.percent of every filled send row, from the progress record of the
// compose send or of the row's tracker; called by view_model_build_compose.
void view_model_build_send_percents(const AppState* state, ViewModel* view);

// Snapshot
// Copies the whole record; every pointer of `from` that points inside `from`
// points at the same place inside `to`, all others are copied unchanged.
// Nothing when either is null or both are the same record.
void view_model_copy(const ViewModel* from, ViewModel* to);

// Shared pieces
// The avatar key of a mailbox address text (layers -1 when it does not
// parse; a null text counts as not parsing).
AvatarKey avatar_key_from_address(const char* address);
// "BIT CLASS" .. "GIGA CLASS" for class codes 1..5, "" otherwise.
const char* class_badge_text(int32_t class_code);
// The drawable state of a bound field; text "" for a missing or unbound one.
FieldView field_view_of(const TextField* field);

// contact_display_name, recipients_display and detail_line_add.
#include "gui/view_text.h"
