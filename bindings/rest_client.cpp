// The REST client's message id map.
#include "bindings/rest_client.h"

#include <cstring>

void rest_idmap_remember(RestClient* client, uint64_t key, const char* email_id) {
  if (!client) return;
  for (int32_t i = 0; i < client->id_count; i++) {
    if (client->id_map[i].key == key) {
      str_copy_bounded(client->id_map[i].email_id, REST_EMAIL_ID_SIZE, email_id);
      return;
    }
  }
  if (client->id_count == REST_IDMAP_SIZE) {
    memmove(&client->id_map[0], &client->id_map[1], sizeof(RestIdEntry) * (REST_IDMAP_SIZE - 1));
    client->id_count--;
  }
  RestIdEntry* entry = &client->id_map[client->id_count++];
  entry->key = key;
  str_copy_bounded(entry->email_id, REST_EMAIL_ID_SIZE, email_id);
}

const char* rest_idmap_find(const RestClient* client, uint64_t key) {
  if (!client) return nullptr;
  for (int32_t i = 0; i < client->id_count; i++) {
    if (client->id_map[i].key == key) return client->id_map[i].email_id;
  }
  return nullptr;
}
