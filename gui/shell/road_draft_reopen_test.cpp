// Drafts reopened and unsent messages kept, driven as a person drives the
// window (gui/shell/road_window_fixture.h): a draft with an attachment, a
// plain one and one a stopped send left, is opened from Drafts, closed as it
// was, opened again and sent, and its attachment reaches the recipient as it
// was; a failed send kept in Compose does not take the place of a reply.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "gui/shell/road_window_fixture.h"

namespace {

namespace fs = std::filesystem;

// Bytes of every value, so that a copy that changed them shows.
std::string attachment_bytes() {
  std::string bytes = "Notes for the road.\n";
  for (int i = 0; i < 4096; i++) bytes.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
  return bytes;
}

// The list position of the row of `subject` in a state reply, or -1.
int row_position(const std::string& now, const std::string& subject) {
  const size_t at = now.find("\"subject\":\"" + subject + "\",");
  if (at == std::string::npos) return -1;
  const size_t pos = now.rfind("{\"pos\":", at);
  return pos == std::string::npos ? -1 : std::atoi(now.c_str() + pos + 7);
}

class RoadDraftReopen : public RoadWindow {
 protected:
  // The attachment folders beside the stored documents of `root`, as names.
  static std::vector<std::string> attachment_folders(const std::string& root) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
      if (it->is_directory() && has(it->path().filename().string(), ".kwix.attach-"))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The one stored copy named `name` under `root`, or "".
  static std::string stored_copy(const std::string& root, const std::string& name) {
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
      if (it->path().filename() == name && has(it->path().parent_path().filename().string(), ".kwix.attach-"))
        return it->path().string();
    return "";
  }

  // What the disk holds of a draft: its document's bytes and time, its copy's
  // path, bytes and time, the attachment folders.
  struct DraftOnDisk {
    std::string document, document_bytes, copy, copy_bytes;
    int64_t document_ns = 0, copy_ns = 0;
    std::vector<std::string> folders;
    bool operator==(const DraftOnDisk& o) const {
      return document == o.document && document_bytes == o.document_bytes && copy == o.copy &&
             copy_bytes == o.copy_bytes && document_ns == o.document_ns && copy_ns == o.copy_ns && folders == o.folders;
    }
  };

  static int64_t changed_ns(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  }

  static DraftOnDisk on_disk(const std::string& root, const std::string& name) {
    DraftOnDisk d;
    d.copy = stored_copy(root, name);
    if (!d.copy.empty()) {
      const std::string folder = fs::path(d.copy).parent_path().string();
      d.document = folder.substr(0, folder.rfind(".attach-"));
      d.document_bytes = test_read_file(d.document);
      d.document_ns = changed_ns(d.document);
      d.copy_bytes = test_read_file(d.copy);
      d.copy_ns = changed_ns(d.copy);
    }
    d.folders = attachment_folders(root);
    return d;
  }

  static std::string describe(const DraftOnDisk& d) {
    std::string text = "document " + d.document + " (" + std::to_string(d.document_bytes.size()) + " bytes, " +
                       std::to_string(d.document_ns) + ")\ncopy " + d.copy + " (" +
                       std::to_string(d.copy_bytes.size()) + " bytes, " + std::to_string(d.copy_ns) + ")\nfolders:";
    for (const std::string& f : d.folders) text += " " + f;
    return text;
  }

  // Drafts, the row of `subject` clicked: Compose shows it with its file.
  void open_draft(const Window& w, const std::string& subject) {
    click(w, "folder#3");  // Drafts
    const std::string now = state(w);
    const int row = row_position(now, subject);
    ASSERT_GE(row, 0) << "no draft \"" << subject << "\"\n" << now;
    click(w, "mail_row#" + std::to_string(row), kCoreWorkMs);
    ASSERT_TRUE(wait_until(
        w, "the draft open in Compose",
        [&] {
          return has(state(w), "\"compose\":{\"open\":true,") && has(state(w), "\"subject\":\"" + subject + "\",");
        },
        kFrameWorkMs));
    EXPECT_TRUE(has(state(w), "\"files\":1,")) << state(w);
  }

  // The road of one draft whose file is `name` with `bytes`: opened and
  // closed as it was (nothing changes on disk), opened again and sent; the
  // message reaches `recipient` with its attachment as it was, and no folder
  // of a second copy is left.
  void reopen_close_reopen_send(const Window& w, const Window& recipient, const std::string& subject,
                                const std::string& name, const std::string& bytes) {
    const DraftOnDisk saved = on_disk(w.root, name);
    ASSERT_FALSE(saved.copy.empty()) << "no stored copy of " << name << "\n" << describe(saved);
    EXPECT_EQ(bytes, saved.copy_bytes);
    ASSERT_NO_FATAL_FAILURE(open_draft(w, subject));
    shot(w, "draft-open");
    click(w, "modal_close", kCoreWorkMs);
    std::string now = state(w);
    EXPECT_TRUE(has(now, "\"compose\":{\"open\":false")) << now;
    EXPECT_FALSE(has(now, "\"failed_kept\":true")) << now;
    const DraftOnDisk closed = on_disk(w.root, name);
    EXPECT_TRUE(saved == closed) << "opening and closing the draft changed the disk\nbefore: " << describe(saved)
                                 << "\nafter: " << describe(closed);

    ASSERT_NO_FATAL_FAILURE(open_draft(w, subject));
    shot(w, "draft-open-again");
    ok(w, "click compose_send");
    ASSERT_TRUE(wait_until(
        w, "the draft's send handed over",
        [&] {
          now = state(w);
          return has(now, "\"compose\":{\"open\":false") || has(now, "\"failed_kept\":true");
        },
        kCoreWorkMs));
    now = state(w);
    if (has(now, "\"failed_kept\":true")) shot(w, "send-failed");
    ASSERT_FALSE(has(now, "\"failed_kept\":true")) << "the draft's send failed\n" << now;

    const Window& r = recipient;
    ASSERT_TRUE(wait_for_row(r, subject)) << state(r);
    const int position = row_position(state(r), subject);
    ASSERT_GE(position, 0) << state(r);
    click(r, "mail_row#" + std::to_string(position), kCoreWorkMs);
    ASSERT_TRUE(wait_until(
        r, "the attachment card of the received message",
        [&] { return has(state(r), "\"reading\":{\"id\":") && shown(send(r, "ids"), "reading_attach_card"); },
        kCoreWorkMs));
    shot(r, "received");
    const std::string saved_to = dir_ + "/downloads-" + std::to_string(shots_);
    fs::create_directories(saved_to);
    dialog_answers({saved_to + "/" + name});
    click(r, "reading_attach_card");
    EXPECT_TRUE(wait_until(
        r, "the attachment saved by the dialog's answer",
        [&] { return test_read_file(saved_to + "/" + name).size() == bytes.size(); }, kOutsideWaitMs));
    EXPECT_TRUE(test_read_file(saved_to + "/" + name) == bytes) << "the received attachment differs from the file";
    for (const std::string& folder : attachment_folders(w.root)) EXPECT_FALSE(has(folder, ".attach-update-")) << folder;
  }

  // A sender and a recipient window on one world of two coins; `root` is
  // the sender's data folder.
  void two_windows(const std::string& name, const std::string& root, const std::vector<std::string>& world,
                   Window** sender, Window** recipient, std::string* to) {
    start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", world);
    if (HasFatalFailure()) return;
    const std::string recipient_root = dir_ + "/recipient";
    share_world(root, recipient_root);
    const std::vector<std::string> coins = issued(dir_ + "/incoming");
    ASSERT_EQ(2u, coins.size());
    *sender = &open_window(name, root);
    *recipient = &open_window("recipient", recipient_root);
    ASSERT_NO_FATAL_FAILURE(first_start(**sender, coins[0]));
    ASSERT_NO_FATAL_FAILURE(first_start(**recipient, coins[1]));
    *to = address(**recipient);
    ASSERT_TRUE(has(*to, "@")) << state(**recipient);
  }

  // Compose filled with `to`, `subject`, `body` and the file `file`.
  void compose_with_file(const Window& w, const std::string& to, const std::string& subject, const std::string& body,
                         const std::string& file) {
    click(w, "compose");
    click(w, "compose_to");
    ok(w, "type " + to);
    click(w, "compose_subject");
    ok(w, "type " + subject);
    click(w, "compose_body");
    ok(w, "type " + body);
    dialog_answers({file});
    click(w, "compose_attach");
    ASSERT_TRUE(has(state(w), "\"files\":1,")) << state(w);
  }
};

// A draft saved from Compose with notes.txt attached.
TEST_F(RoadDraftReopen, ADraftWithAnAttachmentOpensClosesAndSendsWithIt) {
  const std::string root = dir_ + "/drafter";
  Window *w = nullptr, *recipient = nullptr;
  std::string to;
  ASSERT_NO_FATAL_FAILURE(
      two_windows("drafter", root, {"--issue", "2", "--into", dir_ + "/incoming"}, &w, &recipient, &to));
  const std::string bytes = attachment_bytes();
  const std::string file = dir_ + "/notes.txt";
  ASSERT_TRUE(test_write_file(file, bytes));
  ASSERT_NO_FATAL_FAILURE(compose_with_file(*w, to, "Notes draft", "The notes are attached.", file));
  click(*w, "compose_draft", kCoreWorkMs);
  ASSERT_TRUE(wait_until(
      *w, "the draft saved",
      [&] { return has(state(*w), "\"compose\":{\"open\":false") && !stored_copy(root, "notes.txt").empty(); },
      kCoreWorkMs));
  ASSERT_NO_FATAL_FAILURE(reopen_close_reopen_send(*w, *recipient, "Notes draft", "notes.txt", bytes));
}

// A send stopped from the sending pane while every node is paused goes back
// to Drafts with its file; with the world going again it opens, closes and
// sends the same way.
TEST_F(RoadDraftReopen, AStoppedSendsDraftOpensClosesAndSendsWithItsAttachment) {
  const std::string root = dir_ + "/stopper";
  const std::vector<std::string> world = {"--issue", "2", "--into", dir_ + "/incoming"};
  Window *w = nullptr, *recipient = nullptr;
  std::string to;
  ASSERT_NO_FATAL_FAILURE(two_windows("stopper", root, world, &w, &recipient, &to));
  const std::string bytes = attachment_bytes();
  const std::string file = dir_ + "/figures.txt";
  ASSERT_TRUE(test_write_file(file, bytes));
  ASSERT_NO_FATAL_FAILURE(compose_with_file(*w, to, "Stopped figures", "Written while the world was paused.", file));
  // Every node paused, their state kept; going again however the test ends.
  struct Paused {
    pid_t pid;
    ~Paused() { kill(pid, SIGCONT); }
  } paused{pid_};
  ASSERT_EQ(0, kill(pid_, SIGSTOP));
  ok(*w, "click compose_send");
  // Once the core holds the send (its upload waits for the nodes), Compose
  // hands it to the sending pane, where Stop sending puts it back in Drafts.
  ASSERT_TRUE(wait_until(
      *w, "the send's upload under way",
      [&] {
        const std::string now = state(*w);
        return has(now, "\"server_count\":") && !has(now, "\"server_count\":0,") && has(now, "\"sending\":true");
      },
      kMailWaitMs));
  click(*w, "modal_close");
  ASSERT_TRUE(has(state(*w), "\"background_sends\":1,")) << state(*w);
  click(*w, "folder#6");  // the sending pane
  click(*w, "send_stop#0");
  click(*w, "send_stop_confirm");
  // The stop waits for the nodes to clean up; they go on again meanwhile.
  ASSERT_TRUE(wait_until(
      *w, "the stop taken", [&] { return has(state(*w), "\"message\":\"Stopping"); }, kCoreWorkMs));
  shot(*w, "stopping");
  ASSERT_EQ(0, kill(pid_, SIGCONT));
  ASSERT_TRUE(wait_until(
      *w, "the stopped send put away in Drafts",
      [&] {
        const std::string now = state(*w);
        return has(now, "\"background_sends\":0,") && has(now, "\"compose\":{\"open\":false");
      },
      kMailWaitMs));
  shot(*w, "stopped-to-drafts");
  ASSERT_TRUE(wait_until(
      *w, "the stopped send's own copy of its file", [&] { return !stored_copy(root, "figures.txt").empty(); },
      kCoreWorkMs));

  ASSERT_NO_FATAL_FAILURE(reopen_close_reopen_send(*w, *recipient, "Stopped figures", "figures.txt", bytes));
}

// A send that cannot read its file fails at once and says which file and
// why; Compose closed keeps the message (its draft cannot be saved without
// the file either). Reply on another message then opens the reply; the
// unsent message comes back to Compose once the reply is put away.
TEST_F(RoadDraftReopen, ReplyAfterAFailedKeptSendOpensAReply) {
  const std::string root = dir_ + "/replier", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  Window& w = open_window("replier", root);
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
  const std::string own = address(w);
  ASSERT_TRUE(has(own, "@")) << state(w);

  // A message to answer later, in Sent.
  click(w, "compose");
  click(w, "compose_to");
  ok(w, "type " + own);
  click(w, "compose_subject");
  ok(w, "type Lunch plans");
  click(w, "compose_body");
  ok(w, "type Noon at the square?");
  ok(w, "click compose_send");
  ASSERT_TRUE(wait_until(
      w, "the first message sent", [&] { return has(state(w), "\"compose\":{\"open\":false"); }, kCoreWorkMs));
  if (has(state(w), "\"modals\":[\"contact\"]")) click(w, "contact_skip");

  // The send that fails: its file is gone by the time Send is pressed.
  const std::string file = dir_ + "/gone.txt";
  ASSERT_TRUE(test_write_file(file, "soon gone\n"));
  ASSERT_NO_FATAL_FAILURE(compose_with_file(w, own, "Doomed note", "This one will not go.", file));
  ASSERT_EQ(0, unlink(file.c_str()));
  ok(w, "click compose_send");
  ASSERT_TRUE(wait_until(
      w, "the failed send kept in Compose",
      [&] {
        const std::string now = state(w);
        return has(now, "\"failed_kept\":true") && has(now, "\"sending\":false");
      },
      kCoreWorkMs));
  shot(w, "send-failed");
  std::string now = state(w);
  EXPECT_TRUE(has(now, "\"error\":\"Cannot read the attachment gone.txt: No such file or directory\"")) << now;
  click(w, "modal_close", kCoreWorkMs);
  ASSERT_TRUE(wait_until(
      w, "the unsent message kept with Compose closed",
      [&] {
        const std::string s = state(w);
        return has(s, "\"compose\":{\"open\":false") && has(s, "\"failed_kept\":true") &&
               has(s, "\"sending_draft\":false");
      },
      kCoreWorkMs));

  // Reply on the message sent before: a reply, not the failed form.
  click(w, "folder#2");  // Sent
  click(w, "status_refresh");
  now = state(w);
  const int row = row_position(now, "Lunch plans");
  ASSERT_GE(row, 0) << now;
  click(w, "mail_row#" + std::to_string(row), kCoreWorkMs);
  ASSERT_TRUE(wait_until(
      w, "the sent message open",
      [&] { return has(state(w), "\"reading\":{\"id\":") && shown(send(w, "ids"), "act_reply"); }, kCoreWorkMs));
  click(w, "act_reply");
  shot(w, "reply");
  now = state(w);
  EXPECT_TRUE(has(now, "\"compose\":{\"open\":true,\"to\":\"" + own + "\",\"subject\":\"Re: Lunch plans\",")) << now;
  EXPECT_TRUE(has(now, "\"files\":0,")) << now;
  EXPECT_FALSE(has(now, "This one will not go.")) << now;
  EXPECT_TRUE(has(now, "\"failed_kept\":false")) << now;
  EXPECT_TRUE(has(now, "Your unsent message is kept")) << now;

  // The reply put away as a draft: the unsent message is back, as it was.
  click(w, "modal_close", kCoreWorkMs);
  ASSERT_TRUE(wait_until(
      w, "the unsent message back in Compose",
      [&] {
        const std::string s = state(w);
        return has(s, "\"compose\":{\"open\":false") && has(s, "\"failed_kept\":true") &&
               has(s, "\"subject\":\"Doomed note\",");
      },
      kCoreWorkMs));
  click(w, "folder#3");  // Drafts: the reply is there
  EXPECT_TRUE(has(state(w), "\"subject\":\"Re: Lunch plans\",")) << state(w);
  click(w, "compose");
  shot(w, "unsent-back");
  now = state(w);
  EXPECT_TRUE(has(now, "\"compose\":{\"open\":true,\"to\":\"" + own + "\",\"subject\":\"Doomed note\",")) << now;
  EXPECT_TRUE(has(now, "\"body\":\"This one will not go.\"")) << now;
  EXPECT_TRUE(has(now, "\"files\":1,")) << now;
}

}  // namespace
