#include "desktop_api/directory_requests.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "coins/key_coin.h"
#include "core/amount_text.h"
#include "desktop_api/desktop_request_rules.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/mailbox_text.h"
#include "directory/hyl_client.h"
#include "directory/hyl_local.h"
#include "directory/mail_identity.h"

namespace {

constexpr const char* kNoKey = "no encryption key available";
constexpr const char* kReadFailed =
    "Directory read failed: no two valid replies agreed from up to six reachable servers. Retry.";
constexpr size_t kNameLimit = 64;          // names must be shorter
constexpr size_t kDescriptionLimit = 512;  // descriptions may be this long
constexpr int kSymbolLimit = 256;

// Directory requests refuse while offline-unconfirmed too, and need the nodes.
constexpr uint32_t kDirectory = DESKTOP_REQUEST_REFUSE_OFFLINE | DESKTOP_REQUEST_NEEDS_TRANSPORT;

bool admit(const DesktopApiContext* context, DesktopApiResult* result, const char* args, uint32_t needs, bool args_ok,
           DesktopApiCode* code, char* text = nullptr, size_t text_size = 0) {
  DesktopRequestRule rule = {args, needs, nullptr, text, text_size};
  return desktop_request_admit(context, &rule, args_ok, result, code);
}

// Owns a key coin for one request and wipes it at the end.
struct KeyHold {
  EncryptionKeyCoin key{};
  bool held = false;
  ~KeyHold() { encryption_key_result_clear(&key); }
};

// For reads: a coin of the Default wallet, of any registered wallet, else the
// mailbox identity coin.
bool directory_read_key(KeyHold* hold) {
  EncryptionKeyQuery query;
  encryption_key_query_init(&query);
  query.wallet_path = inproc_paths()->default_wallet;
  query.search_other_wallets = true;
  hold->held = encryption_key_get(&query, &hold->key) == RESULT_SUCCESS;
  if (!hold->held) hold->held = mail_identity_get(inproc_paths()->wallets, &hold->key, nullptr) == RESULT_SUCCESS;
  return hold->held;
}

// For writes: the mailbox identity coin (the cached identity, else resolved
// from the Wallets folder).
bool directory_identity_key(KeyHold* hold, MailIdentity* identity) {
  hold->held = mail_identity_get(inproc_paths()->wallets, &hold->key, identity) == RESULT_SUCCESS;
  return hold->held;
}

void fee_text(int64_t units, char* out, int size) { tk_units_to_text(units, out, size); }

void fill_profile_from_record(const HylUserRecord& record, int node_count, ApiProfile* out) {
  out->found = 1;
  out->coin_class = record.denomination;
  out->serial_number = record.serial_number;
  str_copy_trunc(out->first_name, record.first_name, sizeof out->first_name);
  str_copy_trunc(out->last_name, record.last_name, sizeof out->last_name);
  str_copy_trunc(out->description, record.description, sizeof out->description);
  fee_text(record.inbox_fee, out->inbox_fee, sizeof out->inbox_fee);
  out->first_symbol = record.first_symbol;
  out->second_symbol = record.second_symbol;
  out->class_rejection = record.class_rejection;
  out->node_count = node_count;
  out->created_at = record.created_at;
  out->updated_at = record.updated_at;
  mailbox_address_text(out->address, sizeof out->address, record.serial_number, record.denomination);
}

void mirror_upsert(const HylUserRecord& record) {
  if (hyl_local_is_open()) hyl_local_upsert(&record);
}

void fill_user(const HylUserRecord& record, ApiDirectoryUser* row) {
  memset(row, 0, sizeof *row);
  row->coin_class = record.denomination;
  row->serial_number = static_cast<int32_t>(record.serial_number);
  str_copy_trunc(row->first_name, record.first_name, sizeof row->first_name);
  str_copy_trunc(row->last_name, record.last_name, sizeof row->last_name);
  str_copy_trunc(row->description, record.description, sizeof row->description);
  fee_text(record.inbox_fee, row->inbox_fee, sizeof row->inbox_fee);
  mailbox_address_text(row->address, sizeof row->address, record.serial_number, record.denomination);
}

// The mirror's users whose names match; 0 when the mirror is closed or has none.
int search_mirror(const char* first_name, const char* last_name, HylUserRecord* records, int limit) {
  if (!hyl_local_is_open()) return 0;
  HylSearchFilter filter;
  hyl_local_search_filter_init(&filter);
  if (first_name != nullptr && first_name[0] != '\0') filter.first_name = first_name;
  if (last_name != nullptr && last_name[0] != '\0') filter.last_name = last_name;
  filter.limit = limit;
  int count = 0;
  if (hyl_local_search(&filter, records, limit, &count, nullptr, nullptr) != RESULT_SUCCESS) return 0;
  return count;
}

// When the mirror knows the identity's record, the time it was created; else `fallback`.
int64_t mirror_created_at(int8_t denomination, uint32_t serial_number, int64_t fallback) {
  if (!hyl_local_is_open()) return fallback;
  HylSearchFilter filter;
  hyl_local_search_filter_init(&filter);
  filter.denomination = denomination;
  filter.serial_number = serial_number;
  filter.limit = 1;
  HylUserRecord found{};
  int count = 0;
  if (hyl_local_search(&filter, &found, 1, &count, nullptr, nullptr) != RESULT_SUCCESS || count != 1 ||
      found.created_at <= 0)
    return fallback;
  return found.created_at;
}

bool some_node_accepted(CoreResult rc, const HylNodeLog& log) { return rc == RESULT_SUCCESS && log.pass_count > 0; }

}  // namespace

DesktopApiCode desktop_api_profile_get(DesktopApiContext* context, int32_t coin_class, uint32_t serial_number,
                                       ApiProfile* out, DesktopApiResult* result) {
  const char* args = "profile get args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, DESKTOP_REQUEST_REFUSE_OFFLINE, out != nullptr, &code)) return code;
  if (serial_number == 0) return desktop_api_result_set(result, 1, "serial_number required");
  if (!context->transport_installed) return desktop_api_result_set(result, 7, DESKTOP_API_NO_TRANSPORT_TEXT);
  memset(out, 0, sizeof *out);
  out->coin_class = coin_class;
  out->serial_number = serial_number;
  mailbox_address_text(out->address, sizeof out->address, serial_number, coin_class);
  KeyHold key;
  if (!directory_read_key(&key)) return desktop_api_result_set(result, 2, kNoKey);
  HylUserRecord record{};
  int found = 0;
  HylNodeLog log{};
  if (hyl_user_get(static_cast<int8_t>(coin_class), serial_number, &key.key, &record, &found, &log) != RESULT_SUCCESS)
    return desktop_api_result_set(result, 6, kReadFailed);
  if (!found) return desktop_api_result_set(result, 3, "no directory record");
  fill_profile_from_record(record, log.pass_count, out);
  mirror_upsert(record);
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_profile_post(DesktopApiContext* context, const ApiProfileInput* input, ApiProfile* out,
                                        DesktopApiResult* result) {
  const char* args = "profile post args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, kDirectory, input != nullptr && out != nullptr, &code)) return code;
  memset(out, 0, sizeof *out);
  const char* fee = input->inbox_fee != nullptr && input->inbox_fee[0] != '\0' ? input->inbox_fee : "0";
  int64_t fee_units = 0;
  if (tk_units_from_text(fee, &fee_units) != RESULT_SUCCESS || fee_units < 0)
    return desktop_api_result_set(result, 1, "invalid fee");
  const char* first = input->first_name != nullptr ? input->first_name : "";
  const char* last = input->last_name != nullptr ? input->last_name : "";
  const char* description = input->description != nullptr ? input->description : "";
  if (strlen(first) >= kNameLimit || strlen(last) >= kNameLimit)
    return desktop_api_result_set(result, 1, "name too long");
  if (strlen(description) > kDescriptionLimit) return desktop_api_result_set(result, 1, "description too long");
  if (input->first_symbol < 0 || input->first_symbol >= kSymbolLimit || input->second_symbol < 0 ||
      input->second_symbol >= kSymbolLimit)
    return desktop_api_result_set(result, 1, "invalid symbol");
  KeyHold key;
  MailIdentity identity{};
  if (!directory_identity_key(&key, &identity)) return desktop_api_result_set(result, 2, DESKTOP_API_NO_IDENTITY_TEXT);
  HylNodeLog log{};
  CoreResult rc = hyl_user_post(&key.key, fee_units, static_cast<uint8_t>(input->first_symbol),
                                static_cast<uint8_t>(input->second_symbol), input->class_rejection, first, last,
                                description, &key.key, &log);
  if (rc != RESULT_SUCCESS) return desktop_api_result_set(result, 6, "directory post failed");
  if (log.pass_count == 0) return desktop_api_result_set(result, 6, "no KALDU accepted the profile");

  HylUserRecord record{};
  record.denomination = static_cast<int8_t>(identity.denomination);
  record.serial_number = identity.serial_number;
  record.inbox_fee = fee_units;
  record.first_symbol = static_cast<uint8_t>(input->first_symbol);
  record.second_symbol = static_cast<uint8_t>(input->second_symbol);
  record.class_rejection = input->class_rejection;
  // A save changes the profile; it was created when it was first saved.
  record.updated_at = static_cast<int64_t>(time(nullptr));
  record.created_at = mirror_created_at(record.denomination, record.serial_number, record.updated_at);
  str_copy_trunc(record.first_name, first, sizeof record.first_name);
  str_copy_trunc(record.last_name, last, sizeof record.last_name);
  str_copy_trunc(record.description, description, sizeof record.description);
  fill_profile_from_record(record, log.pass_count, out);
  str_copy_trunc(out->inbox_fee, fee, sizeof out->inbox_fee);  // as given
  mirror_upsert(record);
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_hyl_search(DesktopApiContext* context, const char* first_name, const char* last_name,
                                      ApiDirectoryUser* rows, int capacity, int* count_out, DesktopApiResult* result) {
  if (count_out != nullptr) *count_out = 0;
  const char* args = "hyl search args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, DESKTOP_REQUEST_REFUSE_OFFLINE,
             rows != nullptr && count_out != nullptr && capacity > 0, &code))
    return code;
  memset(rows, 0, sizeof *rows * static_cast<size_t>(capacity));
  bool has_first = first_name != nullptr && first_name[0] != '\0';
  bool has_last = last_name != nullptr && last_name[0] != '\0';
  if (!has_first && !has_last) return desktop_api_result_set(result, 1, "enter a first or last name");
  int limit = capacity < API_DIRECTORY_SEARCH_MAX ? capacity : API_DIRECTORY_SEARCH_MAX;
  std::vector<HylUserRecord> records(static_cast<size_t>(limit));

  int count = search_mirror(first_name, last_name, records.data(), limit);
  if (count == 0) {
    if (!context->transport_installed) return desktop_api_result_set(result, 7, DESKTOP_API_NO_TRANSPORT_TEXT);
    KeyHold key;
    if (!directory_read_key(&key)) return desktop_api_result_set(result, 2, kNoKey);
    HylNodeLog log{};
    if (hyl_user_search(has_first ? first_name : "", has_last ? last_name : "", limit, &key.key, records.data(), limit,
                        &count, &log) != RESULT_SUCCESS)
      return desktop_api_result_set(result, 6, "directory search failed");
  }
  if (count > limit) count = limit;
  for (int i = 0; i < count; ++i) fill_user(records[static_cast<size_t>(i)], &rows[i]);
  *count_out = count;
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_hyl_list_get(DesktopApiContext* context, ApiListEntry* rows, int capacity, int* count_out,
                                        DesktopApiResult* result) {
  if (count_out != nullptr) *count_out = 0;
  const char* args = "hyl list get args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, kDirectory, rows != nullptr && count_out != nullptr && capacity > 0, &code))
    return code;
  memset(rows, 0, sizeof *rows * static_cast<size_t>(capacity));
  KeyHold key;
  if (!directory_identity_key(&key, nullptr)) return desktop_api_result_set(result, 2, DESKTOP_API_NO_IDENTITY_TEXT);
  int room = capacity < API_DIRECTORY_LIST_MAX ? capacity : API_DIRECTORY_LIST_MAX;
  std::vector<HylListEntry> entries(static_cast<size_t>(room));
  int count = 0;
  HylNodeLog log{};
  if (hyl_list_get(&key.key, &key.key, entries.data(), room, &count, &log) != RESULT_SUCCESS)
    return desktop_api_result_set(result, 6, "list get failed");
  if (count > room) count = room;
  for (int i = 0; i < count; ++i) {
    const HylListEntry& entry = entries[static_cast<size_t>(i)];
    rows[i].coin_class = entry.denomination;
    rows[i].serial_number = static_cast<int32_t>(entry.serial_number);
    str_copy_trunc(rows[i].list_name, entry.list_type == HYL_LIST_BLACK ? "black" : "white", sizeof rows[i].list_name);
    mailbox_address_text(rows[i].address, sizeof rows[i].address, entry.serial_number, entry.denomination);
  }
  *count_out = count;
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_hyl_list_set(DesktopApiContext* context, int32_t coin_class, uint32_t serial_number,
                                        const char* list_type, char* text, size_t text_size, DesktopApiResult* result) {
  const char* args = "hyl list set args";
  DesktopApiCode code = DESKTOP_API_OK;
  bool args_ok = list_type != nullptr && list_type[0] != '\0' && serial_number != 0;
  if (!admit(context, result, args, kDirectory, args_ok, &code, text, text_size)) return code;
  uint8_t type = 0;
  if (strcasecmp(list_type, "black") == 0)
    type = HYL_LIST_BLACK;
  else if (strcasecmp(list_type, "white") == 0)
    type = HYL_LIST_WHITE;
  else
    return desktop_api_result_set(result, 1, "list_type must be white or black");
  KeyHold key;
  if (!directory_identity_key(&key, nullptr)) return desktop_api_result_set(result, 2, DESKTOP_API_NO_IDENTITY_TEXT);
  HylListEntry entry = {static_cast<int8_t>(coin_class), serial_number, type};
  HylNodeLog log{};
  if (!some_node_accepted(hyl_list_set(&key.key, &entry, 1, &key.key, &log), log))
    return desktop_api_result_set(result, 6, "could not add to the list");
  if (text != nullptr && text_size > 0) str_copy_trunc(text, "Added to list", text_size);
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_hyl_list_remove(DesktopApiContext* context, int32_t coin_class, uint32_t serial_number,
                                           char* text, size_t text_size, DesktopApiResult* result) {
  const char* args = "hyl list remove args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, kDirectory, serial_number != 0, &code, text, text_size)) return code;
  KeyHold key;
  if (!directory_identity_key(&key, nullptr)) return desktop_api_result_set(result, 2, DESKTOP_API_NO_IDENTITY_TEXT);
  HylAddress address = {static_cast<int8_t>(coin_class), serial_number};
  HylNodeLog log{};
  if (!some_node_accepted(hyl_list_remove(&key.key, &address, 1, &key.key, &log), log))
    return desktop_api_result_set(result, 6, "could not remove from the list");
  if (text != nullptr && text_size > 0) str_copy_trunc(text, "Removed from list", text_size);
  return DESKTOP_API_OK;
}
