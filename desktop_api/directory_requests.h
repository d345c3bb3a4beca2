// Directory requests: read and publish directory profiles, search the
// directory by name (the local mirror first, the nodes only when the mirror
// has nothing), and keep the user's block ("black") and allow ("white")
// lists on the nodes.
//
// Reads are keyed with a coin of the Default wallet, else of any registered
// wallet, else the mailbox identity coin; writes and the lists need the
// identity coin. Every request refuses while locked or offline-unconfirmed
// and needs the node transport (the search only when it must ask the
// nodes). Writes count as failed when no node accepted them.
//
// Called on the GUI job thread; each call blocks until its node requests end.
#pragma once

#include <cstdint>

#include "desktop_api/desktop_api_context.h"

enum {
  API_DIRECTORY_SEARCH_MAX = 32,  // users one search returns
  API_DIRECTORY_LIST_MAX = 64,    // list entries one read returns
  API_NAME_SIZE = 64,
  API_PROFILE_DESCRIPTION_SIZE = 512,
  API_FEE_TEXT_SIZE = 32,
  API_DIRECTORY_ADDRESS_SIZE = 64,
};

struct ApiProfile {
  int32_t found;
  int32_t coin_class;
  uint32_t serial_number;
  char first_name[API_NAME_SIZE];
  char last_name[API_NAME_SIZE];
  char description[API_PROFILE_DESCRIPTION_SIZE];
  char inbox_fee[API_FEE_TEXT_SIZE];  // TK text
  int32_t first_symbol;
  int32_t second_symbol;
  int32_t class_rejection;
  int32_t node_count;  // nodes that agreed (read) or accepted (post)
  int64_t created_at;
  int64_t updated_at;
  char address[API_DIRECTORY_ADDRESS_SIZE];
};

struct ApiProfileInput {
  const char* first_name;
  const char* last_name;
  const char* description;
  const char* inbox_fee;  // TK text; empty means "0"
  int32_t first_symbol;
  int32_t second_symbol;
  int8_t class_rejection;
};

struct ApiDirectoryUser {
  int32_t coin_class;
  int32_t serial_number;
  char first_name[API_NAME_SIZE];
  char last_name[API_NAME_SIZE];
  char description[API_PROFILE_DESCRIPTION_SIZE];
  char inbox_fee[API_FEE_TEXT_SIZE];
  char address[API_DIRECTORY_ADDRESS_SIZE];
};

struct ApiListEntry {
  int32_t coin_class;
  int32_t serial_number;
  char list_name[8];  // "black" or "white"
  char address[API_DIRECTORY_ADDRESS_SIZE];
};

DesktopApiCode desktop_api_profile_get(DesktopApiContext* context, int32_t coin_class, uint32_t serial_number,
                                       ApiProfile* out, DesktopApiResult* result);
DesktopApiCode desktop_api_profile_post(DesktopApiContext* context, const ApiProfileInput* input, ApiProfile* out,
                                        DesktopApiResult* result);
// At most min(capacity, 32) users.
DesktopApiCode desktop_api_hyl_search(DesktopApiContext* context, const char* first_name, const char* last_name,
                                      ApiDirectoryUser* rows, int capacity, int* count_out, DesktopApiResult* result);
DesktopApiCode desktop_api_hyl_list_get(DesktopApiContext* context, ApiListEntry* rows, int capacity, int* count_out,
                                        DesktopApiResult* result);
// `list_type` "black" or "white", any case.
DesktopApiCode desktop_api_hyl_list_set(DesktopApiContext* context, int32_t coin_class, uint32_t serial_number,
                                        const char* list_type, char* text, size_t text_size, DesktopApiResult* result);
DesktopApiCode desktop_api_hyl_list_remove(DesktopApiContext* context, int32_t coin_class, uint32_t serial_number,
                                           char* text, size_t text_size, DesktopApiResult* result);
