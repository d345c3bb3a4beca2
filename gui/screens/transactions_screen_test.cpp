/*
 * Checks the transactions pane and the receipt dialog through a harness that lays them out and
 * then answers questions about boxes, texts, icons, fills and events. A test edits the harness's
 * ViewModel, calls layout, and only then looks or presses, since an edit shows up only after the
 * next layout. The base fixture supplies a wallet and blank messages, and the derived one also
 * opens a receipt. Most checks run from case tables, whose loops must undo what the case before
 * them left in the model.
 */
#include "gui/screens/transactions_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gui/screens/dest_screen_test_support.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_widgets.h"
#include "updates/theme_text.h"

namespace {

constexpr int32_t kTransactionsDest = 3;

class TransactionsScreenTest : public ::testing::Test {
 protected:
  // Starts from one wallet, no error and no warning, so each test sets only what it is about.
  // GoogleTest builds a new fixture for each test, but cases within one loop share it.
  TransactionsScreenTest() : h_(kTransactionsDest) {
    ViewModel& v = h_.vm();
    v.tx_wallet = "Default";
    v.tx_wallet_count = 1;
    v.tx_wallets[0] = "Default";
    v.tx_error = "";
    v.tx_partial_warning = "";
  }

  // Row n of the selected wallet, record index 10 + n, with a receipt when asked.
  void add_row(const char* date, int32_t direction, int32_t receipt, const char* description = "Deposit of coins") {
    ViewModel& v = h_.vm();
    // The old count is the new row's slot. Setting tx_row_count back to 0 therefore makes the next
    // call write slot 0 again, with index 10.
    const int32_t n = v.tx_row_count++;
    TransactionViewRow& r = v.tx_rows[n];
    // Clears whatever an earlier case left in the slot before the fields are filled.
    r = TransactionViewRow{};
    // The offset keeps the record index different from the row position, so code that sent the
    // position by mistake would fail the receipt test.
    r.index = 10 + n;
    r.date = date;
    r.wallet = "Default";
    r.type = "Deposit";
    r.description = description;
    r.amount = direction > 0   ? "+1.5"
               : direction < 0 ? "\xE2\x88\x92"
                                 "2"
                               : "0";
    r.balance = "12.25";
    r.direction = direction;
    r.has_receipt = receipt;
  }

  // Asks for exactly one event, so a press that also reached an element behind the target fails
  // too.
  static bool one_event(const std::vector<UiEvent>& events, int32_t kind, int32_t first = 0) {
    return events.size() == 1 && events[0].kind == kind && events[0].args.click.first == first;
  }

  DestScreenHarness h_;
};

TEST_F(TransactionsScreenTest, BodyFollowsLoadingRowsAndErrors) {
  struct Case {
    const char* name;
    int32_t loading, rows;
    const char* error;
    const char* partial;
    // The expected body. In each case just one of the three is true.
    bool table, error_box, empty_state;
  };
  const Case cases[] = {
      {"loading without rows", 1, 0, "", "", true, false, false},
      {"rows", 0, 2, "", "", true, false, false},
      {"loading with rows", 1, 2, "", "", true, false, false},
      {"load error with old rows", 0, 2, "Could not load transactions", "", false, true, false},
      {"load error while loading", 1, 0, "Could not load transactions", "", false, true, false},
      {"nothing", 0, 0, "", "", false, false, true},
      {"unread logs above the rows", 0, 1, "", "Savings", true, false, false},
      {"unread logs and no rows", 0, 0, "", "Savings", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows from the previous case would otherwise add up, because add_row appends.
    h_.vm().tx_row_count = 0;
    for (int32_t i = 0; i < c.rows; i++) add_row("2026-01-02 10:00", 1, 0);
    h_.vm().tx_loading = c.loading;
    h_.vm().tx_error = c.error;
    h_.vm().tx_partial_warning = c.partial;
    h_.layout();

    EXPECT_EQ(c.table, h_.has("tx_list"));
    EXPECT_EQ(c.table, h_.has_text("Date & time"));
    // The table can be shown without rows: "loading without rows" expects the headings and the
    // list but no first row.
    EXPECT_EQ(c.table && c.rows > 0, h_.has("tx_row", 0));
    EXPECT_EQ(c.error_box, h_.has_text("Could not load transactions"));
    EXPECT_EQ(c.error_box, h_.has("tx_retry"));
    EXPECT_EQ(c.empty_state, h_.has_text("No transactions recorded for the Default wallet yet."));
    EXPECT_EQ(c.loading != 0, h_.has_text("Reading wallet logs..."));
    EXPECT_EQ(c.loading != 0, h_.has_text("Loading..."));
    // The warning follows its own field, whichever body is drawn beneath it.
    EXPECT_EQ(*c.partial != 0, h_.has_text("Some wallet logs could not be read: Savings"));
    EXPECT_TRUE(h_.has("tx_refresh"));
    if (c.table) {
      EXPECT_GE(h_.box("tx_list").y, h_.text("Date & time")->box.y) << "the list sits under the headings";
    }
  }
}

TEST_F(TransactionsScreenTest, EmptyStateNamesTheSelectedWallet) {
  struct Case {
    const char* wallet;
    const char* says;
  };
  // The null case covers the fallback name. "Savings" is not in the fixture's wallet list, and
  // need not be, since the button and the sentence read tx_wallet directly.
  const Case cases[] = {{nullptr, "No transactions recorded for the Default wallet yet."},
                        {"Savings", "No transactions recorded for the Savings wallet yet."}};
  for (const Case& c : cases) {
    h_.vm().tx_wallet = c.wallet;
    h_.layout();
    EXPECT_TRUE(h_.has_text(c.says)) << c.says;
    // The wallet button names the same wallet.
    EXPECT_TRUE(h_.has_text(c.wallet ? c.wallet : "Default"));
  }
}

TEST_F(TransactionsScreenTest, RowCellsByReceiptDirectionAndEmptyTexts) {
  struct Case {
    const char* name;
    const char* date;
    int32_t direction, receipt;
    const char* description;
    const char* shown_date;  // null: no date text at all
    int32_t date_colour, amount_colour;
    const char* type_icon;
    const char* shown_description;
  };
  // The cases cover the three signs of direction, rows with and without a receipt, and empty dates
  // and descriptions. The last one pins that a row with a receipt and no date does not say
  // "Unknown date".
  const Case cases[] = {
      {"incoming with receipt", "2026-01-02 10:00", 1, 1, "Bank deposit", "2026-01-02 10:00", THEME_COLOUR_ACCENT_2,
       THEME_COLOUR_ACCENT_2, "download", "Bank deposit"},
      {"outgoing without receipt", "2026-01-03 11:00", -1, 0, "", "2026-01-03 11:00", THEME_COLOUR_TEXT,
       THEME_COLOUR_WARN, "send", "\xE2\x80\x94"},
      {"other, no date", "", 0, 0, "Moved", "Unknown date", THEME_COLOUR_TEXT, THEME_COLOUR_TEXT, "forward", "Moved"},
      {"no date but a receipt", "", 1, 1, "Moved", nullptr, 0, THEME_COLOUR_ACCENT_2, "download", "Moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.vm().tx_row_count = 0;
    add_row(c.date, c.direction, c.receipt, c.description);
    h_.layout();
    ASSERT_TRUE(h_.has("tx_row", 0));
    if (c.shown_date) {
      const UiTestText* date = h_.text(c.shown_date);
      ASSERT_NE(nullptr, date);
      EXPECT_EQ(dest_test_colour(c.date_colour), date->colour);
    } else {
      EXPECT_FALSE(h_.has_text("Unknown date"));
    }
    const std::vector<std::string> date_icons = h_.icons_in("tx_date", 0);
    // The search icon marks a receipt link, so without a receipt the date cell must hold no icon
    // at all.
    EXPECT_EQ(c.receipt ? std::vector<std::string>{"search"} : std::vector<std::string>{}, date_icons);
    const std::vector<std::string> row_icons = h_.icons_in("tx_row", 0);
    // Searches the list instead of comparing it whole, because the row's icons include the date
    // cell's search icon when there is a receipt.
    EXPECT_NE(row_icons.end(), std::find(row_icons.begin(), row_icons.end(), c.type_icon));
    EXPECT_TRUE(h_.has_text(c.shown_description));
    // Read back from the model because add_row picks the amount text from the direction.
    const char* amount = h_.vm().tx_rows[0].amount;
    ASSERT_NE(nullptr, h_.text(amount));
    EXPECT_EQ(dest_test_colour(c.amount_colour), h_.text(amount)->colour);
    // Amount and balance are right-aligned in their 110 px columns.
    const UiTestText* balance = h_.text("12.25");
    ASSERT_NE(nullptr, balance);
    const KitBox row = h_.box("tx_row", 0);
    // Balance is the last column and the row has no side padding, so its text must end exactly at
    // the row's right edge.
    EXPECT_FLOAT_EQ(row.x + row.width, balance->box.x + balance->box.width);
  }
}

TEST_F(TransactionsScreenTest, ReceiptLinkCarriesTheRecordIndex) {
  h_.vm().tx_wallet = "Savings";
  add_row("2026-01-02 10:00", 1, 1);   // record 10, row 0
  add_row("2026-01-03 10:00", -1, 0);  // record 11, row 1
  h_.layout();
  // The expected value is 10, the record index, although the row pressed is row 0.
  EXPECT_TRUE(one_event(h_.press("tx_date", 0), UI_EVENT_TX_RECEIPT, 10));
  EXPECT_TRUE(h_.press("tx_date", 1).empty()) << "a row without a receipt registers nothing";
}

TEST_F(TransactionsScreenTest, WalletButtonAndMenu) {
  ViewModel& v = h_.vm();
  const char* names[] = {"Default", "Savings", "Travel"};
  v.tx_wallet_count = 3;
  for (int32_t i = 0; i < 3; i++) v.tx_wallets[i] = names[i];
  // Selects the middle wallet, so that a check which always favoured the first or the last would
  // fail.
  v.tx_wallet = "Savings";
  h_.layout();
  EXPECT_FALSE(h_.has("tx_wallet_menu"));
  EXPECT_EQ((std::vector<std::string>{"wallet", "chevron-down"}), h_.icons_in("tx_wallet_btn"));
  // UI_ACTION_INDEX_NONE arrives in the event as -1, which no option can send.
  EXPECT_TRUE(one_event(h_.press("tx_wallet_btn"), UI_EVENT_TX_WALLET, -1));

  v.tx_wallet_menu_open = 1;
  h_.layout();
  EXPECT_EQ((std::vector<std::string>{"wallet", "chevron-up"}), h_.icons_in("tx_wallet_btn"));
  ASSERT_TRUE(h_.has("tx_wallet_menu"));
  const KitBox button = h_.box("tx_wallet_btn"), menu = h_.box("tx_wallet_menu");
  EXPECT_FLOAT_EQ(button.x, menu.x);
  EXPECT_FLOAT_EQ(button.y + button.height, menu.y);
  EXPECT_GE(menu.width, 180);
  EXPECT_LE(menu.width, 320);
  // Options are numbered from 0, so with three wallets the id 3 must not exist.
  EXPECT_FALSE(h_.has("tx_wallet_opt", 3));
  const int32_t medium = ui_widget_metric(nullptr, THEME_METRIC_FONT_ID_MEDIUM);
  for (int32_t i = 0; i < 3; i++) {
    const UiTestText* t = nullptr;
    // The button above the menu also shows "Savings". Taking only texts at or below the menu's top
    // makes sure the option is the one examined.
    for (const UiTestText& x : h_.texts())
      if (x.text == names[i] && x.box.y >= menu.y) t = &x;
    ASSERT_NE(nullptr, t) << names[i];
    EXPECT_EQ(i == 1, t->font_id == medium) << "only the selected wallet is in the medium font: " << names[i];
    KitColor fill{};
    // Only the selected option is expected to report a fill; the others have a transparent
    // background.
    EXPECT_EQ(i == 1, h_.fill_of("tx_wallet_opt", i, &fill)) << names[i];
  }
  EXPECT_TRUE(one_event(h_.press("tx_wallet_opt", 2), UI_EVENT_TX_WALLET, 2));
  EXPECT_TRUE(one_event(h_.press("tx_wallet_opt", 0), UI_EVENT_TX_WALLET, 0));
}

TEST_F(TransactionsScreenTest, RefreshAndRetryAskForARefresh) {
  h_.layout();
  EXPECT_TRUE(one_event(h_.press("tx_refresh"), UI_EVENT_REFRESH));
  // The retry button exists only in the error box, so an error has to be set and laid out before
  // it can be pressed.
  h_.vm().tx_error = "Could not load transactions";
  h_.layout();
  EXPECT_TRUE(one_event(h_.press("tx_retry"), UI_EVENT_REFRESH));
}

// ---- Receipt modal ----

class ReceiptModalTest : public TransactionsScreenTest {
 protected:
  // Runs after the base constructor, so the wallet and the blank messages are already in place and
  // only the receipt fields are added.
  ReceiptModalTest() {
    ViewModel& v = h_.vm();
    v.receipt_open = 1;
    v.receipt_subtitle = "2026-01-02 10:00 \xC2\xB7 Default";
    v.receipt_body = "";
    v.receipt_error = "";
  }
};

TEST_F(ReceiptModalTest, DrawnOnlyWhileOpen) {
  h_.layout();
  EXPECT_TRUE(h_.has("modal_scrim"));
  EXPECT_TRUE(h_.has_text("Transaction receipt"));
  EXPECT_TRUE(h_.has_text("2026-01-02 10:00 \xC2\xB7 Default"));
  h_.vm().receipt_open = 0;
  h_.layout();
  EXPECT_FALSE(h_.has("modal_scrim"));
  EXPECT_FALSE(h_.has_text("Transaction receipt"));
}

TEST_F(ReceiptModalTest, WidthFollowsTheWindow) {
  struct Case {
    float window, dialog;
  };
  // 1239 and 1240 sit on either side of the switch: half of 1239 is 619.5, which is raised to 620,
  // and half of 1240 is 620 itself. From there on the dialog grows with the window.
  for (const Case& c : {Case{1000, 620}, Case{1239, 620}, Case{1240, 620}, Case{1600, 800}, Case{2000, 1000}}) {
    h_.layout(c.window, 900);
    EXPECT_FLOAT_EQ(c.dialog, h_.box("modal").width) << c.window;
    const KitBox scrim = h_.box("modal_scrim");
    EXPECT_FLOAT_EQ(c.window, scrim.width);
    EXPECT_FLOAT_EQ(900, scrim.height);
    KitColor fill{};
    ASSERT_TRUE(h_.fill_of("modal_scrim", -1, &fill));
    // The scrim is black and partly transparent, so the pane behind it stays visible.
    EXPECT_FLOAT_EQ(150, fill.a);
    EXPECT_FLOAT_EQ(0, fill.r + fill.g + fill.b);
  }
}

TEST_F(ReceiptModalTest, BodyShowsLoadingErrorOrTheTextWithItsOwnLineBreaks) {
  // Wider than the 620 px dialog at 8 px a byte.
  const std::string long_line = "  Signature: " + std::string(100, 'A');
  const std::string receipt = "Receipt\n  Amount: 5 TK\n" + long_line;
  h_.vm().receipt_body = receipt.c_str();
  struct Case {
    const char* name;
    int32_t loading;
    const char* error;
    const char* shows;
    bool receipt_shown;
  };
  const Case cases[] = {
      {"loading", 1, "", "Loading receipt...", false},
      {"error", 0, "Could not load this receipt", "Could not load this receipt", false},
      {"loading before the error", 1, "Could not load this receipt", "Loading receipt...", false},
      {"the receipt", 0, "", "Receipt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.vm().receipt_loading = c.loading;
    h_.vm().receipt_error = c.error;
    h_.layout();
    ASSERT_TRUE(h_.has_text(c.shows));
    EXPECT_EQ(c.receipt_shown, h_.has_text("  Amount: 5 TK"));
    // The same check shows that neither the loading text nor an error is drawn together with the
    // receipt.
    EXPECT_EQ(c.receipt_shown, h_.has_text(long_line)) << "long lines stay whole";
    const KitBox body = h_.box("receipt_body");
    EXPECT_GE(body.height, 120);
    // 0.6 of 900 is 540 for the body, and 0.8 of 900 is 720 for the whole dialog.
    EXPECT_LE(body.height, 0.6f * 900);
    EXPECT_LE(h_.box("modal").height, 0.8f * 900);
    if (c.receipt_shown) {
      // The vertical order shows that each line break in the receipt starts a new line on screen.
      EXPECT_LT(h_.text("Receipt")->box.y, h_.text("  Amount: 5 TK")->box.y);
      EXPECT_LT(h_.text("  Amount: 5 TK")->box.y, h_.text(long_line)->box.y);
    }
  }
}

TEST_F(ReceiptModalTest, LongReceiptStaysWithinItsShareOfTheWindow) {
  std::string receipt;
  // 200 lines are far more than 540 px can hold, so the body has to stop at its limit.
  for (int i = 0; i < 200; i++) receipt += "  line " + std::to_string(i) + "\n";
  h_.vm().receipt_body = receipt.c_str();
  h_.layout(1440, 900);
  // An exact match, not an upper bound: the body must use its full share before it starts to
  // scroll.
  EXPECT_FLOAT_EQ(0.6f * 900, h_.box("receipt_body").height);
  EXPECT_LE(h_.box("modal").height, 0.8f * 900);
}

TEST_F(ReceiptModalTest, CloseButtonAndScrim) {
  h_.layout();
  EXPECT_TRUE(one_event(h_.press("modal_close"), UI_EVENT_MODAL_CLOSE));
  // The point lies near the window's corner, on the scrim. Its action is a different one from the
  // close button's, but it ends in the same event.
  EXPECT_TRUE(one_event(h_.press_at(5, 5), UI_EVENT_MODAL_CLOSE)) << "a press outside the dialog closes it";
  // The dialog is a child of the scrim, so this checks that a press on the body does not count as
  // a press on the scrim behind it.
  EXPECT_TRUE(h_.press("receipt_body").empty()) << "a press inside the dialog does nothing";
}

}  // namespace
