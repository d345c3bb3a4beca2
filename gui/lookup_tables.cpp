// Constant tables of the GUI's vocabulary and their accessors.
#include "gui/lookup_tables.h"

#include <cctype>
#include <cstring>

#include "core/wire_codec.h"
#include "gui/job_runners.h"

namespace {

// One row of the sound chooser. The file string is also the lookup key for sound_choice_index, so
// the "none" row carries a key as well, although it stands for silence.
struct SoundChoice {
  const char* file;
  const char* label;
};

// Stored in the settings by file name; the order is the chooser's.
constexpr SoundChoice kSounds[] = {
    {"none", "No sound"},     {"default.mp3", "Default"},     {"coin.mp3", "coin"},
    {"charge.mp3", "charge"}, {"cha-ching.mp3", "cha-ching"}, {"8-bit.mp3", "8-bit"},
};
// Counts of the tables here come from sizeof, so adding a row needs no second edit and the bounds
// checks follow along.
constexpr int32_t kSoundCount = sizeof kSounds / sizeof kSounds[0];
// These two constants are row numbers in kSounds and have to move with the "none" and
// "default.mp3" rows if the table is reordered.
constexpr int32_t kSoundNone = 0;
constexpr int32_t kSoundDefault = 1;

// File names older settings may still hold, with the rows they became.
struct OlderSound {
  // The row is an index into kSounds, not a file name. Inserting or reordering sounds means
  // renumbering these entries too; at present rows 2 to 5 are coin, charge, cha-ching and 8-bit.
  const char* file;
  int32_t row;
};
constexpr OlderSound kOlderSounds[] = {
    {"DingDing.mp3", 2},
    {"Chime.mp3", 3},
    {"Notice.mp3", 4},
    {"Ploops.mp3", 5},
};

// One menu line. The action is the code handed back by menu_bar_item_action, which answers 0 for a
// position that does not exist, so no real item should use 0. A shortcut may be an empty string,
// and it need not be unique: Zoom In and Zoom Out both show Ctrl+Wheel.
struct MenuBarItem {
  int32_t action;
  const char* label;
  const char* shortcut;
  int32_t separator;  // a line is drawn above the item
};

// A menu points at its item array and carries the length separately, because the size is lost once
// the array is held as a pointer. The two must agree, which the MENU macro takes care of.
struct MenuBarMenu {
  const char* title;
  const MenuBarItem* items;
  int32_t count;
};

constexpr MenuBarItem kFileMenu[] = {
    {20, "Compose", "Ctrl+N", 0},     {1, "Backup Wallet...", "", 1}, {63, "Lock now", "", 1},
    {64, "Settings...", "Ctrl+,", 1}, {2, "Quit", "Alt+F4", 1},
};
constexpr MenuBarItem kEditMenu[] = {
    {15, "Cut", "Ctrl+X", 0}, {16, "Copy", "Ctrl+C", 0},       {17, "Paste", "Ctrl+V", 0},
    {18, "Delete", "Del", 0}, {19, "Select All", "Ctrl+A", 1},
};
constexpr MenuBarItem kMailboxMenu[] = {
    {72, "Check for New Mail", "F5", 0}, {21, "Empty Trash", "", 0},
    {22, "Empty Drafts", "", 0},         {23, "Empty Inbox", "", 0},
    {24, "Mark all as read", "", 1},     {25, "Move everything in Trash back to Inbox", "", 0},
};
constexpr MenuBarItem kWalletMenu[] = {
    {66, "Overview", "", 0},
    {5, "Add Funds: Files...", "", 1},
    {4, "Add Funds: Folder...", "", 0},
    {6, "Add Funds: Locker Key...", "", 0},
    {7, "Import from Old Tavisk Programs...", "", 0},
    {9, "Withdraw: .bin File...", "", 1},
    {8, "Withdraw: Locker Key...", "", 0},
    {67, "Authenticate All Coins", "", 1},
    {3, "Transactions", "", 0},
    {10, "Purchase Coins", "", 1},
};
constexpr MenuBarItem kProfileMenu[] = {
    {65, "Edit Profile...", "", 0},          {30, "Edit Your Symbols...", "", 0},     {26, "Inbox Fee...", "", 1},
    {27, "Lowest Accepted Class...", "", 0}, {28, "Allow and Block Lists...", "", 0}, {33, "Find Users...", "", 1},
};
constexpr MenuBarItem kViewMenu[] = {
    {35, "Theme...", "", 0},
    {43, "Title bar colour...", "", 0},
    {50, "Sounds...", "", 0},
    {46, "Zoom In", "Ctrl+Wheel", 1},
    {47, "Zoom Out", "Ctrl+Wheel", 0},
    {48, "Actual Size", "", 0},
    {49, "Toggle Full Screen", "F11", 1},
};
constexpr MenuBarItem kServerMenu[] = {
    {69, "Control Panel", "", 0},
    {70, "Ombrix servers", "", 0},
    {71, "Abandon Lost Identity Withdrawal...", "", 1},
};
constexpr MenuBarItem kHelpMenu[] = {
    {59, "About Ombrix", "", 0},         {60, "Contact Support", "", 0},
    {61, "Send Logs To Support", "", 1}, {68, "Report a Bug / Suggestion", "", 0},
    {62, "Check for Updates...", "", 1},
};

// Takes the count from the array itself, so items must be the name of a real array and not a
// pointer, for which sizeof would give the wrong length.
#define MENU(title, items) \
  { title, items, static_cast<int32_t>(sizeof items / sizeof items[0]) }
constexpr MenuBarMenu kMenus[] = {
    MENU("File", kFileMenu),       MENU("Edit", kEditMenu), MENU("Mailbox", kMailboxMenu), MENU("Wallet", kWalletMenu),
    MENU("Profile", kProfileMenu), MENU("View", kViewMenu), MENU("Server", kServerMenu),   MENU("Help", kHelpMenu),
};
#undef MENU
constexpr int32_t kMenuCount = sizeof kMenus / sizeof kMenus[0];

// Action codes the menu bar and buttons may carry that nothing runs yet.
constexpr int32_t kUnavailableActions[] = {13, 14, 34, 45, 57};

// Valid destinations are 0 to 7; destination_available checks against this number alone.
constexpr int32_t kDestinationCount = 8;

// Placeholders under the reserved .invalid domain until the real pages exist.
constexpr const char* kBuiltinLinks[] = {
    "https://purchase.ombrix.invalid/",
    "support@ombrix.invalid",
    SUPPORT_MAILBOX_ADDRESS,
    "https://register.ombrix.invalid/",
};

constexpr const char* kSetupSteps[] = {
    "Reading the disclaimer...",
    "Checking the version...",
    "Checking the USB requirement...",
    "Checking coin-file encryption...",
    "Checking for a pending locker download...",
    "Checking your Ombrix identity...",
};
constexpr const char* kSetupFinishing = "Finishing up...";

// A hex value with its display name. The hex text must be in the #RRGGBB form that
// colour_parse_hex accepts, or named_colour_for_hex skips the row.
struct NamedColour {
  const char* hex;
  const char* name;
};

// Where two names share a value the earlier one answers named_colour_for_hex.
constexpr NamedColour kColours[] = {
    {"#FFFFFF", "White"},
    {"#F5F5F5", "WhiteSmoke"},
    {"#DCDCDC", "Gainsboro"},
    {"#D3D3D3", "LightGray"},
    {"#D3D3D3", "LightGrey"},
    {"#C0C0C0", "Silver"},
    {"#A9A9A9", "DarkGray"},
    {"#A9A9A9", "DarkGrey"},
    {"#808080", "Gray"},
    {"#808080", "Grey"},
    {"#696969", "DimGray"},
    {"#696969", "DimGrey"},
    {"#000000", "Black"},
    {"#FFFAFA", "Snow"},
    {"#FFE4E1", "MistyRose"},
    {"#F08080", "LightCoral"},
    {"#FA8072", "Salmon"},
    {"#BC8F8F", "RosyBrown"},
    {"#CD5C5C", "IndianRed"},
    {"#FF0000", "Red"},
    {"#B22222", "FireBrick"},
    {"#A52A2A", "Brown"},
    {"#8B0000", "DarkRed"},
    {"#800000", "Maroon"},
    {"#FFA07A", "LightSalmon"},
    {"#E9967A", "DarkSalmon"},
    {"#FF7F50", "Coral"},
    {"#FF6347", "Tomato"},
    {"#FF4500", "OrangeRed"},
    {"#A0522D", "Sienna"},
    {"#FFF5EE", "Seashell"},
    {"#FAF0E6", "Linen"},
    {"#FFEFD5", "PapayaWhip"},
    {"#FAEBD7", "AntiqueWhite"},
    {"#FFEBCD", "BlanchedAlmond"},
    {"#FFE4C4", "Bisque"},
    {"#FFDAB9", "PeachPuff"},
    {"#FFDEAD", "NavajoWhite"},
    {"#DEB887", "BurlyWood"},
    {"#D2B48C", "Tan"},
    {"#F4A460", "SandyBrown"},
    {"#CD853F", "Peru"},
    {"#FF8C00", "DarkOrange"},
    {"#D2691E", "Chocolate"},
    {"#8B4513", "SaddleBrown"},
    {"#FFFAF0", "FloralWhite"},
    {"#FDF5E6", "OldLace"},
    {"#FFF8DC", "Cornsilk"},
    {"#FFE4B5", "Moccasin"},
    {"#F5DEB3", "Wheat"},
    {"#FFD700", "Gold"},
    {"#FFA500", "Orange"},
    {"#DAA520", "Goldenrod"},
    {"#B8860B", "DarkGoldenrod"},
    {"#FFFFF0", "Ivory"},
    {"#FFFFE0", "LightYellow"},
    {"#F5F5DC", "Beige"},
    {"#FFFACD", "LemonChiffon"},
    {"#FAFAD2", "LightGoldenrodYellow"},
    {"#EEE8AA", "PaleGoldenrod"},
    {"#F0E68C", "Khaki"},
    {"#BDB76B", "DarkKhaki"},
    {"#FFFF00", "Yellow"},
    {"#808000", "Olive"},
    {"#9ACD32", "Yellowgreen"},
    {"#6B8E23", "OliveDrab"},
    {"#556B2F", "DarkOliveGreen"},
    {"#ADFF2F", "GreenYellow"},
    {"#7FFF00", "Chartreuse"},
    {"#7CFC00", "LawnGreen"},
    {"#F0FFF0", "Honeydew"},
    {"#98FB98", "PaleGreen"},
    {"#90EE90", "LightGreen"},
    {"#8FBC8F", "DarkSeaGreen"},
    {"#00FF00", "Lime"},
    {"#32CD32", "LimeGreen"},
    {"#228B22", "ForestGreen"},
    {"#008000", "Green"},
    {"#006400", "DarkGreen"},
    {"#F5FFFA", "MintCream"},
    {"#00FF7F", "SpringGreen"},
    {"#00FA9A", "MediumSpringGreen"},
    {"#3CB371", "MediumSeaGreen"},
    {"#2E8B57", "SeaGreen"},
    {"#7FFFD4", "AquaMarine"},
    {"#66CDAA", "MediumAquaMarine"},
    {"#F0FFFF", "Azure"},
    {"#E0FFFF", "LightCyan"},
    {"#AFEEEE", "PaleTurquoise"},
    {"#B0E0E6", "PowderBlue"},
    {"#40E0D0", "Turquoise"},
    {"#48D1CC", "MediumTurquoise"},
    {"#00FFFF", "Aqua"},
    {"#5F9EA0", "CadetBlue"},
    {"#00FFFF", "Cyan"},
    {"#20B2AA", "LightSeaGreen"},
    {"#00CED1", "DarkTurquoise"},
    {"#008B8B", "DarkCyan"},
    {"#008080", "Teal"},
    {"#2F4F4F", "DarkSlateGray"},
    {"#2F4F4F", "DarkSlateGrey"},
    {"#ADD8E6", "LightBlue"},
    {"#87CEEB", "SkyBlue"},
    {"#00BFFF", "DeepSkyBlue"},
    {"#F0F8FF", "AliceBlue"},
    {"#B0C4DE", "LightSteelBlue"},
    {"#87CEFA", "LightSkyBlue"},
    {"#1E90FF", "DodgerBlue"},
    {"#778899", "LightSlateGray"},
    {"#778899", "LightSlateGrey"},
    {"#708090", "SlateGray"},
    {"#708090", "SlateGrey"},
    {"#4682B4", "SteelBlue"},
    {"#6495ED", "CornflowerBlue"},
    {"#4169E1", "RoyalBlue"},
    {"#F8F8FF", "GhostWhite"},
    {"#E6E6FA", "Lavender"},
    {"#0000FF", "Blue"},
    {"#0000CD", "MediumBlue"},
    {"#00008B", "DarkBlue"},
    {"#191970", "MidnightBlue"},
    {"#000080", "Navy"},
    {"#7B68EE", "MediumSlateBlue"},
    {"#9370DB", "MediumPurple"},
    {"#6A5ACD", "SlateBlue"},
    {"#483D8B", "DarkSlateBlue"},
    {"#8A2BE2", "BlueViolet"},
    {"#663399", "RebeccaPurple"},
    {"#4B0082", "Indigo"},
    {"#BA55D3", "MediumOrchid"},
    {"#9932CC", "DarkOrchid"},
    {"#9400D3", "DarkViolet"},
    {"#D8BFD8", "Thistle"},
    {"#DDA0DD", "Plum"},
    {"#EE82EE", "Violet"},
    {"#DA70D6", "Orchid"},
    {"#FF00FF", "Fuchsia"},
    {"#FF00FF", "Magenta"},
    {"#8B008B", "DarkMagenta"},
    {"#800080", "Purple"},
    {"#C71585", "MediumVioletRed"},
    {"#FF69B4", "HotPink"},
    {"#FF1493", "DeepPink"},
    {"#FFF0F5", "LavenderBlush"},
    {"#FFC0CB", "Pink"},
    {"#FFB6C1", "LightPink"},
    {"#DB7093", "PaleVioletRed"},
    {"#DC143C", "Crimson"},
};
constexpr int32_t kColourCount = sizeof kColours / sizeof kColours[0];

// The title names the filter as a whole and is shown while the chip is off. The positive text
// belongs to state 1 and the negative text to state 2, so for chip 0 state 1 reads "Unread" and
// state 2 "Read".
struct FilterChip {
  const char* title;
  const char* positive;
  const char* negative;
};

// Order is ListOptions' chip order.
constexpr FilterChip kChips[] = {
    {"Read status", "Unread", "Read"},
    {"Starred", "Starred", "Not starred"},
    {"Attachment", "Has file", "No file"},
    {"From contacts", "From contacts", "Not a contact"},
    {"Income", "Paid", "Free"},
};
constexpr int32_t kChipCount = sizeof kChips / sizeof kChips[0];
// Index of the starred chip, shared by kChips and the array filled by chip_states; all three must
// change together.
constexpr int32_t kChipStarred = 1;

// direction0 is the label for direction 0, which is the default direction. For the text keys that
// is the Z-A order, not A-Z.
struct SortKey {
  const char* title;
  const char* direction0;
  const char* direction1;
  int32_t text_sort;
};

constexpr SortKey kSortKeys[] = {
    {"Date", "Newest", "Oldest", 0},
    {"Income", "Highest income", "Lowest income", 0},
    {"Sender", "Sender Z-A", "Sender A-Z", 1},
    {"Subject", "Subject Z-A", "Subject A-Z", 1},
};
constexpr int32_t kSortCount = sizeof kSortKeys / sizeof kSortKeys[0];

// Results of list_order_code. It returns one code only, so the order of its tests decides which
// one wins when several would fit.
constexpr int32_t kOrderDefault = 0;
constexpr int32_t kOrderUnreadFirst = 1;
constexpr int32_t kOrderIncome = 2;
constexpr int32_t kOrderStarred = 3;

// Shared bounds check for the item accessors. The menu index is tested first because the item
// limit is read from kMenus[menu]; swapping the tests would read outside the table. Returns null
// for a bad position, which each caller turns into 0 or an empty string.
const MenuBarItem* menu_item(int32_t menu, int32_t item) {
  if (menu < 0 || menu >= kMenuCount || item < 0 || item >= kMenus[menu].count) return nullptr;
  return &kMenus[menu].items[item];
}

// Copies the chip fields into an array in the row order of kChips, so they can be counted or
// indexed. The caller must pass a non-null options and room for five bytes; the size in the
// parameter is not enforced by the language. A new chip needs a line here, a row in kChips and a
// larger size. Returning out lets a caller index the result directly.
const uint8_t* chip_states(const ListOptions* options, uint8_t out[5]) {
  out[0] = options->read;
  out[1] = options->starred;
  out[2] = options->has_attachments;
  out[3] = options->from_contact;
  out[4] = options->has_fee;
  return out;
}

}  // namespace

int32_t sound_choice_count() { return kSoundCount; }

// An index out of range falls back to "none", which sound_choice_index maps back to row 0, whereas
// sound_choice_label gives an empty string for the same index.
const char* sound_choice_file(int32_t index) {
  return index >= 0 && index < kSoundCount ? kSounds[index].file : kSounds[kSoundNone].file;
}

const char* sound_choice_label(int32_t index) { return index >= 0 && index < kSoundCount ? kSounds[index].label : ""; }

// Turns a stored file name into a chooser row. Matching is exact and case-sensitive, with current
// names tried before older ones. For example, "Chime.mp3" is not in kSounds, is found in
// kOlderSounds and gives row 3, "charge.mp3".
int32_t sound_choice_index(const char* file_name) {
  // No stored name means the default sound, while an unrecognised name further down means no
  // sound.
  if (file_name == nullptr || file_name[0] == '\0') return kSoundDefault;
  for (int32_t i = 0; i < kSoundCount; i++)
    if (std::strcmp(file_name, kSounds[i].file) == 0) return i;
  for (const OlderSound& older : kOlderSounds)
    if (std::strcmp(file_name, older.file) == 0) return older.row;
  return kSoundNone;
}

int32_t menu_bar_count() { return kMenuCount; }

const char* menu_bar_title(int32_t menu) { return menu >= 0 && menu < kMenuCount ? kMenus[menu].title : ""; }

// A bad menu index gives 0 items, so a loop over the items simply does not run.
int32_t menu_bar_item_count(int32_t menu) { return menu >= 0 && menu < kMenuCount ? kMenus[menu].count : 0; }

int32_t menu_bar_item_action(int32_t menu, int32_t item) {
  const MenuBarItem* found = menu_item(menu, item);
  return found ? found->action : 0;
}

const char* menu_bar_item_label(int32_t menu, int32_t item) {
  const MenuBarItem* found = menu_item(menu, item);
  return found ? found->label : "";
}

const char* menu_bar_item_shortcut(int32_t menu, int32_t item) {
  const MenuBarItem* found = menu_item(menu, item);
  return found ? found->shortcut : "";
}

int32_t menu_bar_item_separator(int32_t menu, int32_t item) {
  const MenuBarItem* found = menu_item(menu, item);
  return found ? found->separator : 0;
}

// Answers 1 for a listed code and 0 for any other, including codes that no menu uses.
int32_t menu_action_unavailable(int32_t action) {
  for (int32_t code : kUnavailableActions)
    if (code == action) return 1;
  return 0;
}

int32_t destination_available(int32_t destination) { return destination >= 0 && destination < kDestinationCount; }

const char* builtin_link_text(int32_t index) {
  constexpr int32_t count = sizeof kBuiltinLinks / sizeof kBuiltinLinks[0];
  return index >= 0 && index < count ? kBuiltinLinks[index] : "";
}

// Any step outside the table, negative ones included, gets the finishing text. With six steps, 0
// to 5 have their own line and 6 shows "Finishing up...".
const char* setup_step_text(int32_t step) {
  constexpr int32_t count = sizeof kSetupSteps / sizeof kSetupSteps[0];
  return step >= 0 && step < count ? kSetupSteps[step] : kSetupFinishing;
}

int32_t named_colour_count() { return kColourCount; }

const char* named_colour_hex(int32_t index) { return index >= 0 && index < kColourCount ? kColours[index].hex : ""; }

const char* named_colour_name(int32_t index) { return index >= 0 && index < kColourCount ? kColours[index].name : ""; }

// Accepts exactly '#' and six hex digits in either case, and returns 1 on success. "#FF8C00" gives
// 255, 140, 0, while the short form "#FFF" is refused. On failure the outputs are left untouched,
// so callers must check the result before using them. Any output pointer may be null if that
// channel is not wanted.
int32_t colour_parse_hex(const char* text, uint8_t* red, uint8_t* green, uint8_t* blue) {
  if (text == nullptr || text[0] != '#') return 0;
  // The terminator is not a hex digit, so a short string ends the loop before anything past its
  // end is read. The cast is needed because isxdigit is undefined for negative char values.
  for (int i = 1; i <= 6; i++)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return 0;
  // Reached only when characters 1 to 6 are digits, so index 7 is still inside the string. This
  // refuses longer text such as a value with an alpha pair.
  if (text[7] != '\0') return 0;
  uint8_t bytes[3];
  hex_decode(text + 1, bytes, sizeof bytes);
  if (red) *red = bytes[0];
  if (green) *green = bytes[1];
  if (blue) *blue = bytes[2];
  return 1;
}

// Compares parsed channels rather than text, so "#ffa500" finds "Orange" despite the upper-case
// table. Only an exact colour matches; malformed text and a colour without a name both give an
// empty string. The first row wins, so "#00FFFF" answers "Aqua" and "Cyan" is reachable by index
// only.
const char* named_colour_for_hex(const char* text) {
  uint8_t r, g, b;
  if (!colour_parse_hex(text, &r, &g, &b)) return "";
  for (const NamedColour& colour : kColours) {
    uint8_t cr, cg, cb;
    if (colour_parse_hex(colour.hex, &cr, &cg, &cb) && cr == r && cg == g && cb == b) return colour.name;
  }
  return "";
}

int32_t list_filter_count() { return kChipCount; }

int32_t list_sort_count() { return kSortCount; }

const char* list_filter_title(int32_t chip) { return chip >= 0 && chip < kChipCount ? kChips[chip].title : ""; }

// States other than 1 and 2 show the chip's title, which covers the off state 0. For chip 1, state
// 2 gives "Not starred" and state 0 gives "Starred".
const char* list_filter_choice_label(int32_t chip, int32_t state) {
  if (chip < 0 || chip >= kChipCount) return "";
  if (state == 1) return kChips[chip].positive;
  if (state == 2) return kChips[chip].negative;
  return kChips[chip].title;
}

const char* list_sort_title(int32_t key) { return key >= 0 && key < kSortCount ? kSortKeys[key].title : ""; }

// Only direction 1 selects the second label; any other value counts as direction 0. Key 2 with
// direction 1 gives "Sender A-Z".
const char* list_sort_label(int32_t key, int32_t direction) {
  if (key < 0 || key >= kSortCount) return "";
  return direction == 1 ? kSortKeys[key].direction1 : kSortKeys[key].direction0;
}

int32_t list_sort_is_text(int32_t key) { return key >= 0 && key < kSortCount ? kSortKeys[key].text_sort : 0; }

// Resets the chips and the unread-first switch but keeps sort and direction, so
// list_options_is_default can still answer 0 afterwards.
void list_options_clear_filters(ListOptions* options) {
  if (options == nullptr) return;
  options->read = 0;
  options->starred = 0;
  options->has_attachments = 0;
  options->from_contact = 0;
  options->has_fee = 0;
  options->unread_first = 0;
}

// Counts chips that are on in either state: read 1 and starred 2 with the rest 0 gives 2. The
// unread-first switch is not a chip and is not counted.
int32_t list_options_filter_count(const ListOptions* options) {
  if (options == nullptr) return 0;
  uint8_t states[kChipCount];
  chip_states(options, states);
  int32_t count = 0;
  for (uint8_t state : states) count += state != 0;
  return count;
}

// Null options count as default. unread_first needs its own test because the filter count leaves
// it out.
int32_t list_options_is_default(const ListOptions* options) {
  if (options == nullptr) return 1;
  return list_options_filter_count(options) == 0 && options->sort == LIST_SORT_DATE && options->direction == 0 &&
         options->unread_first == 0;
}

// Picks a single order code by precedence: unread first, then income sort, then the starred
// filter. With unread_first set and an income sort the result is 1, not 2. The direction plays no
// part, so both income directions give 2.
int32_t list_order_code(const ListOptions* options) {
  if (options == nullptr) return kOrderDefault;
  if (options->unread_first) return kOrderUnreadFirst;
  if (options->sort == LIST_SORT_INCOME) return kOrderIncome;
  uint8_t states[kChipCount];
  // Only state 1, "Starred", selects this order; state 2, "Not starred", falls through to the
  // default.
  if (chip_states(options, states)[kChipStarred] == 1) return kOrderStarred;
  return kOrderDefault;
}
