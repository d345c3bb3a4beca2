/*
 * Drives the admit's ladder and the two converters with contexts filled by hand, so no core,
 * network or database is started. A helper runs one admit on a deliberately dirty result and hands
 * back the decision, code and message for the tests to compare. The order of the checks is proved
 * by breaking several conditions at once and looking at which refusal answers.
 */
#include "desktop_api/desktop_request_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "desktop_api/context_flags.h"

namespace {

// Sets the flags the ladder wants, so that a test only has to break the ones it is about.
DesktopApiContext ready_context() {
  DesktopApiContext ctx{};
  ctx.ready = 1;
  ctx.services_started = 1;
  ctx.mail_db_open = 1;
  ctx.transport_installed = 1;
  ctx.transfer_manager_running = 1;
  return ctx;
}

// The message is copied into a string because the result it came from ends with the helper.
struct Admit {
  bool go;
  DesktopApiCode code;
  std::string message;
};

Admit admit(const DesktopApiContext* ctx, uint32_t needs, bool args_ok, char* text = nullptr, size_t size = 0) {
  DesktopRequestRule rule{"list_messages args", needs, "transfers not ready", text, size};
  DesktopApiResult result;
  // The 'x' fill makes a skipped clear visible: an admitted request passes with an empty message
  // only if the admit emptied it. The last byte is terminated so that reading an uncleared message
  // still ends.
  memset(&result, 'x', sizeof result);
  result.message[sizeof result.message - 1] = '\0';
  // 99 is none of the expected codes, so an admit that left *code_out unwritten would fail the
  // comparison below.
  DesktopApiCode code = 99;
  const bool go = desktop_request_admit(ctx, &rule, args_ok, &result, &code);
  // Holds on success too: the cleared result carries code 0, the same as *code_out.
  EXPECT_EQ(code, result.code);
  return {go, code, result.message};
}

TEST(DesktopRequestRules, MissingContextClearsTheTextAndAnswersArgs) {
  char text[16] = "stale";
  const Admit a = admit(nullptr, DESKTOP_REQUEST_NEEDS_DB, true, text, sizeof text);
  EXPECT_FALSE(a.go);
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, a.code);
  EXPECT_EQ("list_messages args", a.message);
  EXPECT_STREQ("", text);
}

TEST(DesktopRequestRules, LockedWinsOverMissingArgumentsAndEveryLaterCheck) {
  // A zeroed context with bad arguments would fail the argument, ready, database and transport
  // checks as well, so the locked text proves that the lock was asked first.
  DesktopApiContext ctx{};  // not ready, nothing open
  context_flag_store(ctx.locked, 1);
  char text[16] = "stale";
  const Admit a = admit(&ctx, DESKTOP_REQUEST_NEEDS_DB | DESKTOP_REQUEST_NEEDS_TRANSPORT, false, text, sizeof text);
  EXPECT_FALSE(a.go);
  EXPECT_EQ(DESKTOP_API_NOT_READY, a.code);
  EXPECT_EQ(DESKTOP_API_LOCKED_TEXT, a.message);
  EXPECT_STREQ("stale", text);  // the lock answers before anything is cleared
}

TEST(DesktopRequestRules, OfflineUnconfirmedRefusesOnlyRequestsThatSaySo) {
  DesktopApiContext ctx = ready_context();
  ctx.offline_unconfirmed = 1;
  // The same context passes here and is refused below; only the rule's offline bit differs.
  EXPECT_TRUE(admit(&ctx, DESKTOP_REQUEST_NEEDS_DB, true).go);
  const Admit a = admit(&ctx, DESKTOP_REQUEST_REFUSE_OFFLINE, true);
  EXPECT_EQ(DESKTOP_API_NOT_READY, a.code);
  EXPECT_EQ(DESKTOP_API_LOCKED_TEXT, a.message);
}

// Codes alone can't tell the checks apart, since not ready, shutting down and a closed database
// all give 2; the message shows which one answered.
TEST(DesktopRequestRules, EachCheckInItsOrder) {
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to plain function pointers.
    void (*change)(DesktopApiContext*);
    uint32_t needs;
    bool args_ok;
    bool go;
    DesktopApiCode code;
    const char* message;
  };
  // The list bit is left out on purpose: it would turn the closed database from a refusal into an
  // empty success.
  const uint32_t all = DESKTOP_REQUEST_REFUSE_SHUTDOWN | DESKTOP_REQUEST_NEEDS_DB | DESKTOP_REQUEST_NEEDS_TRANSPORT |
                       DESKTOP_REQUEST_NEEDS_TRANSFER;
  // Several rows break a later condition as well. "shutting down" also closes the database, so its
  // text shows that shut-down is checked first; "no transport" also stops the transfer manager and
  // must still give 7, not 2.
  const Case cases[] = {
      {"bad args before not ready", [](DesktopApiContext* c) { c->ready = 0; }, all, false, false, 1,
       "list_messages args"},
      {"not ready", [](DesktopApiContext* c) { c->ready = 0; c->mail_db_open = 0; }, all, true, false, 2,
       DESKTOP_API_NOT_READY_TEXT},
      {"shutting down", [](DesktopApiContext* c) { c->shutting_down = 1; c->mail_db_open = 0; }, all, true, false, 2,
       DESKTOP_API_SHUTTING_DOWN_TEXT},
      {"shutting down ignored", [](DesktopApiContext* c) { c->shutting_down = 1; }, DESKTOP_REQUEST_NEEDS_DB, true,
       true, 0, ""},
      {"database closed", [](DesktopApiContext* c) { c->mail_db_open = 0; c->transport_installed = 0; }, all, true,
       false, 2, DESKTOP_API_DB_NOT_OPEN_TEXT},
      {"list with database closed", [](DesktopApiContext* c) { c->mail_db_open = 0; c->transport_installed = 0; },
       DESKTOP_REQUEST_LIST | DESKTOP_REQUEST_NEEDS_TRANSPORT, true, false, 0, ""},
      {"no transport", [](DesktopApiContext* c) { c->transport_installed = 0; c->transfer_manager_running = 0; }, all,
       true, false, 7, DESKTOP_API_NO_TRANSPORT_TEXT},
      {"no transfer manager", [](DesktopApiContext* c) { c->transfer_manager_running = 0; }, all, true, false, 2,
       "transfers not ready"},
      {"all there", [](DesktopApiContext*) {}, all, true, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each row keeps one row's change out of the next.
    DesktopApiContext ctx = ready_context();
    c.change(&ctx);
    const Admit a = admit(&ctx, c.needs, c.args_ok);
    EXPECT_EQ(c.go, a.go);
    EXPECT_EQ(c.code, a.code);
    EXPECT_EQ(c.message, a.message);
  }
}

TEST(DesktopRequestRules, InprocResultsConvertToCodesAndTexts) {
  struct Case {
    // Plain numbers instead of the enum names, so a renumbered InprocResult value makes the test
    // fail.
    int32_t inproc;
    DesktopApiCode code;
    const char* message;
  };
  // The rows 3, 14 and 20 take the default branch, which is why they give 6 with the caller's
  // text; 21 shares that text but gives 4.
  const Case cases[] = {
      {1, 1, "op failed"},
      {9, 1, "op failed"},
      {5, 3, "op failed"},
      {7, 2, "mail identity is missing"},
      {8, 7, "wallet has insufficient funds"},
      {18, 7, "wallet has insufficient funds"},
      {12, 1, "attachment does not belong to this message"},
      {13, 6, "attachment download failed"},
      {15, 7, "network transport is unavailable"},
      {17, 3, "locker not found"},
      {19, 6, "wallet export failed"},
      {3, 6, "op failed"},
      {14, 6, "op failed"},
      {20, 6, "op failed"},
      {21, 4, "op failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inproc);
    DesktopApiResult result{};
    EXPECT_EQ(c.code, desktop_api_result_from_inproc(&result, c.inproc, "op failed"));
    EXPECT_EQ(c.code, result.code);
    EXPECT_STREQ(c.message, result.message);
  }
  DesktopApiResult untouched{};
  // Code 0 with a message stands for an operation that succeeded and left a text; the conversion
  // of 0 must not wipe it.
  desktop_api_result_set(&untouched, 0, "kept");
  EXPECT_EQ(0u, desktop_api_result_from_inproc(&untouched, 0, "op failed"));
  EXPECT_STREQ("kept", untouched.message);
  // A null result is allowed: the code is still returned.
  EXPECT_EQ(6u, desktop_api_result_from_inproc(nullptr, 6, "op failed"));
}

TEST(DesktopRequestRules, StoreResultsConvertWithTheOperationText) {
  DesktopApiResult result{};
  EXPECT_EQ(0u, desktop_api_result_from_store(&result, RESULT_SUCCESS, "store failed"));
  // The result began zeroed, so an empty message shows that success wrote nothing.
  EXPECT_STREQ("", result.message);
  EXPECT_EQ(1u, desktop_api_result_from_store(&result, RESULT_INVALID_PARAM, "store failed"));
  EXPECT_EQ(3u, desktop_api_result_from_store(&result, RESULT_NOT_FOUND, "store failed"));
  EXPECT_EQ(6u, desktop_api_result_from_store(&result, RESULT_ERROR, "store failed"));
  EXPECT_STREQ("store failed", result.message);
}

}  // namespace
