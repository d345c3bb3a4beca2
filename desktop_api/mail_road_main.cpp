// ombrix-mail-road: the road of one message through the core facade, one
// side per process. "send" starts the core on a data root and sends a
// message with attachments through desktop_api_send_email; "receive" starts
// the core on another data root, lets it receive, and prints the first
// stored message as the core stored it. Both use the network named by the
// root's Client_Data/kaldu_ips.csv (written by ombrix-testnet --data-dir).
// --help lists the options.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/task_file.h"
#include "core/wire_codec.h"
#include "desktop_api/core_startup.h"
#include "desktop_api/desktop_send_task.h"
#include "desktop_api/message_reads.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/receiving.h"
#include "desktop_api/transfer_requests.h"
#include "transfer/upload_worker.h"

namespace {

constexpr int kDefaultWaitSeconds = 120;

// The caller picks the stream: stdout when help was asked for, stderr when the arguments were
// wrong.
void usage(FILE* out) {
  fprintf(out,
          "usage: ombrix-mail-road send --data-root ROOT --to ADDRESS[;ADDRESS...] [--attach FILE]...\n"
          "                             [--subject TEXT] [--body TEXT]\n"
          "       ombrix-mail-road receive --data-root ROOT [--wait SECONDS] [--save-to DIR]\n"
          "Starts the core facade on ROOT (its Client_Data holds the wallets and the node list) and\n"
          "sends one message, or receives and prints the first stored message (default wait %d s);\n"
          "--save-to saves its attachments into DIR under their names.\n",
          kDefaultWaitSeconds);
}

// An empty string means the option was not given. root is required in both modes and to only for a
// send; an empty save_to means that no attachment is saved. The other defaults are used as they
// stand.
struct Args {
  std::string mode, root, to, subject = "The road of one message", body = "Sent through the core facade.";
  std::vector<std::string> attachments;
  std::string save_to;
  int wait_seconds = kDefaultWaitSeconds;
};

// -1 to go on, else the exit code.
int parse_args(int argc, char** argv, Args* args) {
  // Help is recognised only as the first argument; after a mode it counts as an unknown option and
  // ends with exit code 2.
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  if (argc < 2 || (strcmp(argv[1], "send") != 0 && strcmp(argv[1], "receive") != 0)) {
    usage(stderr);
    return 2;
  }
  args->mode = argv[1];
  for (int i = 2; i < argc; i++) {
    const char* arg = argv[i];
    // A known option that comes last has no value, matches no branch and ends in the error below.
    // Otherwise ++i takes the next argument as the value whatever it looks like, so "--subject
    // --body" sets the subject to "--body".
    const bool has_value = i + 1 < argc;
    if (strcmp(arg, "--data-root") == 0 && has_value) {
      args->root = argv[++i];
    } else if (strcmp(arg, "--to") == 0 && has_value) {
      args->to = argv[++i];
    } else if (strcmp(arg, "--attach") == 0 && has_value) {
      args->attachments.push_back(argv[++i]);
    } else if (strcmp(arg, "--subject") == 0 && has_value) {
      args->subject = argv[++i];
    } else if (strcmp(arg, "--body") == 0 && has_value) {
      args->body = argv[++i];
    } else if (strcmp(arg, "--save-to") == 0 && has_value) {
      args->save_to = argv[++i];
    } else if (strcmp(arg, "--wait") == 0 && has_value) {
      // atoi gives 0 for text that does not start with a number, and the check after the loop
      // turns down anything below 1.
      args->wait_seconds = atoi(argv[++i]);
    } else {
      fprintf(stderr, "ombrix-mail-road: unknown option or missing value: %s\n", arg);
      usage(stderr);
      return 2;
    }
  }
  // The attachment count has to be limited here, because run_send fills the request's
  // attachment_paths by index without a check of its own.
  if (args->root.empty() || (args->mode == "send" && args->to.empty()) ||
      args->attachments.size() > SEND_EMAIL_MAX_ATTACHMENTS || args->wait_seconds < 1) {
    usage(stderr);
    return 2;
  }
  return -1;
}

// On false the context may be partly started; main still passes it to core_stop, so nothing is
// undone here.
bool core_start(DesktopApiContext* ctx, const std::string& root) {
  // The object uploads and downloads run on the transfer engine's workers;
  // the core's start-up does not install them yet.
  transfer_manager_install_default_runners();
  DesktopApiResult result{};
  if (desktop_api_init(ctx, root.c_str(), 0, nullptr, nullptr, &result) != DESKTOP_API_OK) {
    fprintf(stderr, "ombrix-mail-road: the core did not start: %s\n", result.message);
    return false;
  }
  // An OK from the init is not enough to go on: the core can still be locked or lack its database
  // or transport, and run_send and run_receive do not check these themselves.
  if (context_flag_load(ctx->locked) || !ctx->ready || !ctx->mail_db_open || !ctx->transport_installed) {
    fprintf(stderr, "ombrix-mail-road: the core is not ready (locked=%u db=%u transport=%u)\n",
            (unsigned)context_flag_load(ctx->locked), ctx->mail_db_open, ctx->transport_installed);
    return false;
  }
  printf("Core started on %s\n", ctx->client_data_path);
  return true;
}

// Receiving is stopped before the core it runs on, and the reason is written before the shutdown
// call so that it is in place when that runs. main calls this on every path after the context is
// made, also after a failed start or a send that never started receiving.
void core_stop(DesktopApiContext* ctx) {
  desktop_api_beacon_stop(ctx);
  snprintf(ctx->shutdown_reason, sizeof ctx->shutdown_reason, "%s", DESKTOP_SHUTDOWN_USER_REQUEST);
  desktop_api_shutdown(ctx);
}

// The request holds pointers into args and no copies, so args must stay alive and unchanged during
// the call; it belongs to main and does.
int run_send(DesktopApiContext* ctx, const Args& args) {
  SendEmailRequest request{};
  request.recipients = args.to.c_str();
  request.subject = args.subject.c_str();
  request.body = args.body.c_str();
  request.compression_mode = 2;
  request.attachment_count = int32_t(args.attachments.size());
  for (size_t i = 0; i < args.attachments.size(); i++) request.attachment_paths[i] = args.attachments[i].c_str();
  SendEmailHandle handle{};
  DesktopApiResult result{};
  if (desktop_api_send_email(ctx, &request, &handle, &result) != DESKTOP_API_OK) {
    fprintf(stderr, "ombrix-mail-road: the send was refused: %s\n", result.message);
    return 1;
  }
  // An accepted request is not yet a sent message, so the exit code comes from the task's status.
  // It is read once, without polling: any status other than success gives 1, and so does the empty
  // string if the read fills in nothing.
  char status[TASK_STATUS_SIZE] = "";
  char message[TASK_MESSAGE_SIZE] = "";
  task_read_status(handle.task_id, status, sizeof status, nullptr, message, sizeof message);
  printf("Send task %s: %s (%s)\n", handle.task_id, status, message);
  return strcmp(status, TASK_STATUS_SUCCESS) == 0 ? 0 : 1;
}

// The program tests search the output for these lines, spaces included, so a changed label or
// indent breaks them.
void print_message(const ApiMessageDetail& m) {
  printf("Stored message\n");
  printf("  From:        %s\n", m.sender);
  printf("  To:          %s\n", m.to_list);
  printf("  Subject:     %s\n", m.subject);
  printf("  Body:        %s\n", m.body);
  printf("  Attachments: %u\n", m.attachment_count);
  for (uint32_t i = 0; i < m.attachment_count; i++) {
    printf("    %s (%lld bytes)\n", m.attachments[i].name, (long long)m.attachments[i].size);
  }
}

// Saves every attachment of the message into --save-to under its name; a
// save that fails is tried again until the wait is over.
int save_attachments(DesktopApiContext* ctx, const ApiMessageDetail& m, const Args& args) {
  // 16 bytes make 32 hex digits, plus the terminating zero.
  char guid[33];
  hex_encode_upper(m.guid, 16, guid);
  for (uint32_t i = 0; i < m.attachment_count; i++) {
    const std::string path = args.save_to + "/" + m.attachments[i].name;
    DesktopApiResult result{};
    ApiSavedAttachment saved{};
    bool done = false;
    // The wait is counted anew for each attachment and covers only the pauses, not the time spent
    // in the calls. With --wait 120 and two attachments, the pauses can add up to 240 seconds.
    for (int second = 0; second < args.wait_seconds && !done; second++) {
      done = desktop_api_download_attachment(ctx, guid, m.attachments[i].attachment_id, path.c_str(), &saved,
                                             &result) == DESKTOP_API_OK;
      if (!done) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // The first attachment that cannot be saved ends the run: later ones are not tried, and those
    // already saved stay. The message printed is that of the last try.
    if (!done) {
      fprintf(stderr, "ombrix-mail-road: %s could not be saved: %s\n", m.attachments[i].name, result.message);
      return 1;
    }
    printf("Saved %s\n", m.attachments[i].name);
  }
  return 0;
}

int run_receive(DesktopApiContext* ctx, const Args& args) {
  DesktopApiResult result{};
  // The core may already be receiving, and then no start is needed. The flag is read again after a
  // failed start, because receiving that is on by then is all this function needs.
  if (!context_flag_load(ctx->receiving) && desktop_api_beacon_start(ctx, &result) != DESKTOP_API_OK &&
      !context_flag_load(ctx->receiving)) {
    fprintf(stderr, "ombrix-mail-road: receiving did not start: %s\n", result.message);
    return 1;
  }
  // A program test waits for "Receiving (" to know that the receiver is up, so this line must come
  // after the start has succeeded.
  printf("Receiving (waiting up to %d s for a message)\n", args.wait_seconds);
  ApiMessageSummary rows[1];
  int32_t count = 0;
  // Ten polls a second: --wait 120 gives 1200 polls, 100 ms apart. A listing that fails counts as
  // no message yet and is tried again. A message stored by an earlier run is found on the first
  // poll, without any wait.
  for (int i = 0; i < args.wait_seconds * 10; i++) {
    if (list_messages(ctx, 0, 1, 0, rows, 1, &count, &result) == DESKTOP_API_OK && count > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (count == 0) {
    fprintf(stderr, "ombrix-mail-road: no message arrived within %d s\n", args.wait_seconds);
    return 1;
  }
  auto detail = std::make_unique<ApiMessageDetail>();
  if (get_message(ctx, rows[0].guid, detail.get(), &result) != DESKTOP_API_OK) {
    fprintf(stderr, "ombrix-mail-road: the stored message cannot be read: %s\n", result.message);
    return 1;
  }
  print_message(*detail);
  // Without --save-to, printing the message is enough for exit code 0; otherwise the saving
  // decides.
  return args.save_to.empty() ? 0 : save_attachments(ctx, *detail, args);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  const int exit_code = parse_args(argc, argv, &args);
  // 0 after help and 2 after wrong arguments both end the program here, before a context exists;
  // only -1 goes on.
  if (exit_code >= 0) return exit_code;
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it happens, also into a pipe
  log_set_level(LOG_WARN);
  auto ctx = std::make_unique<DesktopApiContext>();
  // Stays 1 when the core does not start, so a failed start and a failed send or receive give the
  // same exit code.
  int status = 1;
  if (core_start(ctx.get(), args.root)) status = args.mode == "send" ? run_send(ctx.get(), args) : run_receive(ctx.get(), args);
  core_stop(ctx.get());
  return status;
}
