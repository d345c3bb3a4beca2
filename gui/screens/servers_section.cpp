/*
 * Lays out the servers section of the settings: heading and progress, notices, the table of
 * servers in use with its row for adding one, and the table of available servers. The panel state
 * is only read. Column widths are computed once per layout and passed to every row; each table
 * collects indexes of matching rows, sorts them, cuts out a page and draws it. Presses are
 * registered as packed action words and change nothing here. Elements are opened and closed in
 * strict nesting, and several helpers leave their element open for the caller to close. Formatted
 * cell texts live in a static pool that is restarted at each layout.
 */
#include "gui/screens/servers_section.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "gui/app_state.h"
#include "gui/screens/server_format.h"
#include "gui/screens/server_screen_parts.h"
#include "gui/server_panel.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_text_field.h"
#include "gui/view_model.h"

using namespace server_screen;

namespace {

// Widths at scale 1, in the order of the header labels: Server, Address, Speed, Storage,
// Jurisdiction, Version.
constexpr float kBaseWidths[6] = {130, 180, 112, 88, 110, 96};
// kBaseSum must equal the sum of kBaseWidths, as the scale is the free width divided by it. The
// action column is not scaled.
constexpr float kBaseSum = 716, kActionWidth = 116, kRowAllowance = 14;
// Cells narrower than this use the extra small font.
constexpr float kSmallCell = 130;
constexpr int32_t kPageRows = SERVER_PANEL_PAGE_ROWS;
// The available table may list every registry row and every directory row at once. Each loop that
// fills an item array stops at SERVER_PANEL_ROWS, so two times that bounds the array.
constexpr int32_t kItemsMax = 2 * SERVER_PANEL_ROWS;
constexpr int32_t kMaxProviders = 25;
constexpr int32_t kAddressSlot = 23, kHostSlot = 24, kPortSlot = 25;
// The travel is the bar's width less the band's, 260 - 78 = 182, so the band never leaves the bar.
// A change to one of the three needs a change to another.
constexpr float kBarWidth = 260, kBarHeight = 6, kBandWidth = 78, kBandTravel = 182, kBandPeriodMs = 1400;

constexpr char kDash[] = "\xE2\x80\x93";
constexpr char kEllipsis[] = "\xE2\x80\xA6";

// Cell texts of the drawn rows: they must live until the frame is drawn,
// and one page of both tables would use up most of the frame's formatted
// strings, so they have their own pool, reset when the section is laid out.
constexpr int32_t kCellTexts = 2 * kPageRows * 8;  // at most six a row
// Longer texts are cut to this size, including the closing zero.
constexpr size_t kCellTextSize = 288;
// The kit is handed pointers into this array, so a slot must not be written again before the frame
// is drawn. It is shared without a lock, which holds because layout runs on the main thread only.
char g_cell_texts[kCellTexts][kCellTextSize];
int32_t g_cell_count = 0;

// Hands out the next slot with whatever an earlier frame left in it; the caller must fill it. An
// unreachable row with a check time takes the most, six: name, address, clock part, state text,
// storage and version date.
char* cell_buffer() {
  if (g_cell_count >= kCellTexts) g_cell_count = 0;  // not reached: two pages of rows fit
  return g_cell_texts[g_cell_count++];
}

// The attribute makes the compiler check the arguments against the format string. The result stays
// valid until the section is next laid out.
const char* cell_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* cell_printf(const char* format, ...) {
  char* out = cell_buffer();
  va_list args;
  va_start(args, format);
  vsnprintf(out, kCellTextSize, format, args);
  va_end(args);
  return out;
}

// Rows are handled by index and not by pointer because the index is needed as well: it selects the
// check state and travels in the button's action.
struct Item {
  // Index into registry_rows or directory_rows, as `directory` says; not the position in the
  // table.
  int32_t row;
  int32_t directory;  // 0 a configured row, 1 a directory row
};

const ServerRow* item_row(const ServerPanelState& p, const Item& item) {
  return item.directory ? &p.directory_rows[item.row] : &p.registry_rows[item.row];
}

// Stable insertion sort by the panel's comparison.
void sort_items(const ServerPanelState& p, Item* items, int32_t count) {
  // Only a strictly greater neighbour is moved, so equal rows keep the order in which they were
  // collected. In the available table that leaves a configured row ahead of an equal directory
  // row.
  for (int32_t i = 1; i < count; i++) {
    const Item moving = items[i];
    int32_t j = i;
    while (j > 0 && server_list_row_compare(&p, item_row(p, items[j - 1]), item_row(p, moving)) > 0) {
      items[j] = items[j - 1];
      j--;
    }
    items[j] = moving;
  }
}

// Collects only registry rows, so items in table 1 always have `directory` 0. Returns the count
// before paging.
int32_t in_use_items(const ServerPanelState& p, Item* items) {
  int32_t n = 0;
  for (int32_t i = 0; i < p.registry_count && i < SERVER_PANEL_ROWS; i++)
    if (server_row_in_use(&p.registry_rows[i])) items[n++] = Item{i, 0};
  sort_items(p, items, n);
  return n;
}

// Configured rows that are not in use come first, then the directory rows that are not configured
// yet. A directory row is compared with all registry rows, in use or not, so a server already in
// the upper table is not offered again below.
int32_t available_items(const ServerPanelState& p, Item* items) {
  int32_t n = 0;
  for (int32_t i = 0; i < p.registry_count && i < SERVER_PANEL_ROWS; i++)
    if (!server_row_in_use(&p.registry_rows[i])) items[n++] = Item{i, 0};
  for (int32_t d = 0; d < p.directory_count && d < SERVER_PANEL_ROWS; d++) {
    const ServerRow& listed = p.directory_rows[d];
    bool known = false;
    // Name and port decide; the host is ignored. With "mega.4.77" configured on port 9000, a
    // listing on 9000 is dropped and one on 9001 is kept.
    for (int32_t i = 0; i < p.registry_count && i < SERVER_PANEL_ROWS && !known; i++)
      known = strcmp(p.registry_rows[i].name, listed.name) == 0 && p.registry_rows[i].port == listed.port;
    if (!known) items[n++] = Item{d, 1};
  }
  sort_items(p, items, n);
  return n;
}

// At scale 1 the speed column of 112 gets the extra small size and the address column of 180 the
// small one. At the largest scale the speed column is 140 and gets the small size too.
int32_t cell_font_size(const ThemeRecord* theme, float width) {
  return ui_widget_metric(theme, width < kSmallCell ? THEME_METRIC_FONT_SIZE_XS : THEME_METRIC_FONT_SIZE_S);
}

// A table cell of fixed width: children centred vertically, 4 apart, clipped
// across. The caller closes it.
void cell_open(float width, KitColor background) {
  kit_open_anonymous();
  KitElementDecl d{};
  // The height fits the content, so a wrapped text makes the whole row taller instead of being
  // cut.
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fit(0, 0)};
  d.layout.child_gap = 4;
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.background_color = background;
  d.clip.horizontal = true;
  kit_configure(&d);
}

// The cell has no fill of its own, which lets the row's background show through, for instance the
// one of a reachable server.
void cell_text(const ThemeRecord* theme, float width, const char* run, uint32_t packed, int32_t font_key) {
  cell_open(width, KitColor{});
  // A clipping cell lets its children overflow, so the text would never
  // wrap; this box of the cell's width makes it wrap at blanks, and the cell
  // still cuts a single word that is wider.
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fit(0, 0)};
  kit_configure(&d);
  ui_text(theme, run, packed, cell_font_size(theme, width), ui_widget_metric(theme, font_key));
  kit_close();
  kit_close();
}

// The mailbox address cut to the cell's width class.
const char* short_name(const char* name, float width) {
  // The limits count bytes. A column of 162.5 allows 18, so a name of 20 bytes shows its first 17
  // and an ellipsis; a column of 32.5 allows 4 and shows 3 and the ellipsis. A name within the
  // limit is returned as it is and takes no slot of the pool.
  if (!name[0]) return kDash;
  const int len = static_cast<int>(strlen(name));
  int limit = 18;
  if (width < 65)
    limit = 4;
  else if (width < 95)
    limit = 8;
  else if (width < 130)
    limit = 12;
  if (len <= limit) return name;
  return cell_printf("%.*s%s", limit - 1, name, kEllipsis);
}

// Includes its own leading comma, so callers append it to "Unreachable" or "Busy" without a
// condition. A time of 0 means that no check time is known and adds nothing.
const char* clock_minute(int64_t when) {
  if (when == 0) return "";
  const time_t t = static_cast<time_t>(when);
  struct tm local {};
  char out[16];
  // A time that cannot be converted or formatted also adds nothing, so the state is still shown
  // without the clock part.
  if (!localtime_r(&t, &local) || strftime(out, sizeof out, "%H:%M", &local) == 0) return "";
  return cell_printf(", checked %s", out);
}

void table_header(UiContext* ctx, const ThemeRecord* theme, const ServerPanelState& p, const float* widths,
                  int32_t table) {
  KitElementDecl decl{};
  // Opens and configures the row element and leaves it open; the last kit_close of this function
  // ends it.
  ui_server_table_row(&decl, theme, widths, ui_frame_printf(ctx, "server_head_row_%d", table),
                      colour(theme, THEME_COLOUR_SURFACE));
  static const char* const kLabels[6] = {"Server", "Address", "Speed Mbps", "Storage", "Jurisdiction", "Version"};
  for (int32_t c = 0; c < 6; c++) {
    kit_open(kit_id(ui_frame_printf(ctx, "server_head_%d_%d", table, c)));
    // The hover is read after the cell is opened and before it is configured, because the
    // background set below depends on it.
    const bool hovered = kit_hovered();
    KitElementDecl d{};
    d.layout.sizing = KitSizing{kit_fixed(widths[c]), kit_fit(0, 0)};
    d.layout.child_gap = 4;
    d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
    d.clip.horizontal = true;
    if (hovered) d.background_color = kcolour(theme, THEME_COLOUR_SURFACE_HOVER);
    kit_configure(&d);
    // The column index is sent, not the sort key. Both tables queue the same operation, as they
    // share one sort column and direction.
    kit_on_hover(ui_on_hover_action, server_word(SERVER_ACTION_HEADER_SORT, c));
    const int32_t size = cell_font_size(theme, widths[c]);
    const int32_t strong = ui_widget_metric(theme, THEME_METRIC_FONT_ID_STRONG);
    // The sorted column is drawn in the stronger colour with a triangle that points down for
    // descending and up for ascending order.
    if (server_list_column_sort_key(c) == p.sort_column) {
      ui_text(theme, kLabels[c], colour(theme, THEME_COLOUR_TEXT), size, strong);
      ui_text(theme, p.sort_descending ? "\xE2\x96\xBC" : "\xE2\x96\xB2", colour(theme, THEME_COLOUR_TEXT),
              ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS), strong);
    } else {
      ui_text(theme, kLabels[c], colour(theme, THEME_COLOUR_TEXT_MUTED), size, strong);
    }
    kit_close();
  }
  // An empty cell over the action column keeps the header as wide as the rows below it.
  cell_open(widths[6], KitColor{});
  kit_close();
  kit_close();
}

// `position` is the place in the whole sorted list and only names the element. Whatever concerns
// the server itself, such as its check state and its button, goes by item.row.
void table_row(UiContext* ctx, const ThemeRecord* theme, const ServerPanelState& p, const float* widths,
               int32_t table, int32_t position, const Item& item) {
  const ServerRow& row = *item_row(p, item);
  const bool in_use_table = table == 1;
  // Check states are kept by registry index, so a directory row must not look one up; it gets 0,
  // as do all rows of the available table. The values are 1 checking, 2 reachable, 3 unreachable
  // and 4 busy.
  const int32_t state = in_use_table && !item.directory ? p.check_state[item.row] : 0;
  const bool reachable = in_use_table && state == 2;
  const uint32_t row_colour = colour(theme, reachable ? THEME_COLOUR_SUCCESS_TEXT : THEME_COLOUR_TEXT);
  KitElementDecl decl{};
  ui_server_table_row(&decl, theme, widths, ui_frame_printf(ctx, "server_row_%d_%d", table, position),
                      colour(theme, reachable ? THEME_COLOUR_SUCCESS_BG : THEME_COLOUR_SURFACE));
  // Server
  if (row.key_unregistered)
    cell_text(theme, widths[0], cell_printf("! %s", row.name), colour(theme, THEME_COLOUR_WARN),
              THEME_METRIC_FONT_ID_MEDIUM);
  else
    cell_text(theme, widths[0], short_name(row.name, widths[0]), row_colour, THEME_METRIC_FONT_ID_MEDIUM);
  // Address
  const char* address = row.resolved_address[0] ? row.resolved_address : row.host;
  cell_text(theme, widths[1], row.port > 0 && address[0] ? cell_printf("%s:%d", address, row.port) : kDash,
            row_colour, THEME_METRIC_FONT_ID_BODY);
  // Speed, or the reachability state in the in-use table
  const uint32_t measured = row.report_presence;
  // While a check runs or after one that did not succeed, its state takes the place of the speed.
  // A reachable or unchecked row shows its measured figures.
  if (in_use_table && state == 1) {
    cell_text(theme, widths[2], "Checking\xE2\x80\xA6", row_colour, THEME_METRIC_FONT_ID_BODY);
  } else if (in_use_table && state == 3) {
    cell_text(theme, widths[2], cell_printf("Unreachable%s", clock_minute(p.check_time[item.row])),
              colour(theme, THEME_COLOUR_DANGER_TEXT), THEME_METRIC_FONT_ID_BODY);
  } else if (in_use_table && state == 4) {
    cell_text(theme, widths[2], cell_printf("Busy%s", clock_minute(p.check_time[item.row])),
              colour(theme, THEME_COLOUR_WARN), THEME_METRIC_FONT_ID_BODY);
  } else {
    char* out = cell_buffer();
    // The presence flags go along so that the formatter can tell a reported 0 from a missing
    // value. An upload of 12499999 and a download of 3500000 come out as 12/4.
    format_speed_mbps(out, kCellTextSize, static_cast<uint64_t>(row.upload_bps), static_cast<uint64_t>(row.download_bps),
                      static_cast<uint64_t>(row.present_time), measured);
    cell_text(theme, widths[2], out, row_colour, THEME_METRIC_FONT_ID_BODY);
  }
  char* storage = cell_buffer();
  format_storage_size(storage, kCellTextSize, static_cast<uint64_t>(row.storage_bytes),
                      (measured & SERVER_MEASURED_STORAGE) != 0);
  cell_text(theme, widths[3], storage, row_colour, THEME_METRIC_FONT_ID_BODY);
  // The row's text `version` is the reported jurisdiction; its number
  // `jurisdiction` (flag SERVER_REPORT_JURISDICTION) is the version date.
  // `status` is the last error, not a jurisdiction.
  cell_text(theme, widths[4], row.version[0] ? row.version : kDash, row_colour, THEME_METRIC_FONT_ID_BODY);
  char* version = cell_buffer();
  // The number holds the date as decimal digits: 20260214 becomes 2026.02.14.
  format_date_dotted(version, kCellTextSize, static_cast<uint32_t>(row.jurisdiction),
                     (measured & SERVER_MEASURED_VERSION_DATE) != 0);
  cell_text(theme, widths[5], version, row_colour, THEME_METRIC_FONT_ID_BODY);
  // Action
  cell_open(widths[6], KitColor{});
  // Any running request turns the button into plain text, a background refresh included, although
  // typing in the add row goes on during one.
  const bool active = !p.request_busy && p.registry_available;
  // The id is built from the source and the row index, so a server keeps its button id when
  // sorting moves it. The index is packed into eight bits of the action word and must therefore
  // stay below 256.
  button_or_text(theme, ui_frame_printf(ctx, "server_select_%d_%d", item.directory, item.row),
                 in_use_table ? "Remove" : "Add",
                 item.directory ? SERVER_REQUEST_ADD_LISTED : SERVER_REQUEST_SELECT, item.row, active);
  kit_close();
  kit_close();
}

// Pages count from 0. With 17 rows, Next is active on page 0 because 16 < 17 and inactive on page
// 1 because 32 is not. An inactive direction keeps its label as dim text, and a list that fits on
// one page gets no pager at all.
void pager(const ThemeRecord* theme, const ServerPanelState& p, int32_t count, int32_t page, const char* prev_id,
           const char* next_id, int32_t prev_op, int32_t next_op) {
  if (count <= kPageRows) return;
  open_row(metric16(theme, THEME_METRIC_SPACE_S));
  button_or_text(theme, prev_id, "Previous", prev_op, 0, !p.request_busy && page >= 1);
  button_or_text(theme, next_id, "Next", next_op, 0, !p.request_busy && (page + 1) * kPageRows < count);
  kit_close();
}

// `number` is 1 for the servers in use and 0 for the available ones. It is also part of the
// element ids, which keeps the ids of the two tables apart.
void table(UiContext* ctx, const ThemeRecord* theme, const ServerPanelState& p, const float* widths, int32_t number) {
  table_header(ctx, theme, p, widths, number);
  Item items[kItemsMax];
  const int32_t n = number == 1 ? in_use_items(p, items) : available_items(p, items);
  // The header stays above the empty row, so sorting can still be changed; the early return skips
  // the paging.
  if (n == 0) {
    KitElementDecl decl{};
    ui_server_table_row(&decl, theme, widths, number == 1 ? "server_empty_1" : "server_empty_0",
                        colour(theme, THEME_COLOUR_SURFACE));
    text_key(theme, number == 1 ? "No servers in use yet" : "No available servers", THEME_COLOUR_TEXT_MUTED,
             THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
    kit_close();
    return;
  }
  const int32_t page = number == 1 ? p.registry_page : p.available_page;
  // Positions run on from page to page, so with 16 rows a page the second one begins at position
  // 16.
  const int32_t first = page * kPageRows;
  for (int32_t pos = first; pos < first + kPageRows && pos < n; pos++)
    table_row(ctx, theme, p, widths, number, pos, items[pos]);
  if (number == 1)
    pager(theme, p, n, page, "servers_prev", "servers_next", SERVER_ACTION_IN_USE_PREVIOUS,
          SERVER_ACTION_IN_USE_NEXT);
  else
    pager(theme, p, n, page, "discovery_prev", "discovery_next", SERVER_ACTION_AVAILABLE_PREVIOUS,
          SERVER_ACTION_AVAILABLE_NEXT);
}

// Draws nothing when there is no work to report, so the section below moves up.
void activity(UiContext* ctx, const ThemeRecord* theme, const ServerPanelState& p) {
  int32_t done = 0, total = 0;
  const char* working = server_list_working_text(&p, &done, &total);
  if (!working) return;
  kit_open(kit_id("server_activity"));
  KitElementDecl d{};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.layout.child_gap = 4;
  kit_configure(&d);
  // Without a total there is nothing to count, and only the name of the work is shown.
  text_key(theme, total < 1 ? ui_frame_printf(ctx, "%s...", working)
                            : ui_frame_printf(ctx, "%s (%d of %d)...", working, done, total),
           THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_STRONG);
  kit_open(kit_id("server_activity_bar"));
  KitElementDecl bar{};
  bar.layout.sizing = KitSizing{kit_fixed(kBarWidth), kit_fixed(kBarHeight)};
  bar.background_color = kcolour(theme, THEME_COLOUR_CHIP_BG);
  bar.corner_radius = ui_radius_all(3);
  kit_configure(&bar);
  if (total >= 1) {
    // `done` includes the server being worked on, so one is taken off: at 3 of 10 the share is
    // 0.2, or 52 of 260 pixels. The floor of 0.04 keeps a sliver of 10.4 pixels visible while the
    // first one is being checked.
    float share = static_cast<float>(done - 1) / static_cast<float>(total);
    if (share < 0.04f) share = 0.04f;
    kit_open(kit_id("server_activity_fill"));
    KitElementDecl fill{};
    fill.layout.sizing = KitSizing{kit_fixed(share * kBarWidth), kit_grow(0, 0)};
    fill.background_color = kcolour(theme, THEME_COLOUR_ACCENT);
    fill.corner_radius = ui_radius_all(3);
    kit_configure(&fill);
    kit_close();
  } else {
    // The request's age moves the band while the work has no count.
    const float phase = static_cast<float>(p.request_age % static_cast<int32_t>(kBandPeriodMs)) / kBandPeriodMs;
    // An empty spacer ahead of the band pushes it along the bar. At an age of 700 the phase is 0.5
    // and the spacer 91 wide. At the end of each period the band jumps back to the left.
    kit_open_anonymous();
    KitElementDecl spacer{};
    spacer.layout.sizing = KitSizing{kit_fixed(phase * kBandTravel), kit_grow(0, 0)};
    kit_configure(&spacer);
    kit_close();
    kit_open(kit_id("server_activity_band"));
    KitElementDecl band{};
    band.layout.sizing = KitSizing{kit_fixed(kBandWidth), kit_grow(0, 0)};
    band.background_color = kcolour(theme, THEME_COLOUR_ACCENT);
    band.corner_radius = ui_radius_all(3);
    kit_configure(&band);
    kit_close();
  }
  kit_close();  // bar
  kit_close();  // server_activity
}

// Uses the same widths as the table rows, so the fields line up with the Server and Address
// columns and the button with the action column.
void add_row(UiContext* ctx, const ThemeRecord* theme, const ServerPanelState& p, const float* widths) {
  const uint16_t space_xs = metric16(theme, THEME_METRIC_SPACE_XS);
  KitElementDecl decl{};
  ui_server_table_row(&decl, theme, widths, "server_add_row", colour(theme, THEME_COLOUR_SURFACE));
  // A background refresh does not take the focus from the fields, so the user can go on typing; a
  // request of the user's own does.
  const bool typing = !p.request_busy || p.background_refresh;
  cell_open(widths[0], KitColor{});
  FieldView f = field_view_of(&p.add_address_field);
  ui_text_field(ctx, theme, "server_address", kAddressSlot, f.text, f.caret, 32, f.anchor, f.focused && typing, 0,
                "Ombrix address", nullptr);
  kit_close();
  const float a = widths[1];
  // The port gets 34 percent of the address column, at least 44, but never more than half. The
  // half is applied last and wins in narrow layouts: a column of 45 gives 15.3, then 44, then
  // 22.5. A column of 225 simply gives 76.5.
  float port_width = 0.34f * a;
  if (port_width < 44) port_width = 44;
  if (port_width > a / 2) port_width = a / 2;
  cell_open(a, KitColor{});
  // The host takes what the port and one gap leave. With a spacing of 4 and a column of 225 that
  // is 144.5, and the parts add up to the column again.
  cell_open(a - port_width - space_xs, KitColor{});
  f = field_view_of(&p.add_host_field);
  ui_text_field(ctx, theme, "server_host", kHostSlot, f.text, f.caret, 32, f.anchor, f.focused && typing, 0,
                "Host or IP", nullptr);
  kit_close();
  cell_open(port_width, KitColor{});
  f = field_view_of(&p.add_port_field);
  ui_text_field(ctx, theme, "server_port", kPortSlot, f.text, f.caret, 32, f.anchor, f.focused && typing, 0, "Port",
                nullptr);
  kit_close();
  kit_close();
  kit_open(kit_id("server_add_label"));
  KitElementDecl label{};
  // One label spans the four columns from Speed to Version, so the three gaps between them are
  // added to its width. Without them the Add button would sit left of the action column.
  label.layout.sizing =
      KitSizing{kit_fixed(3 * space_xs + widths[2] + widths[3] + widths[4] + widths[5]), kit_fit(0, 0)};
  label.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&label);
  // A press on the label sends the field action for the address slot, which makes the label a
  // larger target for starting to type. It works while a request runs, too.
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_FIELD, kAddressSlot));
  text_key(theme, "Add a Ombrix server manually", THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S,
           THEME_METRIC_FONT_ID_MEDIUM);
  kit_close();
  cell_open(widths[6], KitColor{});
  button_or_text(theme, "server_add", "Add server", SERVER_REQUEST_ADD, 0, !p.request_busy && p.registry_available);
  kit_close();
  kit_close();

  // Drawn with a fixed height even when there is no notice, so the table below does not jump when
  // one appears. A notice too long for the strip is clipped.
  kit_open(kit_id("server_add_error"));
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl e{};
  e.layout.sizing = KitSizing{kit_fixed(widths[7]),
                              kit_fixed(static_cast<float>(ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S) + 10))};
  e.layout.padding = KitPadding{space_s, space_s, 2, 0};
  e.clip.horizontal = true;
  e.clip.vertical = true;
  kit_configure(&e);
  if (p.add_notice[0])
    text_key(theme, p.add_notice, THEME_COLOUR_WARN, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_MEDIUM);
  kit_close();
}

// Leaves the row open; the caller adds the title and the button and then closes it.
void heading_row_open(const ThemeRecord* theme, const char* id) {
  kit_open(kit_id(id));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_L);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&d);
}

// A warning changes only the colour of the title and the border; body text and fill stay the same.
void card(const ThemeRecord* theme, const char* id, const char* title, const char* body_text, bool warning) {
  kit_open(kit_id(id));
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M);
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.padding = KitPadding{space_m, space_m, space_m, space_m};
  d.layout.child_gap = 6;
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.background_color = kcolour(theme, THEME_COLOUR_SURFACE);
  d.corner_radius = ui_radius_all(static_cast<float>(ui_widget_metric(theme, THEME_METRIC_RADIUS_M)));
  d.border = border_key(theme, warning ? THEME_COLOUR_WARN : THEME_COLOUR_DIVIDER, 1);
  kit_configure(&d);
  text_key(theme, title, warning ? THEME_COLOUR_WARN : THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_S,
           THEME_METRIC_FONT_ID_STRONG);
  text_key(theme, body_text, THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  kit_close();
}

}  // namespace

void ui_notice_card(const ThemeRecord* theme, const char* id, const char* title, const char* body_text) {
  card(theme, id, title, body_text, false);
}

// Any nonzero `warning` selects the warning colours.
void ui_notice_card_toned(const ThemeRecord* theme, const char* id, const char* title, const char* body_text,
                          int32_t warning) {
  card(theme, id, title, body_text, warning != 0);
}

// Writes eight widths: the six data columns, the action column, and the full width of a row. At
// 1440 the pane is 936, the free width 774 and the scale about 1.08, so the first column gets
// about 140.5 and the row 922, which is the pane less the allowance of 14.
void server_table_columns(float* out, UiContext* ctx, const ThemeRecord* theme) {
  if (!out) return;
  // The settings pane's content width for this section.
  const float layout_width = ctx && ctx->layout_dims[0] > 1 ? ctx->layout_dims[0] : 1440;
  float w = layout_width - static_cast<float>(ui_widget_metric(theme, THEME_METRIC_NAV_WIDTH)) - 200 -
            4 * static_cast<float>(ui_widget_metric(theme, THEME_METRIC_SPACE_L));
  if (w > 1600) w = 1600;
  if (w < 360) w = 360;
  const float space_xs = static_cast<float>(ui_widget_metric(theme, THEME_METRIC_SPACE_XS));
  // Eight spacings are the six gaps between the seven cells and the row's left and right padding.
  // The total below adds the same eight, and ui_server_table_row must keep using this spacing for
  // both.
  const float free_width = w - kRowAllowance - 8 * space_xs - kActionWidth;
  float s = free_width / kBaseSum;
  // Below a quarter the columns stop shrinking, so in a very narrow layout a row can be wider than
  // the pane: with a spacing of 30 it is 535 against 360.
  if (free_width <= 0 || s < 0.25f) s = 0.25f;
  // In a very wide layout the table stops growing at 895 pixels of data columns instead of filling
  // the pane.
  if (s > 1.25f) s = 1.25f;
  float total = 8 * space_xs + kActionWidth;
  for (int c = 0; c < 6; c++) {
    out[c] = s * kBaseWidths[c];
    total += out[c];
  }
  out[6] = kActionWidth;
  out[7] = total;
}

// Leaves the row element open: the caller adds the cells and must close it. Null `widths` give a
// width of 0, and `out` may be null if the caller has no use for the declaration.
void ui_server_table_row(KitElementDecl* out, const ThemeRecord* theme, const float* widths, const char* id,
                         uint32_t background) {
  KitElementDecl d{};
  const uint16_t space_xs = metric16(theme, THEME_METRIC_SPACE_XS);
  d.layout.sizing = KitSizing{kit_fixed(widths ? widths[7] : 0), kit_fit(0, 0)};
  d.layout.padding = KitPadding{space_xs, space_xs, space_xs, space_xs};
  d.layout.child_gap = space_xs;
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.background_color = ui_color_from_rgba(background);
  d.border = KitBorderConfig{kcolour(theme, THEME_COLOUR_DIVIDER), KitBorderWidth{0, 0, 0, 1}};
  open_id(id);
  kit_configure(&d);
  if (out) *out = d;
}

void ui_servers_section(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  // Without a view or a panel nothing is declared at all, not even the heading.
  const ServerPanelState* panel = view ? view->server_panel : nullptr;
  if (!panel) return;
  const ServerPanelState& p = *panel;
  // Frees all the slots for this layout and ends the life of the texts of the previous one. It has
  // to come before the first cell, and the section may be laid out only once a frame, or the
  // second pass would overwrite texts that are still to be drawn.
  g_cell_count = 0;
  float widths[SERVER_TABLE_WIDTHS];
  server_table_columns(widths, ctx, theme);

  heading_row_open(theme, "server_heading");
  text_key(theme, "Ombrix Servers", THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_L, THEME_METRIC_FONT_ID_STRONG);
  button_or_text(theme, "server_refresh", "Refresh", SERVER_ACTION_RELOAD_AND_CHECK, 0, !p.request_busy);
  kit_close();
  activity(ctx, theme, p);
  text_key(theme,
           "Choose where future messages are stored. Existing messages keep their locations. Refresh checks that "
           "the servers you use are reachable.",
           THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  // Goes through the whole registry and not just the visible page, so a server in use without
  // registered keys is reported even when its row is on another page.
  for (int32_t i = 0; i < p.registry_count && i < SERVER_PANEL_ROWS; i++) {
    const ServerRow& row = p.registry_rows[i];
    if (server_row_in_use(&row) && row.key_unregistered)
      text_key(theme,
               ui_frame_printf(ctx, "! %s: server keys are not registered on the KALDU; uploads cannot use it.",
                               row.name),
               THEME_COLOUR_WARN, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  }
  if (p.general_error[0]) ui_notice_card_toned(theme, "server_error", "Request not completed", p.general_error, 1);
  // The question is asked inside the section and not in a dialog. Both answers are blocked while a
  // request runs.
  if (p.remove_needs_confirm) {
    open_row(metric16(theme, THEME_METRIC_SPACE_S));
    button_or_text(theme, "server_confirm_deselect", "Remove despite this risk", SERVER_ACTION_REMOVE_ANYWAY, 0,
                   !p.request_busy);
    button_or_text(theme, "server_cancel_deselect", "Keep selected", SERVER_ACTION_KEEP_SELECTED, 0,
                   !p.request_busy);
    kit_close();
  }
  // Tells the user that the list is incomplete when more endpoints are configured than rows are
  // held here.
  if (p.registry_count < p.endpoint_total)
    text_key(theme,
             ui_frame_printf(ctx, "Showing %d of %d configured endpoints.", static_cast<int>(p.registry_count),
                             static_cast<int>(p.endpoint_total)),
             THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  text_key(theme,
           ui_frame_printf(ctx,
                           "Uploads use selected providers, with one stripe per provider and up to %d providers per "
                           "message.",
                           kMaxProviders),
           THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  // Waits until the list has been loaded; before that, a missing registry may just mean that no
  // answer has come yet.
  if (p.list_loaded && !p.registry_available)
    ui_notice_card(theme, "server_unavailable", "Server settings unavailable",
                   "This backend does not provide the server registry yet.");
  text_key(theme, "Ombrix servers you are using", THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_BODY,
           THEME_METRIC_FONT_ID_STRONG);
  // Table 1 and the add row share `widths`, and the add row follows the pager, so it stays
  // reachable from every page.
  table(ctx, theme, p, widths, 1);
  add_row(ctx, theme, p, widths);

  heading_row_open(theme, "server_available_heading");
  text_key(theme, "Available", THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_STRONG);
  // Needs the directory but not the registry, unlike the Add buttons in the table below.
  button_or_text(theme, "server_discover", "Show Private Servers Listed on the HYL", SERVER_REQUEST_BROWSE, 0,
                 !p.request_busy && p.directory_available);
  kit_close();
  if (p.directory_notice[0])
    text_key(theme, p.directory_notice, THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  if (!p.directory_available)
    text_key(theme, "Server discovery is unavailable from this backend.", THEME_COLOUR_TEXT_MUTED,
             THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  // Drawn even when discovery is unavailable, since configured servers that are not in use are
  // listed here as well.
  table(ctx, theme, p, widths, 0);
}
