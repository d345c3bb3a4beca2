/*
 * Lays out the wallet pane's tabs and action forms in a test frame and checks what can be seen and
 * pressed there. A test fills the view model of a fresh WalletFrame and calls layout; only after
 * that can it read texts, boxes and colours by element id, or press an element and look at the
 * events this queued. No wallet, scan or file dialog runs: picked files, busy state and scan
 * counts are plain values set in the view. Where a test loops over cases, each gets its own frame,
 * so nothing carries over from one to the next.
 */
#include "gui/screens/wallet_forms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gui/lookup_tables.h"
#include "gui/screens/wallet_test_support.h"
#include "gui/shell/ui_actions.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"

namespace {

// pick_files reads this for indices below both its count and VIEW_PICKED_FILES, so the list has to
// be as long as the smaller of the two. The first eight names are the ones that may appear as
// chips; kNames[8], "i.bin", is the first that must stay hidden.
const char* const kNames[] = {"a.bin", "b.bin", "c.stack", "d.bin", "e.bin", "f.bin", "g.bin", "h.bin",
                              "i.bin", "j.bin", "k.bin",   "l.bin", "m.bin", "n.bin", "o.bin", "p.bin"};

// The count is stored unclamped, so the form can be told of more files than there are name slots.
// Slots from count on get an empty string.
void pick_files(ViewModel& view, int32_t count) {
  view.picked_file_count = count;
  for (int32_t i = 0; i < VIEW_PICKED_FILES; i++) view.picked_file_names[i] = i < count ? kNames[i] : "";
}

// Probes wallet_file at index 0, 1, 2 and so on until one is missing, so it counts an unbroken run
// from 0; a gap in the indices would end the count early.
int32_t chip_count(WalletFrame& f) {
  int32_t n = 0;
  while (f.has("wallet_file", n)) n++;
  return n;
}

// Runs each listed form idle and busy. Busy has to take away what would change the input, the
// picker and the chips' remove buttons, while the chosen path, the chips and the submit button
// stay on screen, the button muted and without effect.
TEST(WalletForms, BusyWithdrawsPickersRemoveButtonsAndSubmit) {
  struct Case {
    int32_t tab, method;
    const char* picker;  // the form's picker button
    const char* path;    // what stands beside it
    const char* submit;
  };
  // A null picker marks a form that has none; its case skips the picker and path checks and tests
  // the submit button alone.
  const Case cases[] = {
      {1, 0, "wallet_pick_files", "3 files", "Add funds"},
      {1, 1, "wallet_pick_folder", "/home/u/coins", "Add funds"},
      {1, 2, nullptr, nullptr, "Add funds"},
      {2, 0, "wallet_pick_dest", "/home/u/out", "Withdraw to file"},
      {2, 1, nullptr, nullptr, "Create locker"},
      {3, 0, nullptr, nullptr, "Authenticate all coins"},
      {4, 0, "wallet_pick_backup", "/home/u/backup", "Back up wallet"},
  };
  for (const Case& c : cases) {
    for (int32_t busy = 0; busy <= 1; busy++) {
      SCOPED_TRACE(testing::Message() << "tab " << c.tab << " method " << c.method << " busy " << busy);
      WalletFrame f;
      f.show_form(c.tab, c.method);
      f.view().wallet_busy = busy;
      // All three paths are set in every case; the case's path column says which one its form has
      // to show.
      f.view().add_folder_path = "/home/u/coins";
      f.view().withdraw_folder_path = "/home/u/out";
      f.view().backup_folder_path = "/home/u/backup";
      pick_files(f.view(), 3);
      f.layout();
      if (c.picker) {
        EXPECT_EQ(!busy, f.has(c.picker));
        EXPECT_TRUE(wallet_test_has_text(f.texts(), c.path)) << "the path stays visible";
      }
      if (c.tab == 1 && c.method == 0) {
        // Three picked files give chips 0 to 2 in both states; just their wallet_file_x buttons
        // depend on busy.
        EXPECT_EQ(3, chip_count(f));
        for (int32_t i = 0; i < 3; i++) EXPECT_EQ(!busy, f.has("wallet_file_x", i)) << i;
      }
      // ASSERT ends the whole test, later cases included, because the text, fill and press checks
      // below need the button to be there.
      ASSERT_TRUE(f.has("wallet_submit"));
      screen_expect_one_text(f.texts_in("wallet_submit"), busy ? "Working..." : c.submit,
                             f.colour(busy ? THEME_COLOUR_TEXT_MUTED : THEME_COLOUR_BACKGROUND));
      EXPECT_EQ(f.colour(busy ? THEME_COLOUR_ACCENT_DIM : THEME_COLOUR_ACCENT), f.fill_of("wallet_submit"));
      // The busy button is still drawn, so its lack of effect has to be shown by pressing it: no
      // event at all while busy, a submit event when idle.
      const std::vector<UiEvent> events = f.press("wallet_submit");
      if (busy) {
        EXPECT_TRUE(events.empty());
      } else {
        screen_expect_one_event(events, UI_EVENT_WALLET_SUBMIT, 0, "submit");
      }
    }
  }
}

// Up to eight files get a chip and the rest are folded into one line: 20 files give 8 chips and 20
// - 8 = 12 more. The cases 8 and 9 pin the point where that line starts, and 1 and 2 the singular
// and plural of the count.
TEST(WalletForms, PickedFilesShowAtMostEightChips) {
  struct Case {
    int32_t count;
    const char* count_text;
    int32_t chips;
    const char* more;  // null for no overflow line
  };
  const Case cases[] = {
      {0, "No files chosen yet", 0, nullptr},
      {1, "1 file", 1, nullptr},
      {2, "2 files", 2, nullptr},
      {8, "8 files", 8, nullptr},
      {9, "9 files", 8, "+1 more"},
      {20, "20 files", 8, "+12 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    WalletFrame f;
    // Only the tab is set; the files form is expected to come up with add_method left untouched.
    f.view().wallet_tab = 1;
    pick_files(f.view(), c.count);
    f.layout();
    // The texts stay in a named vector for as long as the pointers found in them are read.
    const std::vector<UiTestText> texts = f.texts();
    const UiTestText* count = ui_test_find_text(texts, c.count_text);
    ASSERT_NE(nullptr, count);
    EXPECT_EQ(f.colour(THEME_COLOUR_TEXT_MUTED), count->colour);
    EXPECT_EQ(c.chips, chip_count(f));
    for (int32_t i = 0; i < c.chips; i++) {
      // Searches chip i alone instead of the whole frame, which also pins the order: chip i has to
      // carry kNames[i].
      const std::vector<UiTestText> chip = f.texts_in("wallet_file", i);
      const UiTestText* name = ui_test_find_text(chip, kNames[i]);
      ASSERT_NE(nullptr, name) << i;
      EXPECT_EQ(f.colour(THEME_COLOUR_TEXT), name->colour);
      EXPECT_EQ(f.colour(THEME_COLOUR_CHIP_BG), f.fill_of("wallet_file", i));
    }
    EXPECT_FALSE(wallet_test_has_text(texts, kNames[8]));
    // Both overflow texts are sought in every case, so 20 files must not show "+1 more" and eight
    // or fewer must show neither. c.more is tested first because a std::string can't be built from
    // null.
    for (const char* more : {"+1 more", "+12 more"})
      EXPECT_EQ(c.more && std::string(c.more) == more, wallet_test_has_text(texts, more)) << more;
  }
}

// The backup form says the live wallet stays encrypted only when its coin
// files are encrypted.
TEST(WalletForms, BackupSaysTheLiveWalletStaysEncryptedOnlyWhenItIs) {
  for (int32_t encrypted = 0; encrypted <= 1; encrypted++) {
    SCOPED_TRACE(encrypted);
    WalletFrame f;
    f.show_form(4, 0);
    f.view().coin_files_encrypted = encrypted;
    f.layout();
    std::string all;
    // Joins the frame's texts with spaces, since a sentence that is split over several texts could
    // not be found in any one of them.
    for (const UiTestText& t : f.texts()) all += t.text + " ";
    EXPECT_EQ(encrypted != 0, all.find("The live wallet stays encrypted.") != std::string::npos) << all;
    EXPECT_EQ(encrypted == 0, all.find("The live wallet is not encrypted either.") != std::string::npos) << all;
    // "unencrypted" is no part of "not encrypted", so the sentence checked above can't satisfy
    // this search by accident.
    EXPECT_NE(std::string::npos, all.find("unencrypted")) << "the backup itself is plaintext either way";
  }
}

// Fourteen picked files with long names in the narrowest window: the chips
// and the "+6 more" line wrap onto rows inside the pane instead of running
// off its right edge.
TEST(WalletForms, ManyPickedFilesWrapInsideThePane) {
  // The view is handed c_str() pointers, so the strings must stay alive and unchanged while the
  // frame may read them.
  static std::string names[14];
  WalletFrame f;
  f.view().wallet_tab = 1;
  f.view().picked_file_count = 14;
  for (int32_t i = 0; i < 14; i++) {
    // Counting from 10 gives the parts 10 to 23, always two digits, so the names are equally long.
    names[i] = "coins-from-the-old-laptop-part-" + std::to_string(10 + i) + ".stack";
    f.view().picked_file_names[i] = names[i].c_str();
  }
  f.layout(1100, 800);
  const KitBox pane = f.box("wallet_body");
  ASSERT_GT(pane.width, 0);
  const float right = pane.x + pane.width;
  EXPECT_EQ(8, chip_count(f));
  // A row is counted whenever a chip's top differs from that of the chip before it: tops of 200,
  // 200 and 230 make two rows. Starting from -1 lets the first chip count as row one.
  float last_top = -1;
  int32_t rows = 0;
  for (int32_t i = 0; i < 8; i++) {
    const KitBox chip = f.box("wallet_file", i);
    EXPECT_LE(chip.x + chip.width, right) << "chip " << i << " runs off the pane";
    if (chip.y != last_top) rows++;
    last_top = chip.y;
  }
  EXPECT_GT(rows, 1) << "the chips stay on one row";
  const std::vector<UiTestText> texts = f.texts();
  const UiTestText* more = ui_test_find_text(texts, "+6 more");
  ASSERT_NE(nullptr, more);
  EXPECT_LE(more->box.x + more->box.width, right);
}

// Covers both ways of having no folder: the add and withdraw paths are empty strings and the
// backup path is null. Each has to give the same dim text, and busy may remove the picker but not
// that text.
TEST(WalletForms, FolderRowSaysWhenNoFolderIsChosenAlsoWhileBusy) {
  struct Case {
    int32_t tab, method;
    const char* picker;
  };
  const Case cases[] = {{1, 1, "wallet_pick_folder"}, {2, 0, "wallet_pick_dest"}, {4, 0, "wallet_pick_backup"}};
  for (const Case& c : cases) {
    for (int32_t busy = 0; busy <= 1; busy++) {
      SCOPED_TRACE(testing::Message() << c.picker << " busy " << busy);
      WalletFrame f;
      f.show_form(c.tab, c.method);
      f.view().wallet_busy = busy;
      f.view().add_folder_path = "";
      f.view().withdraw_folder_path = "";
      f.view().backup_folder_path = nullptr;
      f.layout();
      const std::vector<UiTestText> texts = f.texts();
      const UiTestText* none = ui_test_find_text(texts, "No folder chosen yet");
      ASSERT_NE(nullptr, none);
      EXPECT_EQ(f.colour(THEME_COLOUR_TEXT_DIM), none->colour);
      EXPECT_EQ(!busy, f.has(c.picker));
    }
  }
}

// Checks by id which parts a form has and which it must lack, then the hints in its memo and
// amount fields, and last that the result panel stands below the submit button where there is one.
// Method 3 of the add tab has no submit button, so the position check is conditional.
TEST(WalletForms, EachFormHasItsOwnPartsAndThePanelLast) {
  struct Case {
    int32_t tab, method;
    std::vector<const char*> present;
    std::vector<const char*> absent;
    const char* memo_placeholder;  // null without a memo field
  };
  const Case cases[] = {
      {1,
       0,
       {"add_files", "copy_pay_url", "wallet_pick_files", "wallet_memo"},
       {"wallet_key", "legacy_rescan"},
       "e.g. Payment from the audit"},
      {1,
       2,
       {"add_locker", "wallet_key", "wallet_memo"},
       {"wallet_pick_files", "wallet_pick_folder"},
       "e.g. Payment from the audit"},
      {1, 3, {"legacy_rescan"}, {"copy_pay_url", "wallet_memo", "wallet_submit"}, nullptr},
      {2, 0, {"wd_bin", "wd_locker", "wallet_amount", "wallet_pick_dest", "wallet_memo"}, {"add_files"}, "e.g. Rent"},
      {2, 1, {"wallet_amount", "wallet_memo"}, {"wallet_pick_dest"}, "e.g. Rent"},
      {3, 0, {"wallet_submit"}, {"wallet_memo", "wallet_amount", "wd_bin", "add_files"}, nullptr},
      {4, 0, {"wallet_pick_backup", "wallet_submit"}, {"wallet_memo"}, nullptr},
  };
  // Declared outside the loop so that it outlives each frame that gets its address. The action has
  // to be set because ui_wallet_result_panel draws nothing for action 0; the other fields stay
  // zero, so the empty headline falls back to "Done".
  WalletActionResult result{};
  result.action = WALLET_ACTION_BACKUP;
  result.done = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tab " << c.tab << " method " << c.method);
    WalletFrame f;
    f.show_form(c.tab, c.method);
    f.set_result(&result);
    f.layout();
    for (const char* id : c.present) EXPECT_TRUE(f.has(id)) << id;
    for (const char* id : c.absent) EXPECT_FALSE(f.has(id)) << id;
    const std::vector<UiTestText> texts = f.texts();
    for (const char* placeholder : {"e.g. Payment from the audit", "e.g. Rent"}) {
      // A null memo_placeholder makes this false for both texts, so a form without a memo must
      // show neither hint.
      const bool want = c.memo_placeholder && std::string(c.memo_placeholder) == placeholder;
      EXPECT_EQ(want, wallet_test_has_text(texts, placeholder)) << placeholder;
    }
    // The amount's hint is an amount the form accepts: whole TK.
    if (f.has("wallet_amount")) {
      EXPECT_TRUE(wallet_test_has_text(f.texts_in("wallet_amount"), "100"));
      EXPECT_FALSE(wallet_test_has_text(texts, "100.006"));
    }
    // The result panel ends every form, without wallets too.
    ASSERT_TRUE(f.has("wallet_result"));
    if (f.has("wallet_submit")) {
      EXPECT_GT(f.rect("wallet_result").y, f.rect("wallet_submit").y);
    }
  }
  // The selected method reads as selected.
  WalletFrame f;
  f.view().wallet_tab = 1;
  f.view().add_method = 2;
  f.layout();
  uint32_t outline = 0, inside = 0;
  // open_tab draws a selected tab as an accent fill that shows around an inset fill in the
  // selected-row colour; these are the outline and the inside compared here.
  f.selected_look("add_locker", &outline, &inside);
  EXPECT_EQ(f.colour(THEME_COLOUR_ACCENT), outline);
  EXPECT_EQ(f.colour(THEME_COLOUR_ROW_SELECTED), inside);
  EXPECT_EQ(0u, f.fill_of("add_files"));
  EXPECT_TRUE(wallet_test_has_text(f.texts(), builtin_link_text(0)));
}

// Sets the scan's flags and counts directly and checks the sentences the form makes of them, from
// a scan still running to one that found programs, folders and encrypted files.
TEST(WalletForms, OlderProgramsScanLines) {
  struct Case {
    const char* what;
    // vault fills legacy_skipped_encrypted, the number that opens the warning line.
    int32_t scanned, scanning, programs, folders, vault;
    const char* button;
    const char* line;  // null for no result line
    bool empty_folders_line;
    const char* vault_line;
  };
  // Skipped vault files replace the sentence about empty folders: 2 programs, 0 folders and 0
  // vault files show it, while 1 program, 0 folders and 1 vault file show the warning in its
  // place.
  const Case cases[] = {
      {"before the first scan", 0, 1, 0, 0, 0, "Looking...", nullptr, false, nullptr},
      {"nothing found", 1, 0, 0, 0, 0, "Look again", "No older Tavisk program was found on this computer.", false,
       nullptr},
      {"one and one", 1, 0, 1, 1, 0, "Look again", "1 program found, 1 folder with coins.", false, nullptr},
      {"two and three", 1, 0, 2, 3, 0, "Look again", "2 programs found, 3 folders with coins.", false, nullptr},
      {"installed but empty", 1, 0, 2, 0, 0, "Look again", "2 programs found, 0 folders with coins.", true, nullptr},
      {"empty but vault files", 1, 0, 1, 0, 1, "Look again", "1 program found, 0 folders with coins.", false,
       "1 coin file in Vault folders are encrypted and skipped. Decrypt them in the old program first (move them out "
       "of the Vault), then look again."},
      {"vault files", 1, 0, 1, 1, 4, "Look again", "1 program found, 1 folder with coins.", false,
       "4 coin files in Vault folders are encrypted and skipped. Decrypt them in the old program first (move them "
       "out of the Vault), then look again."},
  };
  const std::string explanation = std::string(
                                      "The scan looks in your home folder for the Bank and Fracked coin "
                                      "folders of ") +
                                  WALLET_LEGACY_PROGRAMS + ". Each folder is deposited into the Default wallet.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WalletFrame f;
    f.view().wallet_tab = 1;
    f.view().add_method = 3;
    f.view().legacy_scanned = c.scanned;
    f.view().legacy_scanning = c.scanning;
    f.view().legacy_program_count = c.programs;
    f.view().legacy_folder_count = c.folders;
    f.view().legacy_skipped_encrypted = c.vault;
    // Folder 0 is a Bank folder with 1 file and later ones are Fracked with i + 1 files, so the
    // rows cover both tags and both the singular and the plural.
    for (int32_t i = 0; i < c.folders; i++) {
      f.view().legacy_title[i] = "Tavisk Pocket";
      f.view().legacy_subtitle[i] = "Default";
      f.view().legacy_tag[i] = i == 0 ? "Bank" : "Fracked";
      f.view().legacy_path[i] = "/home/u/Pocket/Default/Bank";
      f.view().legacy_file_count[i] = i + 1;
    }
    f.layout();
    const std::vector<UiTestText> texts = f.texts();
    EXPECT_TRUE(wallet_test_has_text(texts, explanation));
    EXPECT_TRUE(wallet_test_has_text(f.texts_in("legacy_rescan"), c.button));
    // These three lines are sought in every case, so one that shows up where another is expected
    // fails too.
    for (const char* line : {"No older Tavisk program was found on this computer.",
                             "1 program found, 1 folder with coins.", "2 programs found, 3 folders with coins."}) {
      EXPECT_EQ(c.line && std::string(c.line) == line, wallet_test_has_text(texts, line)) << line;
    }
    // Finds the result lines the loop above doesn't list, such as "2 programs found, 0 folders
    // with coins."
    if (c.line) {
      EXPECT_TRUE(wallet_test_has_text(texts, c.line));
    }
    EXPECT_EQ(
        c.empty_folders_line,
        wallet_test_has_text(texts, "The old programs are installed but their Bank and Fracked folders are empty."));
    if (c.vault_line) {
      const UiTestText* vault = ui_test_find_text(texts, c.vault_line);
      ASSERT_NE(nullptr, vault);
      EXPECT_EQ(f.colour(THEME_COLOUR_WARN), vault->colour);
    }
    for (int32_t i = 0; i < c.folders; i++) {
      const std::vector<UiTestText> row = f.texts_in("legacy_row", i);
      EXPECT_TRUE(wallet_test_has_text(row, std::string("Tavisk Pocket  Default / ") + (i == 0 ? "Bank" : "Fracked")));
      EXPECT_TRUE(wallet_test_has_text(row, i == 0 ? "1 file" : std::to_string(i + 1) + " files"));
    }
    // Rows count from 0, so index c.folders is the first that must not exist; with no folders that
    // is row 0.
    EXPECT_FALSE(f.has("legacy_row", c.folders));
  }
}

// legacy_importing names the row being imported but matters only while wallet_busy is set. It
// stays 1 in both runs: idle, the three buttons read "Import"; busy, row 1 alone reads
// "Importing..." and all three are muted.
TEST(WalletForms, ImportButtonsWhileAnImportRuns) {
  for (int32_t busy = 0; busy <= 1; busy++) {
    SCOPED_TRACE(busy);
    WalletFrame f;
    f.view().wallet_tab = 1;
    f.view().add_method = 3;
    f.view().legacy_scanned = 1;
    f.view().legacy_program_count = 1;
    f.view().legacy_folder_count = 3;
    f.view().legacy_importing = 1;
    f.view().wallet_busy = busy;
    f.layout();
    for (int32_t n = 0; n < 3; n++) {
      // These buttons carry the row number inside the id, unlike legacy_row, which is looked up
      // with a separate index.
      const std::string id = "legacy_import_" + std::to_string(n);
      screen_expect_one_text(f.texts_in(id.c_str()), busy && n == 1 ? "Importing..." : "Import",
                             f.colour(busy ? THEME_COLOUR_TEXT_MUTED : THEME_COLOUR_ACCENT_2), id);
    }
  }
}

TEST(WalletForms, EveryClickableKindQueuesItsEvent) {
  struct Press {
    int32_t tab, method;
    const char* id;
    int32_t index;
    int32_t kind, first;
  };
  // The last column tells apart elements that share an event kind: the methods give their
  // position, the pickers 1 to 4, the text fields 8 to 10, and legacy_rescan gives -1 where an
  // import button gives its row.
  const Press presses[] = {
      {1, 0, "add_files", -1, UI_EVENT_WALLET_METHOD, 0},
      {1, 0, "add_folder", -1, UI_EVENT_WALLET_METHOD, 1},
      {1, 0, "add_locker", -1, UI_EVENT_WALLET_METHOD, 2},
      {1, 0, "add_legacy", -1, UI_EVENT_WALLET_METHOD, 3},
      {2, 0, "wd_bin", -1, UI_EVENT_WALLET_METHOD, 0},
      {2, 0, "wd_locker", -1, UI_EVENT_WALLET_METHOD, 1},
      {1, 0, "wallet_pick_files", -1, UI_EVENT_WALLET_PICK, 1},
      {1, 1, "wallet_pick_folder", -1, UI_EVENT_WALLET_PICK, 2},
      {2, 0, "wallet_pick_dest", -1, UI_EVENT_WALLET_PICK, 3},
      {4, 0, "wallet_pick_backup", -1, UI_EVENT_WALLET_PICK, 4},
      {1, 0, "wallet_file_x", 0, UI_EVENT_WALLET_REMOVE, 0},
      {1, 0, "wallet_file_x", 5, UI_EVENT_WALLET_REMOVE, 5},
      {1, 0, "copy_pay_url", -1, UI_EVENT_COPY_TEXT, 0},
      {1, 0, "wallet_submit", -1, UI_EVENT_WALLET_SUBMIT, 0},
      {1, 3, "legacy_rescan", -1, UI_EVENT_LEGACY_IMPORT, -1},
      {1, 3, "legacy_import_2", -1, UI_EVENT_LEGACY_IMPORT, 2},
      {2, 0, "wallet_amount", -1, UI_EVENT_FIELD, 8},
      {1, 2, "wallet_key", -1, UI_EVENT_FIELD, 9},
      {1, 0, "wallet_memo", -1, UI_EVENT_FIELD, 10},
  };
  for (const Press& p : presses) {
    SCOPED_TRACE(testing::Message() << p.id << " " << p.index);
    WalletFrame f;
    f.show_form(p.tab, p.method);
    // The scan values and nine files are set for every case so that each id exists:
    // legacy_import_2 needs three folders and wallet_file_x 5 at least six files.
    f.view().legacy_scanned = 1;
    f.view().legacy_program_count = 1;
    f.view().legacy_folder_count = 3;
    pick_files(f.view(), 9);
    f.layout();
    const std::vector<UiEvent> events = f.press(p.id, p.index);
    // Guards the reads of events[0] below; events after the first are not compared.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(p.kind, events[0].kind);
    EXPECT_EQ(p.first, events[0].args.click.first);
  }
}

}  // namespace
