// libFuzzer target for the contact and directory reply readers, the
// description decoder and the status bar readers: the reply is outside
// input, so arbitrary bytes go to each. Properties: no crash, no sanitizer
// report, every text a reader writes terminated within its field and counts
// within the room given.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bindings/rest_readers.h"
#include "bindings/rest_reply_fuzz_support.h"

namespace {

using rest_reply_fuzz::check;
using rest_reply_fuzz::terminated;

struct Records {
  ContactRow contacts[4];
  DirectoryUser user;
  DirectorySearchRow search[4];
  CoreHylListEntry lists[4];
  char message[64];
  char text[64];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply = rest_reply_fuzz::reply_text(data, size);
  const char* text = reply.c_str();
  Records* r = rest_reply_fuzz::patterned_records<Records>();
  int32_t count = -1;

  rest_parse_contacts(text, r->contacts, 4, &count);
  check(count >= 0 && count <= 4);
  for (int32_t i = 0; i < count; i++) {
    const ContactRow& c = r->contacts[i];
    check(terminated(c.first_name) && terminated(c.last_name) && terminated(c.address) &&
          terminated(c.description) && terminated(c.class_text));
  }
  ContactIndexEntry* entries = nullptr;
  if (rest_parse_contact_index(text, &entries, &count) == CORE_CODE_DONE) {
    for (int32_t i = 0; i < count; i++) check(terminated(entries[i].display_name));
  }
  free(entries);
  rest_parse_directory_user(text, &r->user, r->message, sizeof r->message);
  check(terminated(r->user.first_name) && terminated(r->user.last_name) && terminated(r->user.description) &&
        terminated(r->user.inbox_fee) && terminated(r->message));
  rest_parse_directory_search(text, r->search, 4, &count, r->message, sizeof r->message);
  check(count >= 0 && count <= 4);
  for (int32_t i = 0; i < count; i++) {
    check(terminated(r->search[i].description) && terminated(r->search[i].address) &&
          terminated(r->search[i].inbox_fee));
  }
  rest_parse_hyl_list(text, r->lists, 4, &count, nullptr, 0);
  check(count >= 0 && count <= 4);
  for (int32_t i = 0; i < count; i++) check(terminated(r->lists[i].list_type) && terminated(r->lists[i].address));

  base64_decode_any(text, r->text, sizeof r->text);
  check(terminated(r->text));

  int32_t a = 0, b = 0, c = 0;
  rest_parse_echo(text, &a, &b);
  rest_parse_local_status(text, &a, &b, &c);
  rest_parse_encryption_status(text, &a, &b, &c);
  return 0;
}
