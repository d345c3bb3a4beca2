/*
 * Checks the wallet pane by laying it out from made-up data and reading back the texts, colours,
 * boxes and click events it gives; the denomination text is tested on its own. Most tests fill a
 * WalletFrame with wallets, a result and view fields, call layout, then query elements by id. The
 * queries describe the frame just laid out, so a changed field needs another layout before it is
 * checked. The notice test drives the pane through a bare UI context instead, and the last test
 * runs the whole path from app state through the view model and a press to the event handler.
 */
#include "gui/screens/wallet_screen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bindings/gui_helpers.h"
#include "gui/app_state_test_support.h"
#include "gui/screens/wallet_test_support.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_scrollbar.h"
#include "gui/shell/ui_widgets.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "gui/wallet_pane.h"

namespace {

// Zeroes the record first, so detail and the per-wallet lines stay empty unless a test fills them.
// The action is a deposit here; tests about another action overwrite it afterwards. Texts longer
// than their field are cut by snprintf.
WalletActionResult make_result(int32_t ok, const char* title, const char* key, const char* path) {
  WalletActionResult r{};
  r.action = WALLET_ACTION_DEPOSIT_FILES;
  r.done = ok;
  std::snprintf(r.headline, sizeof r.headline, "%s", title);
  std::snprintf(r.short_result, sizeof r.short_result, "%s", key);
  std::snprintf(r.path, sizeof r.path, "%s", path);
  return r;
}

// Compares exact strings, so both a missing comma and a trailing zero fail. Two rows pin the
// rounding: 12345.6 has a whole part to group and loses its decimals, giving "12,346", and
// 0.9999995 rounds up to "1" rather than showing a run of nines.
TEST(WalletDenominationText, GroupsWholeValuesAndKeepsOnlyTheNeededDecimals) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1, "1"},       {250, "250"},        {1000, "1,000"},  {1000000, "1,000,000"},     {0.1, "0.1"},
      {0.01, "0.01"}, {0.001, "0.001"},    {0.5, "0.5"},     {0.00000001, "0.00000001"}, {0, "0"},
      {-5, "0"},      {12345.6, "12,346"}, {0.9999995, "1"},
  };
  for (const Case& c : cases) {
    char out[32];
    ui_wallet_denomination_text(c.value, out, sizeof out);
    EXPECT_STREQ(c.text, out) << c.value;
  }
  // A value too long for the register is cut at 30 characters.
  char out[32];
  // The buffer has room for 31 characters, so the cut at 30 comes from the function's own limit
  // and not from the size passed in. The digits 019,884 appear because the double nearest to 1e30
  // is slightly above it.
  ui_wallet_denomination_text(1e30, out, sizeof out);
  EXPECT_EQ(30u, std::strlen(out));
  EXPECT_EQ(0, std::strncmp("1,000,000,000,000,000,019,884,", out, 30)) << out;
  // A short buffer is cut and terminated.
  char small[4];
  // Four bytes hold three characters and the terminator, so "1,000,000" becomes "1,0". The cut may
  // fall inside a digit group.
  ui_wallet_denomination_text(1000000, small, sizeof small);
  EXPECT_STREQ("1,0", small);
}

// An unknown tab number falls back to the Overview body, but the tab strip does not pretend that
// Overview was chosen: for 5, -1 and 99 no tab is drawn selected.
TEST(WalletScreen, TabsOutsideTheRangeDrawTheOverview) {
  struct Case {
    int32_t tab;
    bool overview;
    const char* selected;  // the tab drawn selected, null for none
  };
  const Case cases[] = {
      {0, true, "wtab_overview"}, {1, false, "wtab_add"}, {2, false, "wtab_withdraw"}, {3, false, "wtab_auth"},
      {4, false, "wtab_backup"},  {5, true, nullptr},     {-1, true, nullptr},         {99, true, nullptr},
  };
  const char* tabs[] = {"wtab_overview", "wtab_add", "wtab_withdraw", "wtab_auth", "wtab_backup"};
  WalletFrame f;
  f.set_wallets(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    f.view().wallet_tab = c.tab;
    f.layout();
    // The two ids stand for the two kinds of body: wallet cards appear on the Overview only, and a
    // submit button on the forms only. Exactly one of them must be present for each tab number.
    EXPECT_EQ(c.overview, f.has("wallet_card", 0));
    EXPECT_EQ(!c.overview, f.has("wallet_submit"));
    EXPECT_TRUE(f.has("wallet_body"));
    for (const char* id : tabs) {
      // The null check comes first because the out-of-range rows name no selected tab, and strcmp
      // must not be given a null pointer.
      const bool selected = c.selected && std::strcmp(id, c.selected) == 0;
      uint32_t outline = 0, inside = 0;
      // An unselected tab reports 0 for both the outline and the inside, which tells it apart from
      // one drawn in some other theme colour.
      f.selected_look(id, &outline, &inside);
      EXPECT_EQ(selected ? f.colour(THEME_COLOUR_ACCENT) : 0u, outline) << id;
      EXPECT_EQ(selected ? f.colour(THEME_COLOUR_ROW_SELECTED) : 0u, inside) << id;
      const std::vector<UiTestText> label = f.texts_in(id);
      // Asserted rather than expected, because label[0] is read on the next line.
      ASSERT_EQ(1u, label.size()) << id;
      EXPECT_EQ(f.colour(selected ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_MUTED), label[0].colour) << id;
    }
  }
}

// Goes through the selected tab and, where the form has them, the selected method pill. Methods
// are numbered within their tab: method 1 on tab 2 is wd_locker, while method 3 on tab 1 is
// add_legacy.
TEST(WalletScreen, SelectedTabsAndPillsHaveCleanTopCorners) {
  struct Case {
    int32_t tab;
    int32_t method;
    const char* tab_id;
    const char* pill_id;  // null where the tab has no pills
  };
  const Case cases[] = {
      {0, 0, "wtab_overview", nullptr},    {1, 0, "wtab_add", "add_files"},
      {1, 3, "wtab_add", "add_legacy"},    {2, 0, "wtab_withdraw", "wd_bin"},
      {2, 1, "wtab_withdraw", "wd_locker"}, {3, 0, "wtab_auth", nullptr},
      {4, 0, "wtab_backup", nullptr},
  };
  WalletFrame f;
  f.set_wallets(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab_id);
    f.show_form(c.tab, c.method);
    f.layout();
    // No outline whose corners step from a thick top to thin sides.
    EXPECT_EQ(0, f.uneven_rounded_borders());
    // A null pill_id is part of the list for tabs without pills and is skipped before any lookup
    // by id.
    for (const char* id : {c.tab_id, c.pill_id}) {
      if (!id) continue;
      // Inside its strip's 1 px border, not across it.
      EXPECT_TRUE(f.below_enclosing_borders(id)) << id;
      uint32_t outline = 0, inside = 0;
      f.selected_look(id, &outline, &inside);
      EXPECT_EQ(f.colour(THEME_COLOUR_ACCENT), outline) << id;
      EXPECT_EQ(f.colour(THEME_COLOUR_ROW_SELECTED), inside) << id;
    }
  }
}

// Wallets, loading and a result vary independently. Wallets already known stay on screen during a
// reload, so {2, 1} shows the cards together with "Loading...", while {0, 1} shows the reading
// text in their place.
TEST(WalletScreen, HeaderAndOverviewWithoutWallets) {
  struct Case {
    int32_t wallets;
    int32_t loading;
    bool with_result;
    const char* subtitle;
    const char* body;  // the Overview's text, null when cards show
  };
  const Case cases[] = {
      {0, 1, false, "Reading wallets...", "Reading wallets..."},
      {0, 0, false, "No wallet", "No wallet found. Core creates the Default wallet on first run."},
      {0, 0, true, "No wallet", "No wallet found. Core creates the Default wallet on first run."},
      {0, 1, true, "Reading wallets...", "Reading wallets..."},
      {2, 1, true, "Default wallet \xC2\xB7 100 TK", nullptr},
      {1, 0, true, "Default wallet \xC2\xB7 100 TK", nullptr},
  };
  const WalletActionResult result = make_result(1, "Deposit complete", "", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wallets << " " << c.loading << " " << c.with_result);
    // A new frame for each case, so neither the wallets nor the result of an earlier row can carry
    // over.
    WalletFrame f;
    f.set_wallets(c.wallets);
    f.view().wallets_loading = c.loading;
    f.set_result(c.with_result ? &result : nullptr);
    f.layout();
    const std::vector<UiTestText> texts = f.texts();
    const UiTestText* subtitle = ui_test_find_text(texts, c.subtitle);
    ASSERT_NE(nullptr, subtitle);
    EXPECT_EQ(f.colour(THEME_COLOUR_TEXT_MUTED), subtitle->colour);
    EXPECT_EQ(c.loading != 0, wallet_test_has_text(texts, "Loading..."));
    // On the Overview a result is shown only when there is at least one wallet. The forms do not
    // have this condition: MissingDataNeverFailsTheLayout finds the panel there with no wallets.
    EXPECT_EQ(c.with_result && c.wallets > 0, f.has("wallet_result"));
    EXPECT_EQ(c.wallets > 0, f.has("wallet_card", 0));
    if (c.body) {
      // While loading, the subtitle and the body use the same words, so the text is counted twice.
      // Without loading the subtitle is the short "No wallet" and the long sentence appears once.
      EXPECT_EQ(c.loading ? 2 : 1, f.text_count(c.body));
      EXPECT_FALSE(wallet_test_has_text(texts, "Deposit complete"));
    }
  }
}

// Being the default depends on position alone. Wallet 0 is renamed "Primary" and wallet 1
// "Default", yet the badge, the selected fill and the accent border must stay on wallet 0.
TEST(WalletScreen, OnlyTheFirstCardIsTheDefaultWhateverItsName) {
  WalletFrame f;
  f.set_wallets(3);
  std::snprintf(f.wallets[0].wallet_name, sizeof f.wallets[0].wallet_name, "Primary");
  std::snprintf(f.wallets[1].wallet_name, sizeof f.wallets[1].wallet_name, "Default");
  // Only wallet 2 is given the offline state and this path, so the loop can expect both texts at i
  // == 2 and nowhere else.
  f.wallets[2].online = 0;
  std::snprintf(f.wallets[2].wallet_path, sizeof f.wallets[2].wallet_path, "/home/u/Wallets/Savings");
  f.layout();
  for (int32_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const std::vector<UiTestText> card = f.texts_in("wallet_card", i);
    EXPECT_EQ(i == 0, wallet_test_has_text(card, "default"));
    EXPECT_EQ(i == 2, wallet_test_has_text(card, "offline"));
    EXPECT_EQ(i == 2, wallet_test_has_text(card, "/home/u/Wallets/Savings"));
    EXPECT_EQ(f.colour(i == 0 ? THEME_COLOUR_ROW_SELECTED : THEME_COLOUR_SURFACE), f.fill_of("wallet_card", i));
    EXPECT_EQ(f.colour(i == 0 ? THEME_COLOUR_ACCENT : THEME_COLOUR_DIVIDER), f.border_of("wallet_card", i));
  }
  const std::vector<UiTestText> card = f.texts_in("wallet_card", 2);
  const UiTestText* offline = ui_test_find_text(card, "offline");
  ASSERT_NE(nullptr, offline);
  EXPECT_EQ(f.colour(THEME_COLOUR_WARN), offline->colour);
  // The header takes its name from the first record too, so it reads "Primary wallet" although
  // another wallet is called "Default".
  EXPECT_TRUE(wallet_test_has_text(f.texts(), "Primary wallet \xC2\xB7 100 TK"));
  EXPECT_FALSE(f.has("wallet_card", 3));
}

// Each figure is coloured from its own note count. With {3, 0} the Fracked text turns to the
// warning colour while Limbo stays muted, and {0, 1} gives the reverse; the Bank text is muted in
// every case.
TEST(WalletScreen, FrackedAndLimboTurnWarnOnlyWhenNotEmpty) {
  struct Case {
    int32_t fracked, limbo;
  };
  const Case cases[] = {{0, 0}, {3, 0}, {0, 1}, {2, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fracked << " " << c.limbo);
    WalletFrame f;
    f.set_wallets(1);
    f.wallets[0].fracked_notes = c.fracked;
    // The value follows the count, so zero notes also means a zero amount: 3 notes give 7.5 and 2
    // give 5.
    f.wallets[0].fracked_value = 2.5 * c.fracked;
    f.wallets[0].limbo_notes = c.limbo;
    f.wallets[0].limbo_value = 1000.0 * c.limbo;
    f.layout();
    const std::vector<UiTestText> card = f.texts_in("wallet_card", 0);
    const UiTestText* bank = ui_test_find_text(card, "Bank 4 coins \xC2\xB7 100 TK");
    ASSERT_NE(nullptr, bank);
    EXPECT_EQ(f.colour(THEME_COLOUR_TEXT_MUTED), bank->colour);
    char fracked_amount[32], limbo_amount[32];
    // The expected text is built with the shared amount formatter, so this test fixes the wording
    // and colour of the line and leaves the number format to that helper.
    tk_format_amount(fracked_amount, sizeof fracked_amount, 2.5 * c.fracked);
    tk_format_amount(limbo_amount, sizeof limbo_amount, 1000.0 * c.limbo);
    const UiTestText* fracked =
        ui_test_find_text(card, "Fracked " + std::to_string(c.fracked) + " \xC2\xB7 " + fracked_amount + " TK");
    const UiTestText* limbo =
        ui_test_find_text(card, "Limbo " + std::to_string(c.limbo) + " \xC2\xB7 " + limbo_amount + " TK");
    ASSERT_NE(nullptr, fracked);
    ASSERT_NE(nullptr, limbo);
    EXPECT_EQ(f.colour(c.fracked ? THEME_COLOUR_WARN : THEME_COLOUR_TEXT_MUTED), fracked->colour);
    EXPECT_EQ(f.colour(c.limbo ? THEME_COLOUR_WARN : THEME_COLOUR_TEXT_MUTED), limbo->colour);
  }
}

TEST(WalletScreen, TheRegisterIsTheFirstWalletsAndReadsItsDenominations) {
  const double values[] = {1, 1000, 1000000, 0.1, 0.00000001, 0};
  const char* texts[] = {"x 1 TK", "x 1,000 TK", "x 1,000,000 TK", "x 0.1 TK", "x 0.00000001 TK", "x 0 TK"};
  const char* kCaption = "Default wallet register: coins by denomination (Bank + Fracked)";
  const char* kHint =
      "Fracked coins are repaired by Authenticate. Limbo coins were interrupted mid-transfer; core re-checks them on "
      "the next deposit.";
  WalletFrame f;
  f.set_wallets(2);
  f.wallets[0].breakdown.line_count = 6;
  // The counts run from 10 to 15, so each is a distinct text and can be matched to its own
  // denomination below.
  for (int32_t i = 0; i < 6; i++) f.wallets[0].breakdown.lines[i] = CoinBreakdownLine{values[i], 10 + i};
  // The second wallet's register is never shown.
  f.wallets[1].breakdown.line_count = 1;
  // 250 and 77 occur nowhere in the first wallet's lines, so finding either one would mean that
  // the second register had leaked into the pane.
  f.wallets[1].breakdown.lines[0] = CoinBreakdownLine{250, 77};
  f.layout();
  std::vector<UiTestText> all = f.texts();
  EXPECT_TRUE(wallet_test_has_text(all, kCaption));
  EXPECT_TRUE(wallet_test_has_text(all, kHint));
  for (int32_t i = 0; i < 6; i++) {
    const UiTestText* denomination = ui_test_find_text(all, texts[i]);
    ASSERT_NE(nullptr, denomination) << texts[i];
    EXPECT_EQ(f.colour(THEME_COLOUR_TEXT_MUTED), denomination->colour);
    const UiTestText* count = ui_test_find_text(all, std::to_string(10 + i));
    ASSERT_NE(nullptr, count) << i;
    EXPECT_EQ(f.colour(THEME_COLOUR_TEXT), count->colour);
    // y grows downwards, so the smaller y is the upper text.
    EXPECT_LT(count->box.y, denomination->box.y) << "the count stands over its denomination";
  }
  EXPECT_FALSE(wallet_test_has_text(all, "x 250 TK"));
  EXPECT_FALSE(wallet_test_has_text(all, "77"));

  // An empty register drops its caption along with the lines, but the hint about Fracked and Limbo
  // coins does not depend on it and stays.
  f.wallets[0].breakdown.line_count = 0;
  f.layout();
  all = f.texts();
  EXPECT_FALSE(wallet_test_has_text(all, kCaption));
  EXPECT_FALSE(wallet_test_has_text(all, "x 1 TK"));
  EXPECT_TRUE(wallet_test_has_text(all, kHint));
}

// A key takes precedence over a path: when both are set, the panel shows the key row and leaves
// out the path altogether. Without a key, a path in a Receipts folder becomes a clickable row and
// any other path plain text.
TEST(WalletScreen, ResultPanelShowsTheKeyOrTheReceipt) {
  struct Case {
    const char* what;
    const char* key;
    const char* path;
    bool key_row, receipt_row, plain_path;
  };
  const Case cases[] = {
      {"key and receipt", "MOSS-QRX7", "/data/Receipts/r1.txt", true, false, false},
      {"receipt", "", "/data/Receipts/r1.txt", false, true, false},
      {"note without Receipts", "", "/data/Export/5TK.export.bin", false, false, true},
      {"nothing", "", "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WalletFrame f;
    f.set_wallets(1);
    const WalletActionResult r = make_result(1, "Locker filled", c.key, c.path);
    f.set_result(&r);
    f.layout();
    ASSERT_TRUE(f.has("wallet_result"));
    const std::vector<UiTestText> panel = f.texts_in("wallet_result");
    EXPECT_EQ(c.key_row, f.has("wallet_copy_key"));
    // For the rows with an empty key this also demands that the panel holds no empty text.
    EXPECT_EQ(c.key_row, wallet_test_has_text(panel, c.key));
    EXPECT_EQ(c.key_row,
              wallet_test_has_text(panel, "Give this key to the receiver. Anyone holding it can download the coins."));
    EXPECT_EQ(c.receipt_row, f.has("wallet_receipt"));
    EXPECT_EQ(c.receipt_row, wallet_test_has_text(panel, "Click to view the receipt"));
    // An empty path is not searched for; the null result then stands for "not shown" in the checks
    // below.
    const UiTestText* path = *c.path ? ui_test_find_text(panel, c.path) : nullptr;
    EXPECT_EQ(c.receipt_row || c.plain_path, path != nullptr);
    if (path) {
      EXPECT_EQ(f.colour(THEME_COLOUR_ACCENT_2), path->colour);
    }
    if (c.plain_path) {
      // Plain text registers nothing.
      const std::vector<UiEvent> events = f.press_at(path->box.x + 2, path->box.y + 2);
      EXPECT_TRUE(events.empty());
    }
    if (c.key_row) {
      const std::vector<std::string> icons = f.icons_in("wallet_copy_key");
      ASSERT_EQ(1u, icons.size());
      EXPECT_EQ("copy", icons[0]);
    }
  }
}

// A backup names its new folder both as the detail and as the path: the
// panel says it once. A detail that says more than the path stays.
TEST(WalletScreen, ABackupResultNamesItsFolderOnce) {
  const char* folder = "/home/user/Backups/ombrix-backup-2026-12-18";
  struct Case {
    const char* what;
    const char* detail;
    int32_t folder_texts;
  };
  const Case cases[] = {
      {"detail is the folder", folder, 1},
      {"detail says more", "12 coins copied", 1},
      {"no detail", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WalletFrame f;
    f.set_wallets(1);
    WalletActionResult r = make_result(1, "Backup complete", "", folder);
    r.action = WALLET_ACTION_BACKUP;
    std::snprintf(r.detail, sizeof r.detail, "%s", c.detail);
    f.set_result(&r);
    f.layout();
    ASSERT_TRUE(f.has("wallet_result"));
    const std::vector<UiTestText> panel = f.texts_in("wallet_result");
    int32_t shown = 0;
    // Counts texts equal to the whole folder path, so a second copy gives 2 and a panel that drops
    // the path gives 0.
    for (const UiTestText& t : panel) shown += t.text == folder ? 1 : 0;
    EXPECT_EQ(c.folder_texts, shown);
    // When the detail is the folder itself, the count above has already covered it.
    if (*c.detail && std::string(c.detail) != folder) EXPECT_TRUE(wallet_test_has_text(panel, c.detail));
    EXPECT_FALSE(f.has("wallet_receipt"));
  }
}

// A failed upload that may have left coins in the locker shows its key with
// Copy, and says to keep it rather than give it away.
TEST(WalletScreen, AFailureThatKeepsAKeyShowsItWithCopy) {
  WalletFrame f;
  f.set_wallets(1);
  // The 0 makes this a failure, and that selects the wording under the key: the same key with a
  // successful result gets "Give this key to the receiver" in ResultPanelShowsTheKeyOrTheReceipt.
  WalletActionResult r = make_result(0, "locker upload outcome unknown: 0 of 3 coins are in the locker", "MOSS-QRX7", "");
  r.action = WALLET_ACTION_LOCKER_FILL;
  std::snprintf(r.detail, sizeof r.detail, "%s", "3 coins are set aside, counted nowhere, until the nodes answer");
  f.set_result(&r);
  f.layout();
  ASSERT_TRUE(f.has("wallet_result"));
  const std::vector<UiTestText> panel = f.texts_in("wallet_result");
  EXPECT_TRUE(f.has("wallet_copy_key"));
  EXPECT_TRUE(wallet_test_has_text(panel, "MOSS-QRX7"));
  EXPECT_TRUE(wallet_test_has_text(panel, "3 coins are set aside, counted nowhere, until the nodes answer"));
  EXPECT_TRUE(
      wallet_test_has_text(panel, "Keep this key: coins are or may be in its locker. Anyone holding it can download them."));
  // The two sentences ask for opposite things, so the one for success must be absent and not
  // merely joined by the other.
  EXPECT_FALSE(wallet_test_has_text(panel, "Give this key to the receiver. Anyone holding it can download the coins."));
}

// An empty headline falls back to "Done" or "Failed" according to the done flag, and a given
// headline replaces it unchanged. The icon and the border follow the flag in both cases, never the
// text.
TEST(WalletScreen, ResultHeadingAndPerWalletTable) {
  struct Case {
    int32_t ok;
    const char* title;
    const char* heading;
    const char* icon;
    int32_t border;
  };
  const Case cases[] = {
      {1, "", "Done", "check", THEME_COLOUR_ACCENT},
      {0, "", "Failed", "circle-help", THEME_COLOUR_WARN},
      {1, "All coins authenticated in 1.1 s", "All coins authenticated in 1.1 s", "check", THEME_COLOUR_ACCENT},
      {0, "Insufficient funds", "Insufficient funds", "circle-help", THEME_COLOUR_WARN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    WalletFrame f;
    f.set_wallets(1);
    f.view().wallet_tab = 3;  // every form ends with the panel too
    WalletActionResult r = make_result(c.ok, c.title, "", "");
    r.action = WALLET_ACTION_AUTHENTICATE;
    std::snprintf(r.detail, sizeof r.detail, "2 wallets checked");
    r.wallet_line_count = 2;
    // After the name come the authentic and the counterfeit amounts. This wallet has no
    // counterfeit coins and the next has 25, which gives the table one muted and one warning
    // value.
    r.wallet_lines[0] = WalletActionLine{"Default", 300, 0, 12};
    r.wallet_lines[1] = WalletActionLine{"Mail", 1000, 25, 3};
    f.set_result(&r);
    f.layout();
    EXPECT_EQ(f.colour(c.border), f.border_of("wallet_result"));
    EXPECT_EQ(f.colour(THEME_COLOUR_NAV_BG), f.fill_of("wallet_result"));
    const std::vector<std::string> icons = f.icons_in("wallet_result");
    ASSERT_FALSE(icons.empty());
    // The heading's icon must be the first one in the panel, ahead of any other.
    EXPECT_EQ(c.icon, icons[0]);
    const std::vector<UiTestText> panel = f.texts_in("wallet_result");
    EXPECT_TRUE(wallet_test_has_text(panel, c.heading));
    EXPECT_TRUE(wallet_test_has_text(panel, "2 wallets checked"));
    for (const char* h : {"Wallet", "Authentic", "Counterfeit"}) {
      const UiTestText* heading = ui_test_find_text(panel, h);
      ASSERT_NE(nullptr, heading) << h;
      EXPECT_EQ(f.colour(THEME_COLOUR_TEXT_MUTED), heading->colour);
    }
    const UiTestText* authentic = ui_test_find_text(panel, "1,000 TK");
    ASSERT_NE(nullptr, authentic);
    EXPECT_EQ(f.colour(THEME_COLOUR_ACCENT_2), authentic->colour);
    const UiTestText* none = ui_test_find_text(panel, "0 TK");
    const UiTestText* some = ui_test_find_text(panel, "25 TK");
    ASSERT_NE(nullptr, none);
    ASSERT_NE(nullptr, some);
    EXPECT_EQ(f.colour(THEME_COLOUR_TEXT_MUTED), none->colour);
    EXPECT_EQ(f.colour(THEME_COLOUR_WARN), some->colour);
    const UiTestText* wallet = ui_test_find_text(panel, "Mail");
    ASSERT_NE(nullptr, wallet);
    // Right-aligned values end at their column's right edge: 140 + gap + 150.
    const UiTestText* heading = ui_test_find_text(panel, "Authentic");
    // Compares right edges, x plus width, because the heading and the value differ in width and
    // their left edges do not line up.
    EXPECT_FLOAT_EQ(heading->box.x + heading->box.width, authentic->box.x + authentic->box.width);
    // The panel may be narrower than 760 but not wider, whatever the width of the frame.
    EXPECT_LE(f.rect("wallet_result").width, 760.0f);
  }
}

// The notice is left out only if slot 9 shows an error with exactly the same text. A different
// text in slot 9 leaves both visible, and the same text with slot 0 hides nothing, since no error
// line is drawn for it.
TEST(WalletScreen, NoticeHidesOnlyBehindTheSameFieldErrorLine) {
  struct Case {
    const char* notice;
    int32_t error_slot;
    const char* error_text;
    bool shown;
  };
  const Case cases[] = {
      {"Enter the locker key you were given", 9, "Enter the locker key you were given", false},
      {"Enter the locker key you were given", 9, "Enter a positive Tavisk amount", true},
      {"Enter the locker key you were given", 0, "Enter the locker key you were given", true},
      {"Could not read the wallet", 0, "", true},
      {"", 0, "", false},
  };
  ThemeRecord theme{};
  theme_defaults(&theme);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.notice << " / " << c.error_slot);
    auto view = std::make_unique<ViewModel>();
    view->destination = 2;
    view->wallet_tab = 1;
    view->add_method = 2;
    view->wallet_notice = c.notice;
    UiContextHarness h(1600, 1400);
    // The field error is kept in the UI context and the notice in the view model, so each case has
    // to set both before the frame is laid out.
    h.ctx()->field_error_slot = c.error_slot;
    h.ctx()->field_error_text = c.error_text;
    const std::vector<UiTestText> texts =
        ui_test_texts(ui_test_widget_frame(h, [&] { ui_wallet_pane(h.ctx(), view.get(), &theme); }));
    // The key field's own error line is not the pane's notice.
    KitBox line{};
    // The rectangle exists only once the frame has been laid out, so this must follow the call
    // above. A return other than 1 means that no error line was drawn.
    const bool line_shown =
        ui_element_rect(h.ctx(), "field_error", 9, &line.x, &line.y, &line.width, &line.height) == 1;
    EXPECT_EQ(c.error_slot == 9, line_shown);
    const UiTestText* notice = nullptr;
    // By reference, because notice keeps the address of an element of texts and is read after the
    // loop.
    for (const UiTestText& t : texts) {
      // The first case has the same words in both places, so only position can tell them apart: a
      // text whose top lies within the error line's height belongs to the field, and one outside
      // it is the notice.
      const bool in_line = line_shown && t.box.y >= line.y && t.box.y < line.y + line.height;
      if (*c.notice && t.text == c.notice && !in_line) notice = &t;
    }
    EXPECT_EQ(c.shown, notice != nullptr);
    if (notice) {
      EXPECT_EQ(ui_widget_colour(&theme, THEME_COLOUR_WARN), notice->colour);
    }
  }
}

// The pane gets a const view model, so a press changes nothing on screen by itself. It queues one
// event, and the test sets the view's fields by hand to move on.
TEST(WalletScreen, EveryClickableKindQueuesItsEvent) {
  WalletFrame f;
  f.set_wallets(1);
  // Dismiss and Copy belong to the result panel, and Copy needs a key, so this result must be in
  // place before either is pressed.
  WalletActionResult r = make_result(1, "Locker filled", "MOSS-QRX7", "");
  f.set_result(&r);
  f.layout();
  screen_expect_one_event(f.press("wallet_refresh"), UI_EVENT_REFRESH, 0, "refresh");
  screen_expect_one_event(f.press("wallet_dismiss"), UI_EVENT_WALLET_DISMISS, 0, "dismiss");
  screen_expect_one_event(f.press("wallet_copy_key"), UI_EVENT_WALLET_COPY, 0, "copy key");
  const char* tabs[] = {"wtab_overview", "wtab_add", "wtab_withdraw", "wtab_auth", "wtab_backup"};
  // The event carries the tab's index, the same number that the view model holds in wallet_tab.
  for (int32_t i = 0; i < 5; i++) screen_expect_one_event(f.press(tabs[i]), UI_EVENT_WALLET_TAB, i, tabs[i]);
  // The selected tab registers too.
  f.view().wallet_tab = 2;
  f.layout();
  screen_expect_one_event(f.press("wtab_withdraw"), UI_EVENT_WALLET_TAB, 2, "selected tab");

  // The key has to go for this step, since a result with a key shows no receipt row.
  r = make_result(1, "Deposit complete", "", "/data/Receipts/2026-12-15.txt");
  f.set_result(&r);
  f.view().wallet_tab = 0;
  f.layout();
  screen_expect_one_event(f.press("wallet_receipt"), UI_EVENT_WALLET_RECEIPT, 0, "receipt");
}

TEST(WalletScreen, TheBodyScrollsWithItsOwnBar) {
  WalletFrame f;
  // Eight cards in a frame 600 high are more than the body can show, which the content and
  // viewport comparison below confirms before the bar is looked for.
  f.set_wallets(8);
  f.layout(1400, 600);
  f.layout(1400, 600);  // the bar reads the container's previous layout
  float content = 0, viewport = 0;
  ASSERT_EQ(1, ui_scroll_get(f.ctx(), "wallet_body", nullptr, &content, &viewport));
  EXPECT_GT(content, viewport);
  KitBox bar{};
  EXPECT_EQ(1, ui_scrollbar_geometry(f.ctx(), "wallet_body", &bar, nullptr));
  // The header and the tabs stay above the body.
  EXPECT_LT(f.rect("wtab_overview").y, f.rect("wallet_body").y);
}

// Feeds the pane a count without records, null texts, an oversized line count and a name without
// an end. Each tab must still lay out, and wallets without records count as none.
TEST(WalletScreen, MissingDataNeverFailsTheLayout) {
  WalletFrame f;
  f.view().wallet_count = 3;  // without records
  f.view().wallets = nullptr;
  f.view().wallet_notice = nullptr;
  WalletActionResult r{};
  r.action = WALLET_ACTION_AUTHENTICATE;
  r.wallet_line_count = 99;                                                 // more lines than the record holds
  // Every byte of the name is filled, so the pane has to stop at the field's size instead of
  // looking for a terminator. The expected text is exactly 16 W's.
  std::memset(r.wallet_lines[0].name, 'W', sizeof r.wallet_lines[0].name);  // no terminator
  f.set_result(&r);
  for (int32_t tab = 0; tab <= 4; tab++) {
    SCOPED_TRACE(tab);
    f.view().wallet_tab = tab;
    // The fourth way of adding, the legacy one, matters on tab 1 only. It is set on every pass
    // because the loop changes nothing but the tab.
    f.view().add_method = 3;
    f.view().legacy_scanned = 1;
    f.view().legacy_program_count = 1;
    f.view().legacy_folder_count = 2;  // texts left null
    f.layout();
    const std::vector<UiTestText> texts = f.texts();
    EXPECT_TRUE(wallet_test_has_text(texts, "No wallet"));
    EXPECT_FALSE(f.has("wallet_card", 0));
    // The Overview is left out because it shows no result panel without wallets. "Failed" comes
    // from the zeroed record: the done flag is 0 and the headline is empty.
    if (tab != 0) {
      EXPECT_TRUE(wallet_test_has_text(texts, "Failed"));
      EXPECT_TRUE(wallet_test_has_text(texts, std::string(16, 'W')));
    }
  }
}

// The press on "Copy key" reaches the wallet controller, which hands the key
// to the clipboard request with its toast.
TEST(WalletScreen, CopyKeyHandsTheKeyToTheClipboardWithItsToast) {
  // Sets the app state instead of the view, so the key must survive the view model, the layout and
  // the event before it reaches the handler.
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  state->dest_pane = 2;
  state->wallets_loaded = 1;
  state->balance_count = 1;
  std::snprintf(state->balances[0].wallet_name, sizeof state->balances[0].wallet_name, "Default");
  state->wallet_action_result = make_result(1, "Locker filled", "MOSS-QRX7", "");

  WalletFrame f;
  view_model_build(state.get(), &f.view());
  // Stops here if the state did not lead to the wallet pane; otherwise a missing button would look
  // like a fault of Copy.
  ASSERT_EQ(2, f.view().destination);
  ASSERT_EQ(0, f.view().setup_stage);
  f.layout();
  const std::vector<UiEvent> events = f.press("wallet_copy_key");
  // Asserted because events[0] is handed to the controller next.
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(1, wallet_event_handle(state.get(), &events[0]));
  EXPECT_STREQ("MOSS-QRX7", state->copy_buffer);
  // The handler fills the buffer and raises a request. The test looks at these two fields and not
  // at the system clipboard.
  EXPECT_EQ(1, state->copy_buffer_request);
  EXPECT_STREQ("Locker key copied", state->toast);
}

}  // namespace
