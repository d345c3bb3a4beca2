// Label and lookup tables of the GUI: sounds, menus, destinations, list
// filters and sort keys.
#pragma once

#include <cstdint>

#include "bindings/core_ops.h"

int32_t sound_choice_count();
const char* sound_choice_file(int32_t index);
int32_t menu_bar_count();
int32_t destination_available(int32_t destination);
int32_t list_sort_is_text(int32_t key);
void list_options_clear_filters(MessageFilter* options);
int32_t list_options_is_default(const MessageFilter* options);
int32_t list_order_code(const MessageFilter* options);
