// The GUI's fixed vocabulary: notification sounds, the menu bar, built-in
// links, setup step texts, named title-bar colours, the message list's filter
// chips and sort keys, and the ListOptions helpers. Constant data behind small
// accessors; each answers a safe default outside its range, allocates nothing
// and changes no state. Returned texts are static and live for the program.
// Any thread (nothing here is mutable). The contacts index lookup lives with
// the index in app_state.h (contacts_index_find).
#pragma once

#include <cstdint>

#include "gui/app_state.h"

// Notification sounds. The stored setting is the file name.
int32_t sound_choice_count();
// "none" outside the table.
const char* sound_choice_file(int32_t index);
// "" outside the table.
const char* sound_choice_label(int32_t index);
// Row of a stored file name: empty or missing 1 (default), older names map
// onto the current rows, anything unknown 0 (no sound).
int32_t sound_choice_index(const char* file_name);

// Menu bar. Items carry the action codes that menu_action runs.
int32_t menu_bar_count();
const char* menu_bar_title(int32_t menu);
int32_t menu_bar_item_count(int32_t menu);
int32_t menu_bar_item_action(int32_t menu, int32_t item);
const char* menu_bar_item_label(int32_t menu, int32_t item);
const char* menu_bar_item_shortcut(int32_t menu, int32_t item);
// 1 when a line is drawn above the item.
int32_t menu_bar_item_separator(int32_t menu, int32_t item);
// 1 for the action codes that are never available.
int32_t menu_action_unavailable(int32_t action);
// 1 for destinations 0..7.
int32_t destination_available(int32_t destination);

// Built-in links: 0 purchase page, 1 support e-mail, 2 support mailbox
// (class-word form), 3 registration page; "" for any other index.
const char* builtin_link_text(int32_t index);
// Text of the setup controller's check step; "Finishing up..." past the table.
const char* setup_step_text(int32_t step);

// Named colours ("#RRGGBB" in capitals and a name).
int32_t named_colour_count();
const char* named_colour_hex(int32_t index);
const char* named_colour_name(int32_t index);
// Name of the first row with the same colour; "" when none or when the text
// is not a valid "#RRGGBB".
const char* named_colour_for_hex(const char* text);
// 1 for "#" and exactly six hex digits of either case, with the bytes in the
// outs that are given; 0 otherwise (outs untouched).
int32_t colour_parse_hex(const char* text, uint8_t* red, uint8_t* green, uint8_t* blue);

// Message list filter chips (state 0 any, 1 positive, 2 negative) and sort
// keys (0 Date, 1 Income, 2 Sender, 3 Subject).
enum : int32_t {
  LIST_SORT_DATE = 0,
  LIST_SORT_INCOME = 1,
  LIST_SORT_SENDER = 2,
  LIST_SORT_SUBJECT = 3,
};
int32_t list_filter_count();
int32_t list_sort_count();
const char* list_filter_title(int32_t chip);
const char* list_filter_choice_label(int32_t chip, int32_t state);
const char* list_sort_title(int32_t key);
const char* list_sort_label(int32_t key, int32_t direction);
// 1 when the key sorts text (a new text key starts in direction 1).
int32_t list_sort_is_text(int32_t key);

// ListOptions
// Clears the five chips and unread-first; sort key and direction stay.
void list_options_clear_filters(ListOptions* options);
int32_t list_options_filter_count(const ListOptions* options);
int32_t list_options_is_default(const ListOptions* options);
// The list order that travels with every list job: 1 unread first, 2 Income
// sort, 3 Starred chip on, else 0.
int32_t list_order_code(const ListOptions* options);
