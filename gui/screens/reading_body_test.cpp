/*
 * Tests the lower part of the reading pane by laying out whole frames through ReadingHarness and
 * then looking at the elements, texts, icons and click events they give. Most tests set fields of
 * the view model, call layout and look things up by the ids used in the code under test. The
 * reflow and line-breaking functions are also called directly, with text widths of 8 px a byte so
 * that expected breaks can be worked out by hand. A counting measure function shows whether a
 * result was kept or worked out again.
 */
#include "gui/screens/reading_body.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gui/screens/reading_pane.h"
#include "gui/screens/reading_test_support.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "render/kwix_view_api.h"
#include "render/render_context.h"

namespace {

// A real document view of a short text, made through an offscreen render
// context; the layout only carries it.
struct DocView {
  // Each step runs just when the one before it succeeded, so a failure leaves view null. Tests
  // that need the document check that first.
  DocView() {
    surface = SDL_CreateRGBSurfaceWithFormat(0, 64, 64, 32, SDL_PIXELFORMAT_RGBA32);
    renderer = surface ? SDL_CreateSoftwareRenderer(surface) : nullptr;
    if (renderer) render_ctx_create(renderer, &render);
    char error[128] = {};
    if (render)
      view = kwix_view_from_markup(render, "Subject", "Body text", 0xFF000000u, 0xFFFFFFFFu, 16, error, sizeof error);
  }
  // Frees in the reverse order of creation, because each object was made from the next one down:
  // the view from the render context, that from the renderer, and the renderer from the surface.
  ~DocView() {
    kwix_view_free(render, view);
    render_ctx_destroy(render);
    if (renderer) SDL_DestroyRenderer(renderer);
    if (surface) SDL_FreeSurface(surface);
  }
  SDL_Surface* surface = nullptr;
  SDL_Renderer* renderer = nullptr;
  RenderContext* render = nullptr;
  KwixViewHandle* view = nullptr;
};

// Covers both sides of the band in which no chip appears. Zoom 0 means none set and becomes 1, and
// 1.0005 lies inside the band. 0.998 lies outside, so it gets a chip even though it rounds to
// 100%.
TEST(ReadingBody, ZoomChip) {
  struct Case {
    float zoom;
    const char* chip;  // null: none
  } cases[] = {
      {0, nullptr}, {1, nullptr}, {1.0005f, nullptr}, {0.998f, "Zoom 100%"}, {1.25f, "Zoom 125%"}, {0.5f, "Zoom 50%"},
  };
  DocView doc;
  ASSERT_NE(nullptr, doc.view);
  for (const Case& c : cases) {
    // A new harness for each case, so no kept state or earlier layout carries over.
    ReadingHarness h;
    h.open_message();
    h.vm().reading_view = doc.view;
    h.vm().reading_zoom = c.zoom;
    h.vm().reading_scroll = 12;
    h.theme().style.reading_panel_alpha = 180;
    h.layout(900);
    ASSERT_TRUE(h.has("kwix_pane"));
    EXPECT_FALSE(h.has("reading_body"));
    int chips = 0;
    // rfind with position 0 matches at the start of the text. Counting the chips catches a second
    // one or one with a wrong number, which a search for the expected text would miss.
    for (const UiTestText& t : h.texts()) chips += t.text.rfind("Zoom ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(c.chip ? 1 : 0, chips) << c.zoom;
    if (c.chip) {
      EXPECT_TRUE(h.has_text(c.chip)) << c.zoom;
    }
    // The render walk's record of the document.
    EXPECT_EQ(doc.view, h.ctx()->reading_doc.view);
    // The record holds the zoom after the default is applied, while scroll and alpha arrive as
    // they were set.
    EXPECT_FLOAT_EQ(c.zoom > 0 ? c.zoom : 1, h.ctx()->reading_doc.zoom);
    EXPECT_FLOAT_EQ(12, h.ctx()->reading_doc.scroll);
    EXPECT_EQ(180, h.ctx()->reading_doc.alpha);
  }
}

// Checks icon and type text together, since they follow different rules. "XLSX" keeps its capitals
// in the box but gets the plain icon, because the icon lookup is case-sensitive, and "jpeg2000" is
// cut to four bytes.
TEST(ReadingBody, AttachmentTypes) {
  struct Case {
    const char* name;
    const char* icon;
    const char* ext;
  } cases[] = {
      {"backup.tar.gz", "file-archive", "gz"},   {"sheet.XLSX", "file-text", "XLSX"},
      {"README", "file-text", "file"},           {"scan.jpeg2000", "file-text", "jpeg"},
      {"data.csv", "file-spreadsheet", "csv"},   {"pack.7z", "file-archive", "7z"},
      {"book.xlsx", "file-spreadsheet", "xlsx"},
  };
  // One card a layout: the card list scrolls, so later cards may be culled.
  for (const Case& c : cases) {
    ReadingHarness h;
    h.open_message();
    h.vm().attachment_count = 1;
    h.vm().attachment_cards[0].name = c.name;
    h.vm().attachment_cards[0].detail = "1 KB";
    // 100 leaves out the progress bar.
    h.vm().attachment_cards[0].percent = 100;
    h.layout(900);
    const std::vector<std::string> icons = h.icons_in("reading_attach_card", 0);
    ASSERT_FALSE(icons.empty()) << c.name;
    // The first icon in the card is the type icon; the button's icon comes later.
    EXPECT_EQ(c.icon, icons[0]) << c.name;
    // The type text sits inside the card, left of the name.
    const KitBox card = h.box("reading_attach_card", 0);
    // The file name contains the same letters, so the text must match in full and start within 60
    // px of the card's left edge, where the 40 px type box is.
    bool found = false;
    for (const UiTestText& t : h.texts())
      found |= t.text == c.ext && t.box.y >= card.y && t.box.y < card.y + card.height && t.box.x < card.x + 60;
    EXPECT_TRUE(found) << c.name;
  }
  EXPECT_EQ(nullptr, ui_reading_attachment_ext("README"));
  // A trailing dot gives an empty ending, which is different from having none.
  EXPECT_STREQ("", ui_reading_attachment_ext("trailing."));
}

TEST(ReadingBody, AttachmentCountAndCardLimit) {
  ReadingHarness h;
  h.open_message();
  h.vm().attachment_count = 1;
  h.vm().attachment_cards[0].name = "a.txt";
  h.layout(900);
  EXPECT_TRUE(h.has_text("1 attachment"));

  // More attachments than the array can hold: the heading must still give the full number while
  // the cards stop at the array's size.
  h.vm().attachment_count = 40;
  for (int32_t i = 0; i < VIEW_ATTACHMENT_CARDS; i++) h.vm().attachment_cards[i].name = "f.txt";
  h.layout(900);
  EXPECT_TRUE(h.has_text("40 attachments"));
  // The last card is number 31 and there is no number 32, so the list holds 32 cards.
  EXPECT_TRUE(h.has("reading_attach_card", 31));
  EXPECT_FALSE(h.has("reading_attach_card", 32));
  // The card list is capped in height and scrolls.
  EXPECT_LE(h.box("reading_attach_cards").height, 240.5f);
}

// Each card gets a state and a separate click value, to show that the look follows the one and the
// event the other.
TEST(ReadingBody, AttachmentStatesAndClicks) {
  ReadingHarness h;
  h.open_message();
  h.vm().attachment_count = 4;
  const struct {
    int32_t state, click, percent;
    const char* status;
    const char* icon;
  } cards[] = {
      {0, 0, 100, "", "download"},
      {1, 1, 40, "Saving 40%", "x"},
      {2, 0, 100, "Saved", "folder-open"},
      {3, 3, 100, "Failed", "download"},
  };
  for (int32_t i = 0; i < 4; i++) {
    AttachmentCard& c = h.vm().attachment_cards[i];
    c.name = "doc.pdf";
    c.detail = "12 KB";
    c.state = cards[i].state;
    c.progress_state = cards[i].click;
    c.percent = cards[i].percent;
    // The empty status of the first card makes its detail show instead.
    c.status_text = cards[i].status;
  }
  h.layout(900);
  EXPECT_TRUE(h.has_text("12 KB"));  // no status text: the detail
  EXPECT_TRUE(h.has_text("Saving 40%"));
  EXPECT_TRUE(h.has_text("Open folder"));
  for (int32_t i = 0; i < 4; i++) {
    const std::vector<std::string> icons = h.icons_in("attach_btn", i);
    // Exactly one icon, so a button that drew those of two states would fail.
    ASSERT_EQ(1u, icons.size()) << i;
    EXPECT_EQ(cards[i].icon, icons[0]) << i;
  }
  // A click on a card sends its click state; the saved card's button opens the folder.
  for (int32_t i = 0; i < 4; i++) {
    const KitBox card = h.box("reading_attach_card", i);
    // Four pixels in from the corner is on the card's padding, clear of the button, so the card's
    // own click is what gets sent.
    const std::vector<UiEvent> events = ui_test_press(h.ctx(), card.x + 4, card.y + 4);
    ASSERT_NO_FATAL_FAILURE(screen_expect_one_event(events, UI_EVENT_ATTACH, i, std::to_string(i)));
    EXPECT_EQ(cards[i].click, events[0].args.click.second);
  }
  // The card itself sends 0 in this state, so the 2 can just come from the button.
  const std::vector<UiEvent> open = h.press("attach_btn", 2);
  ASSERT_NO_FATAL_FAILURE(screen_expect_one_event(open, UI_EVENT_ATTACH, 2));
  EXPECT_EQ(2, open[0].args.click.second);
}

TEST(ReadingBody, ReflowBreaksOverlongWords) {
  ReadingHarness h;
  // 8 px a byte: at most 10 bytes fit in 80.
  const std::string word(35, 'x');
  // Tab and carriage return each become one blank. The 35 letters need 280 px, so they split into
  // pieces of 10, 10, 10 and 5, and the line feed stays.
  const std::string text = "ab\tcd\r" + word + "\nend";
  const char* out = ui_reading_reflow(h.ctx(), &h.theme(), text.c_str(), 80);
  EXPECT_EQ("ab cd xxxxxxxxxx xxxxxxxxxx xxxxxxxxxx xxxxx\nend", std::string(out));
  // A multi-byte character is never split.
  const std::string accents = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 4 x "é", 2 bytes each
  EXPECT_EQ("\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9",
            std::string(ui_reading_reflow(h.ctx(), &h.theme(), accents.c_str(), 40)));
  // A lead byte at the very end reads no further than the text.
  EXPECT_EQ("ab\xE2", std::string(ui_reading_reflow(h.ctx(), &h.theme(), "ab\xE2", 80)));
  // The buffer grows to twice the text and one, and is reused.
  EXPECT_GE(h.ctx()->scratch_capacity, 2 * text.size() + 1);
  const char* first = h.ctx()->scratch;
  // The short text needs 11 bytes, far less than the buffer has, so nothing is reallocated and the
  // address stays the same.
  ui_reading_reflow(h.ctx(), &h.theme(), "short", 80);
  EXPECT_EQ(first, h.ctx()->scratch);
}

// Measures 8 px a byte and counts the calls.
int g_reflow_measures = 0;
// Ignores the font, so a change of font size alters no width. A test can then tell by the count
// alone that a new size led to new work.
KitDims counting_measure8(KitStringSlice text, const KitTextConfig*, void*) {
  g_reflow_measures++;
  return KitDims{8.0f * static_cast<float>(text.length), 16};
}

// The first two calls show that the same text is answered without measuring; the table then shows
// what ends that.
TEST(ReadingBody, ReflowIsKeptUntilTheTextWidthOrFontChanges) {
  ReadingHarness h;
  h.ctx()->measure_fn = counting_measure8;
  std::string body = "one " + std::string(25, 'x') + " two";
  g_reflow_measures = 0;
  // Copied into a string, because the next call returns the same buffer and comparing pointers
  // would compare it with itself.
  const std::string first = ui_reading_reflow(h.ctx(), &h.theme(), body.c_str(), 80);
  const int measured = g_reflow_measures;
  EXPECT_GT(measured, 0);
  EXPECT_EQ(first, std::string(ui_reading_reflow(h.ctx(), &h.theme(), body.c_str(), 80)));
  EXPECT_EQ(g_reflow_measures, measured);  // the same body again: nothing measured

  struct Change {
    const char* what;
    std::string text;
    float width;
    const char* expected;
  } changes[] = {
      // The same buffer rewritten in place is another message.
      {"text", "one " + std::string(25, 'y') + " two", 80, "one yyyyyyyyyy yyyyyyyyyy yyyyy two"},
      {"width", "one " + std::string(25, 'y') + " two", 120, "one yyyyyyyyyyyyyyy yyyyyyyyyy two"},
      {"length", "one two", 120, "one two"},
  };
  // Each case builds on the one before, so one thing changes at a time. The first swaps letters
  // but keeps the length and width, which just a comparison of the content can notice. At 120 px,
  // 15 bytes fit, so the 25 letters split into 15 and 10.
  for (Change& change : changes) {
    body = change.text;
    g_reflow_measures = 0;
    EXPECT_EQ(std::string(ui_reading_reflow(h.ctx(), &h.theme(), body.c_str(), change.width)), change.expected)
        << change.what;
    EXPECT_GT(g_reflow_measures, 0) << change.what;
  }
}

// Does for the line records what the test above does for the reflow. "three four" is exactly 80 px
// wide and must stay on one line, and the empty line between two line feeds must be kept.
TEST(ReadingBody, BodyLinesAreKeptUntilTheTextWidthOrFontChanges) {
  ReadingHarness h;
  h.ctx()->measure_fn = counting_measure8;
  std::string body = "one two three four\n\nfive";
  // Copies the lines into strings, since the records and the text they index belong to the context
  // and change with the next call. It reads body by reference, so changes made later in the test
  // are seen.
  auto lines_at = [&](float width) {
    const UiBodyLine* lines = nullptr;
    int32_t count = 0;
    const char* text = ui_reading_body_lines(h.ctx(), &h.theme(), body.c_str(), width, &lines, &count);
    std::vector<std::string> out;
    for (int32_t i = 0; i < count; i++) out.emplace_back(text + lines[i].start, static_cast<size_t>(lines[i].length));
    return out;
  };
  using Lines = std::vector<std::string>;
  // 8 px a byte: a word goes on the line while the line stays within the width.
  EXPECT_EQ(lines_at(80), (Lines{"one two", "three four", "", "five"}));
  g_reflow_measures = 0;
  EXPECT_EQ(lines_at(80), (Lines{"one two", "three four", "", "five"}));
  EXPECT_EQ(0, g_reflow_measures);  // kept: nothing measured again

  struct Change {
    const char* what;
    std::function<void()> apply;
    float width;
    Lines expected;
  } changes[] = {
      {"width", [] {}, 120, Lines{"one two three", "four", "", "five"}},
      {"font size", [&] { h.theme().style.metrics[THEME_METRIC_FONT_SIZE_BODY] += 2; }, 120,
       Lines{"one two three", "four", "", "five"}},
      {"text", [&] { body = "one two three fine\n\nfour"; }, 120, Lines{"one two three", "fine", "", "four"}},
  };
  // The changes add up: the larger font of the second case is still set in the third. That font
  // case expects the same lines as before it, so the count is what shows the new work. The last
  // text has the same length as the old one.
  for (Change& change : changes) {
    change.apply();
    g_reflow_measures = 0;
    EXPECT_EQ(lines_at(change.width), change.expected) << change.what;
    EXPECT_GT(g_reflow_measures, 0) << change.what;
  }
}

// A body of far more words than the kit's word cache holds: measured and
// broken once, later frames measure none of it; each line the kit gets sits
// where a wrap of the whole body puts it, also right after a long scroll.
TEST(ReadingBody, ALongPlainBodyIsBrokenOnceAndScrollsToTheSameLines) {
  ReadingHarness h;
  h.open_message();
  // Starting at 10000 gives each line a number of exactly five digits, so check_lines can cut it
  // out at a fixed place.
  constexpr int kLines = 4000, kFirst = 10000;
  std::string body;
  for (int i = 0; i < kLines; i++) body += "line " + std::to_string(kFirst + i) + " has a few more words in it\n";
  h.vm().reading_body = body.c_str();
  h.ctx()->measure_fn = counting_measure8;
  g_reflow_measures = 0;
  h.layout(900);
  // Each line has nine words, and each word is measured at least once, so the first layout must go
  // past eight a line. This makes sure the low count in the next layout comes from keeping the
  // result.
  EXPECT_GT(g_reflow_measures, kLines * 8);
  g_reflow_measures = 0;
  h.layout(900);
  // Not zero, since other text in the pane may still be measured, but far below what 4000 lines
  // would take.
  EXPECT_LT(g_reflow_measures, 100);

  // Must use the same whole-number arithmetic as the code that lays out the lines, or the
  // positions drift apart further down.
  const float line_height = static_cast<float>(h.theme().style.metrics[THEME_METRIC_FONT_SIZE_BODY] * 3 / 2);
  // Checks a laid-out frame without relying on which lines were drawn. The body must have the
  // height of all lines, and each drawn line must sit at its number times the line height. Returns
  // the number of the line at the top of the view.
  auto check_lines = [&](const char* when) {
    const KitBox body_box = h.box("reading_body");
    EXPECT_FLOAT_EQ(body_box.height, kLines * line_height) << when;
    int drawn = 0;
    for (const UiTestText& t : h.texts()) {
      if (t.text.rfind("line ", 0) != 0) continue;
      const int n = std::stoi(t.text.substr(5, 5)) - kFirst;
      EXPECT_EQ("line " + std::to_string(kFirst + n) + " has a few more words in it", t.text) << when;
      EXPECT_FLOAT_EQ(t.box.y, body_box.y + static_cast<float>(n) * line_height) << when << " line " << n;
      drawn++;
    }
    // Without this the loop above would pass on a frame that drew no lines at all.
    EXPECT_GT(drawn, 10) << when;
    // The line at the top of the pane's view is among them.
    const KitBox clip = h.box("reading_clip");
    const int top = clip.y > body_box.y ? static_cast<int>((clip.y - body_box.y) / line_height) : 0;
    EXPECT_TRUE(h.has_text("line " + std::to_string(kFirst + top) + " has a few more words in it")) << when;
    return top;
  };
  EXPECT_EQ(0, check_lines("at the top"));
  // A negative distance scrolls down. Just one layout follows, so lines picked by the old scroll
  // position would show up as missing.
  ASSERT_EQ(1, ui_scroll_by(h.ctx(), "reading_clip", -2500 * line_height));
  h.layout(900);  // the first frame after the jump
  // The items above the body scroll away too, so the line at the top comes a little before 2500;
  // the tolerance allows for their height.
  EXPECT_NEAR(check_lines("after the scroll"), 2500, 20);
}

TEST(ReadingBody, PlainBodyPiecesFitThePane) {
  ReadingHarness h;
  h.open_message();
  const std::string word(200, 'w');
  h.vm().reading_body = word.c_str();
  h.layout(500);  // inner 452: pieces of 56 bytes
  // At 8 px a byte, 56 bytes take 448 of the 452 px. The 200 letters make three such pieces and
  // one of 32, which is the four expected below.
  ASSERT_TRUE(h.has("reading_body"));
  const KitBox body = h.box("reading_body");
  int pieces = 0;
  for (const UiTestText& t : h.texts()) {
    if (t.text.find('w') == std::string::npos) continue;
    pieces++;
    EXPECT_LE(t.box.width, 452.5f);
    EXPECT_GE(t.box.x, body.x - 0.5f);
  }
  EXPECT_EQ(4, pieces);
}

// The notice, the error and the body must all be there together, as none of them replaces another.
// The body text is the harness's own, since this test sets none.
TEST(ReadingBody, NoticeAndErrorRows) {
  ReadingHarness h;
  h.open_message();
  h.vm().reading_font_notice = "Some fonts are missing";
  h.vm().reading_view_error = "The document could not be opened";
  h.layout(900);
  EXPECT_TRUE(h.has("kwix_font_pack"));
  EXPECT_TRUE(h.has_text("The document could not be opened"));
  // Without a view the plain body shows below the error row.
  EXPECT_TRUE(h.has("reading_body"));
  EXPECT_TRUE(h.has_text("Hello there"));
  // The notice stands for no item, so its event carries -1 as the index.
  screen_expect_one_event(h.press("kwix_font_pack"), UI_EVENT_THEME, -1);
}

// The placeholder has the body's id, so finding the element isn't enough: it must have a height
// but none of the message's text. Clearing the flag without giving a view must bring the plain
// text back.
TEST(ReadingBody, WhileTheDocumentViewIsBuiltTheHeaderShowsAndTheBodyIsHeldBack) {
  ReadingHarness h;
  h.open_message();
  h.vm().reading_view_pending = 1;
  h.layout(900);
  EXPECT_TRUE(h.has("reading_subject"));
  ASSERT_TRUE(h.has("reading_body"));
  EXPECT_GT(h.box("reading_body").height, 0);
  EXPECT_FALSE(h.has_text("Hello there"));
  h.vm().reading_view_pending = 0;
  h.layout(900);
  EXPECT_TRUE(h.has_text("Hello there"));
}

// Plain text and the document pane are different elements with different ids, but a press on
// either must send the same focus event.
TEST(ReadingBody, BodyPressFocusesTheDocument) {
  DocView doc;
  for (bool with_view : {false, true}) {
    ReadingHarness h;
    h.open_message();
    if (with_view) h.vm().reading_view = doc.view;
    h.layout(900);
    screen_expect_one_event(h.press(with_view ? "kwix_pane" : "reading_body"), UI_EVENT_FOCUS, 35,
                            std::to_string(with_view));
  }
}

// Opens the menu without a link first, then with one, and presses each row to match its id with
// its action.
TEST(ReadingBody, ContextMenuRows) {
  ReadingHarness h;
  h.open_message();
  h.vm().reading_menu_open = 1;
  h.vm().reading_menu_point[0] = 300;
  h.vm().reading_menu_point[1] = 200;
  h.layout(900);
  ASSERT_TRUE(h.has("reading_context_menu"));
  // The menu sits exactly at the stored point, which shows that the point is taken from the window
  // and not from the pane.
  EXPECT_FLOAT_EQ(300, h.box("reading_context_menu").x);
  EXPECT_FLOAT_EQ(200, h.box("reading_context_menu").y);
  EXPECT_FALSE(h.has_text("Copy link address"));
  EXPECT_TRUE(h.has_text("Copy as plain text"));

  h.vm().reading_menu_has_link = 1;
  h.layout(900);
  EXPECT_TRUE(h.has_text("Copy link address"));
  struct {
    const char* id;
    int32_t action;
  } rows[] = {{"reading_copy", READING_ACT_COPY},
              {"reading_select_all", READING_ACT_SELECT_ALL},
              {"reading_copy_link", READING_ACT_COPY_LINK},
              {"reading_copy_plain", READING_ACT_COPY_PLAIN},
              {"reading_copy_sender", READING_ACT_COPY_SENDER},
              {"reading_copy_subject", READING_ACT_COPY_SUBJECT}};
  for (const auto& row : rows) {
    screen_expect_one_event(h.press(row.id), UI_EVENT_ACTION, row.action, row.id);
  }
  // A press doesn't close the menu by itself here; it goes away because the view model says so in
  // the next layout.
  h.vm().reading_menu_open = 0;
  h.layout(900);
  EXPECT_FALSE(h.has("reading_context_menu"));
}

}  // namespace
