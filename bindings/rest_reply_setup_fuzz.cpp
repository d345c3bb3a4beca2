// libFuzzer target for the setup, update and support reply readers and the
// request-side encoders that see outside text: the reply is outside input, so
// arbitrary bytes go to each. Properties: no crash, no sanitizer report,
// every text a reader or encoder writes terminated within its field.

#include <cstdint>
#include <cstring>
#include <string>

#include "bindings/rest_readers.h"
#include "bindings/rest_reply_fuzz_support.h"
#include "bindings/rest_transport.h"

namespace {

using rest_reply_fuzz::check;
using rest_reply_fuzz::terminated;

struct Records {
  SetupStatus setup;
  UpdateInfo update;
  char message[64];
  char text[64];
  char form[512];
  char list[RECIPIENT_LIST_SIZE];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply = rest_reply_fuzz::reply_text(data, size);
  const char* text = reply.c_str();
  Records* r = rest_reply_fuzz::patterned_records<Records>();

  memset(&r->setup, 0, sizeof r->setup);
  rest_parse_disclaimer(text, &r->setup);
  rest_parse_usb_config(text, &r->setup);
  rest_parse_setup_encryption(text, &r->setup);
  rest_parse_provision_status(text, &r->setup);
  rest_parse_version_check(text, &r->setup);
  check(terminated(r->setup.disclaimer) && terminated(r->setup.program) && terminated(r->setup.current_version) &&
        terminated(r->setup.latest_version) && terminated(r->setup.root_path) && terminated(r->setup.key_state));
  rest_parse_update_info(text, text, &r->update);
  check(terminated(r->update.program) && terminated(r->update.message) && terminated(r->update.staged_version) &&
        terminated(r->update.package_path) && terminated(r->update.sha256));
  rest_parse_support_zip(text, r->text, sizeof r->text, r->message, sizeof r->message);
  check(terminated(r->text) && terminated(r->message));

  if (json_object_to_query(text, r->form, sizeof r->form) == 1) check(terminated(r->form));
  recipient_list_normalize(text, r->list);
  check(terminated(r->list));
  return 0;
}
