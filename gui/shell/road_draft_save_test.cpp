// Drafts and attachments at their limits, driven as a person drives the
// window (gui/shell/road_window_fixture.h), closed where it matters as a
// title bar's close does (gui/shell/x11_close_test_support.h): a file past
// the attachment limit is refused when attached and when sent, saying the
// limit; a draft save waited for at closing shows itself as a save and a
// second close stops it, leaving no copy and no half draft; a sent draft
// leaves none of its files; a draft that drops a non-address says so; a
// Sent copy's attachment keeps its whole name. Big files are sparse.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/shell/road_window_fixture.h"
#include "gui/shell/x11_close_test_support.h"

namespace {

namespace fs = std::filesystem;

// The built-in attachment limit (165 GiB) and one byte past it.
constexpr int64_t kLimitBytes = 177167400960ll;
constexpr char kLimitText[] = "is larger than the attachment limit of 165 GiB (177,167,400,960 bytes)";

// A file of `bytes` that holds no data blocks.
bool sparse_file(const std::string& path, int64_t bytes) {
  return test_write_file(path, "") && truncate(path.c_str(), bytes) == 0;
}

class RoadDraftSave : public RoadWindow {
 protected:
  // What the data folder holds of drafts: every ".kwix" document and every
  // file or folder of an attachment copy, as paths under `root`.
  static std::vector<std::string> draft_files(const std::string& root) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      const std::string path = it->path().string();
      if (has(path, ".kwix.attach-") || it->path().extension() == ".kwix") found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  static std::string listed(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& p : paths) text += "\n  " + p;
    return text.empty() ? " none" : text;
  }

  // One window on a world of one coin, past its first start; its address.
  Window& one_window(const std::string& name, std::string* own, const char* program = OMBRIX_GUI_PROGRAM) {
    const std::string root = dir_ + "/" + name, incoming = dir_ + "/incoming";
    start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
    Window& w = open_window(name, root, program);
    if (HasFatalFailure()) return w;
    const std::vector<std::string> coins = issued(incoming);
    EXPECT_EQ(1u, coins.size());
    if (coins.size() != 1) return w;
    first_start(w, coins[0]);
    *own = address(w);
    EXPECT_TRUE(has(*own, "@")) << state(w);
    return w;
  }

  // Compose filled; the body first and To last, as To's suggestions cover
  // the fields under it.
  void compose_filled(const Window& w, const std::string& to, const std::string& subject, const std::string& body) {
    click(w, "compose");
    for (const auto& [field, text] :
         {std::pair<std::string, std::string>{"compose_body", body}, {"compose_subject", subject}, {"compose_to", to}}) {
      click(w, field);
      ok(w, "key ctrl+a");
      ok(w, "type " + text);
    }
  }

  void attach(const Window& w, const std::string& file) {
    dialog_answers({file});
    click(w, "compose_attach");
  }

  void close_window(const Window& w) {
    std::string error;
    ASSERT_TRUE(x11_close_window_of(w.pid, &error)) << w.name << ": " << error;
  }

  // Waits for `w`'s process to end by itself; its exit code.
  int ended(Window& w, int floor_ms) {
    const int rc = test_program_wait(w.pid, road_wait_ms(floor_ms));
    w.pid = -1;
    return rc;
  }
};

// A file one byte past the built-in limit is refused when attached, saying
// the limit. A file that grew past it after it was attached is refused by
// Send with the same words (and a log line), and by the draft that closing
// Compose saves, which copies nothing; the window then quits at once.
TEST_F(RoadDraftSave, AFilePastTheLimitIsRefusedWhenAttachedSentAndSavedSayingTheLimit) {
  std::string own;
  Window& w = one_window("limiter", &own);
  if (HasFatalFailure()) return;
  const std::string huge = dir_ + "/huge.bin", notes = dir_ + "/notes.txt";
  ASSERT_TRUE(sparse_file(huge, kLimitBytes + 1));
  ASSERT_TRUE(test_write_file(notes, "Small for now.\n"));

  ASSERT_NO_FATAL_FAILURE(compose_filled(w, own, "Too big", "The file is too big to go."));
  attach(w, huge);
  shot(w, "refused-when-attached");
  std::string now = state(w);
  EXPECT_TRUE(has(now, "\"files\":0,")) << now;
  EXPECT_TRUE(has(now, std::string("\"error\":\"huge.bin ") + kLimitText + ". No files from this selection were added.\""))
      << now;

  attach(w, notes);
  ASSERT_TRUE(has(state(w), "\"files\":1,")) << state(w);
  ASSERT_EQ(0, truncate(notes.c_str(), kLimitBytes + 1));
  ok(w, "click compose_send");
  ASSERT_TRUE(wait_until(
      w, "the send refused",
      [&] {
        now = state(w);
        return has(now, "\"failed_kept\":true") && has(now, "\"sending\":false");
      },
      kCoreWorkMs));
  shot(w, "refused-when-sent");
  EXPECT_TRUE(has(now, std::string("\"error\":\"notes.txt ") + kLimitText)) << now;
  EXPECT_FALSE(has(now, "Message send failed")) << now;
  const std::string log = test_read_file(w.root + "/Client_Data/main.log");
  EXPECT_TRUE(has(log, "Send refused: attachment 1 holds 177167400961 bytes, past the attachment limit of "
                       "177167400960 bytes"))
      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);

  // Closing Compose saves the message as a draft: refused, nothing copied.
  ok(w, "key escape");
  ASSERT_TRUE(wait_until(
      w, "the draft's answer",
      [&] {
        const std::string now = state(w);
        return has(now, "Draft not saved") && has(now, "\"error\":\"notes.txt " + std::string(kLimitText));
      },
      kCoreWorkMs));
  shot(w, "draft-refused");
  EXPECT_EQ(listed({}), listed(draft_files(w.root)));
  send(w, "quit");
  const int rc = ended(w, kFrameWorkMs);
  EXPECT_EQ(0, rc) << test_child_result_text(rc, road_wait_ms(kFrameWorkMs)) << "\n" << test_read_file(w.output);
  EXPECT_EQ(listed({}), listed(draft_files(w.root)));
}

// Compose closed with a file inside the limit: its draft save copies it. The
// window closed while the copy runs waits, saying it saves the draft (not
// that it sends); closed again, it stops the save and ends: no copy, part
// copy or draft is left, and the next start's Drafts holds nothing.
TEST_F(RoadDraftSave, ADraftSaveAtClosingShowsAsASaveAndASecondCloseStopsItLeavingNothing) {
  // The draft save holds after each chunk of its copy while this file is there.
  const std::string hold = dir_ + "/draft-hold";
  setenv("OMBRIX_ROAD_DRAFT_HOLD", hold.c_str(), 1);
  std::string own;
  Window& w = one_window("drafter", &own, OMBRIX_ROAD_WINDOW_PROGRAM);
  if (HasFatalFailure()) return;
  const std::string film = dir_ + "/film.bin";
  ASSERT_TRUE(sparse_file(film, 64ll * 1024 * 1024));
  ASSERT_NO_FATAL_FAILURE(compose_filled(w, own, "Film draft", "The film, for later."));
  attach(w, film);
  ASSERT_TRUE(has(state(w), "\"files\":1,")) << state(w);

  ASSERT_TRUE(test_write_file(hold, "hold\n"));
  // No idle wait: the save holds the window busy.
  ok(w, "click modal_close");
  ASSERT_TRUE(wait_until(
      w, "the draft's copy begun",
      [&] {
        for (const std::string& p : draft_files(w.root))
          if (fs::path(p).filename() == "film.bin") return true;
        return false;
      },
      kCoreWorkMs));

  ASSERT_NO_FATAL_FAILURE(close_window(w));
  ASSERT_TRUE(wait_until(w, "the closing notice", [&] { return has(state(w), "\"closing\"]"); }, kFrameWorkMs));
  shot(w, "closing-while-saving");
  std::string texts = shown_texts(state(w));
  EXPECT_TRUE(has(texts, "Saving the draft before closing...")) << texts;
  EXPECT_TRUE(has(texts, "Copying the attachments into the draft")) << texts;
  EXPECT_FALSE(has(texts, "Finishing sending")) << texts;
  EXPECT_FALSE(has(texts, "Preparing the message")) << texts;

  ASSERT_NO_FATAL_FAILURE(close_window(w));
  ASSERT_TRUE(wait_until(
      w, "the save stopping", [&] { return has(shown_texts(state(w)), "Stopping the draft save..."); },
      kFrameWorkMs));
  // No shot here: a stop that lands before the copy's first hold ends the
  // window at once.
  ASSERT_EQ(0, unlink(hold.c_str()));
  const int rc = ended(w, kCoreWorkMs);
  EXPECT_EQ(0, rc) << test_child_result_text(rc, road_wait_ms(kCoreWorkMs)) << "\n" << test_read_file(w.output);
  EXPECT_EQ(listed({}), listed(draft_files(w.root)));

  unsetenv("OMBRIX_ROAD_DRAFT_HOLD");
  Window& again = open_window("drafter-again", w.root);
  ok(again, idle_wait(kCoreWorkMs));
  click(again, "folder#3");  // Drafts
  shot(again, "drafts-after-the-stop");
  EXPECT_FALSE(has(state(again), "Film draft")) << state(again);
  EXPECT_EQ(listed({}), listed(draft_files(w.root)));
}

// A draft with notes.txt, opened and sent: once sent, neither its document
// nor a folder of its copy is left. The Sent copy's attachment keeps its
// name with its extension. A form closed with an entry that is no address
// saves a draft that says it left the entry out.
TEST_F(RoadDraftSave, ASentDraftLeavesNoFilesAndADraftSaysWhatItLeftOut) {
  std::string own;
  Window& w = one_window("sender", &own);
  if (HasFatalFailure()) return;
  const std::string notes = dir_ + "/notes.txt";
  ASSERT_TRUE(test_write_file(notes, "Notes for the draft.\n"));
  ASSERT_NO_FATAL_FAILURE(compose_filled(w, own, "Notes draft", "The notes are attached."));
  attach(w, notes);
  click(w, "compose_draft", kCoreWorkMs);
  ASSERT_TRUE(wait_until(
      w, "the draft saved with its copy", [&] { return draft_files(w.root).size() == 3; }, kCoreWorkMs));
  // The draft's document, its copy's folder and the copy.
  const std::vector<std::string> drafted = draft_files(w.root);
  const auto still_there = [&] {
    std::vector<std::string> left;
    for (const std::string& p : drafted)
      if (fs::exists(p)) left.push_back(p);
    return left;
  };

  click(w, "folder#3");  // Drafts
  click(w, "mail_row#0", kCoreWorkMs);
  ASSERT_TRUE(wait_until(
      w, "the draft open in Compose", [&] { return has(state(w), "\"subject\":\"Notes draft\","); }, kFrameWorkMs));
  ok(w, "click compose_send");
  ASSERT_TRUE(wait_until(
      w, "the draft sent",
      [&] {
        const std::string now = state(w);
        return has(now, "\"compose\":{\"open\":false") && !has(now, "\"sending\":true") &&
               !has(now, "\"background_sends\":1,");
      },
      kMailWaitMs));
  if (has(state(w), "\"modals\":[\"contact\"]")) click(w, "contact_skip");
  ASSERT_TRUE(wait_until(w, "the sent draft's files gone", [&] { return still_there().empty(); }, kCoreWorkMs))
      << "left:" << listed(still_there()) << "\nnow:" << listed(draft_files(w.root));

  click(w, "folder#2");  // Sent
  click(w, "status_refresh");
  click(w, "mail_row#0", kCoreWorkMs);
  ASSERT_TRUE(wait_until(
      w, "the Sent copy's attachment card", [&] { return shown(send(w, "ids"), "reading_attach_card"); },
      kCoreWorkMs));
  shot(w, "sent-copy");
  const std::string texts = shown_texts(state(w));
  EXPECT_TRUE(has(texts, "\nnotes.txt")) << texts;

  // A form closed with a wrong address: the draft says what it left out.
  ASSERT_NO_FATAL_FAILURE(compose_filled(w, own + ", nobody-here", "Half addressed", "One of two."));
  ok(w, "key escape");
  ASSERT_TRUE(wait_until(
      w, "the draft's notice",
      [&] { return has(state(w), "Draft saved without \\\"nobody-here\\\": it is not a mailbox address"); },
      kCoreWorkMs));
  shot(w, "draft-left-out");
}

}  // namespace
