// Contact requests: list, add, delete and favour the contacts of the local
// mail database. They refuse only while locked (not while
// offline-unconfirmed) and need no network; a closed database lists nothing
// and refuses the changes.
//
// Called on the GUI job thread; the mail database serialises access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop_api/desktop_api_context.h"

enum { API_CONTACT_POPULAR_MAX = 100 };

struct ApiContact {
  uint32_t serial_number;
  int32_t coin_class;  // 0 bit to 5 epic
  char first_name[64];
  char last_name[64];
  char address[64];  // the stored address, else the class-word form
  char description[128];
  char class_name[32];
  int32_t favorite;
  int32_t trust_level;
  int32_t send_count;
  int32_t suppress_name_prompt;
};

struct ApiContactInput {
  uint32_t serial_number;  // required
  int32_t coin_class;
  int32_t class_given;
  const char* first_name;  // each optional
  const char* last_name;
  const char* description;
  const char* class_name;
  int32_t trust_level;
  int32_t trust_given;
};

// Popular: favourites and the most used first, at most min(capacity, 100);
// else every contact by last and first name.
DesktopApiCode desktop_api_list_contacts(DesktopApiContext* context, int popular, ApiContact* rows, int capacity,
                                         int* count_out, DesktopApiResult* result);
// Class 1 when none is given. `out` optional.
DesktopApiCode desktop_api_add_contact(DesktopApiContext* context, const ApiContactInput* input, ApiContact* out,
                                       char* text, size_t text_size, DesktopApiResult* result);
DesktopApiCode desktop_api_delete_contact(DesktopApiContext* context, uint32_t serial_number, char* text,
                                          size_t text_size, DesktopApiResult* result);
DesktopApiCode desktop_api_favorite_contact(DesktopApiContext* context, uint32_t serial_number, int favorite,
                                            char* text, size_t text_size, DesktopApiResult* result);
