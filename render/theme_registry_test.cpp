/*
 * Drives the theme registry through its public calls on a real temporary folder tree and checks
 * listing, palettes, folder scans, font registration, change detection and zoom. The registry, the
 * font table and the reject callback are process-wide, so the fixture resets them around each test
 * and every case starts with no installed theme. Reject reports travel from a scan through a plain
 * function pointer to a global pointer, and from there into the running fixture. Font results are
 * read back through the fallback list, which an empty lookup root reduces to the families a scan
 * registered.
 */
#include "render/theme_registry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/platform.h"
#include "render/render_test_support.h"
#include "render/ui_fonts.h"
#include "testing/fs_test_support.h"

namespace {

// The built-in palette colours, #RRGGBBAA, in the order dark, light,
// high-contrast, solarized, nord, dracula, sepia.
struct ColourRow {
  // Must equal theme_colour_key of the row's own position, as the colour test uses one index for
  // the row, the key and the palette slot.
  const char* key;
  uint32_t rgba[THEME_BUILTIN_COUNT];
};
// Both orders matter: rows follow the palette slots and columns follow the built-in indexes 0..6.
// A new palette colour needs its row at the same position here, because the test reads
// THEME_PALETTE_COLOURS rows.
const ColourRow kBuiltinColours[] = {
    {"background", {0x161826FFU, 0xF1F5F9FFU, 0x000000FFU, 0x002B36FFU, 0x2E3440FFU, 0x282A36FFU, 0xF1E7CFFFU}},
    {"surface", {0x232532FFU, 0xFFFFFFFFU, 0x000000FFU, 0x073642FFU, 0x3B4252FFU, 0x343746FFU, 0xFBF6E9FFU}},
    {"surface_selected", {0x2B2741FFU, 0xE8DFF4FFU, 0x333300FFU, 0x204661FFU, 0x4B5D6DFFU, 0x524B6DFFU, 0xE9D9CAFFU}},
    {"surface_hover", {0x24253AFFU, 0xF0F1F2FFU, 0x1A1A00FFU, 0x1A454EFFU, 0x494F5EFFU, 0x434653FFU, 0xEFEADDFFU}},
    {"text", {0xE9E9EDFFU, 0x0F172AFFU, 0xFFFFFFFFU, 0xFDF6E3FFU, 0xECEFF4FFU, 0xF8F8F2FFU, 0x3B2F23FFU}},
    {"text_muted", {0x9397ABFFU, 0x334155FFU, 0xFFFF00FFU, 0x93A1A1FFU, 0xD8DEE9FFU, 0xD6D6D0FFU, 0x5B4636FFU}},
    {"accent", {0x9184D9FFU, 0x5B21B6FFU, 0xFFFF00FFU, 0x7B80D0FFU, 0x88C0D0FFU, 0xBD93F9FFU, 0x7C2D12FFU}},
    {"accent_2", {0xD2CEFDFFU, 0x075985FFU, 0x00FFFFFFU, 0x2AA198FFU, 0x81A1C1FFU, 0x8BE9FDFFU, 0x1E4D5CFFU}},
    {"accent_dim", {0x423A6AFFU, 0xB59BDEFFU, 0x666600FFU, 0x3B5781FFU, 0x5D7A8AFFU, 0x716096FFU, 0xC19B88FFU}},
    {"divider", {0x2E3040FFU, 0xE2E3E5FFU, 0xFFFFFFFFU, 0x244D55FFU, 0x505665FFU, 0x4B4E5AFFU, 0xE3DED1FFU}},
    {"nav_bg", {0x202231FFU, 0xEEF2F7FFU, 0x000000FFU, 0x00212BFFU, 0x272C36FFU, 0x21222CFFU, 0xEADFC3FFU}},
    {"status_bg", {0x1C1C2FFFU, 0xF8FAFCFFU, 0x000000FFU, 0x03303CFFU, 0x343B49FFU, 0x2E303EFFU, 0xF6EEDCFFU}},
    {"chip_bg", {0x2B2D3EFFU, 0xF3F3F4FFU, 0x111111FFU, 0x18434DFFU, 0x474E5DFFU, 0x414452FFU, 0xF1ECDFFFU}},
    {"ok", {0x3DDC97FFU, 0x065F46FFU, 0x00FF00FFU, 0x859900FFU, 0xA3BE8CFFU, 0x50FA7BFFU, 0x3F6212FFU}},
    {"warn", {0xE0B44AFFU, 0x92400EFFU, 0xFFFF00FFU, 0xB58900FFU, 0xEBCB8BFFU, 0xF1FA8CFFU, 0x92400EFFU}},
    {"success_bg", {0x205B3DFFU, 0xBBEBC9FFU, 0x205B3DFFU, 0x205B3DFFU, 0x205B3DFFU, 0x205B3DFFU, 0xBBEBC9FFU}},
    {"success_text", {0xFFFFFFFFU, 0x0F172AFFU, 0xFFFFFFFFU, 0xFFFFFFFFU, 0xFFFFFFFFU, 0xFFFFFFFFU, 0x0F172AFFU}},
    {"danger_text", {0xFF8080FFU, 0xA11B25FFU, 0xFF8080FFU, 0xFF8080FFU, 0xFFAAAAFFU, 0xFF8080FFU, 0xA11B25FFU}},
    {"avatar_kilo", {0x183E2FFFU, 0x1D6E57FFU, 0x007200FFU, 0x3B5C1DFFU, 0x627262FFU, 0x3A8755FFU, 0x506F24FFU}},
    {"avatar_mega", {0x5C391DFFU, 0x9B5225FFU, 0x727200FFU, 0x51551DFFU, 0x837761FFU, 0x82875CFFU, 0x9B5021FFU}},
    {"avatar_bit", {0x442229FFU, 0xE2767FFFU, 0x59262AFFU, 0x59404AFFU, 0x754550FFU, 0x713F4AFFU, 0xE27479FFU}},
    {"avatar_byte", {0x392D1FFFU, 0xC79A64FFU, 0x4C371DFFU, 0x4C513EFFU, 0x685644FFU, 0x64503EFFU, 0xC7975DFFU}},
    {"avatar_giga", {0x2F2851FFU, 0x6A36BCFFU, 0x727200FFU, 0x37517BFFU, 0x567380FFU, 0x6B598DFFU, 0x873F24FFU}},
    {"row_bg", {0x1C1D2EFFU, 0xF9FBFCFFU, 0x000000FFU, 0x04313DFFU, 0x353C4AFFU, 0x2F313FFFU, 0xF7F0DEFFU}},
    {"row_selected", {0x2B2741FFU, 0xE4DBF3FFU, 0x333300FFU, 0x224764FFU, 0x4D6070FFU, 0x544D70FFU, 0xE6D5C6FFU}},
    {"badge_bg", {0x423A6AFFU, 0xAD90DAFFU, 0x666600FFU, 0x415B89FFU, 0x618191FFU, 0x78659FFFU, 0xBB917DFFU}},
    {"chip_filled", {0x423A6AFFU, 0xAD90DAFFU, 0x666600FFU, 0x415B89FFU, 0x618191FFU, 0x78659FFFU, 0xBB917DFFU}},
    {"text_dim", {0x5F6274FFU, 0x64748BFFU, 0xC0C0C0FFU, 0x657B83FFU, 0x9AA5B8FFU, 0x9EA0ADFFU, 0x8A7560FFU}},
    {"placeholder", {0x00000000U, 0xA9B2BFFFU, 0x696969FFU, 0x3A5B65FFU, 0x6F788AFFU, 0x6E707EFFU, 0xBCAF9DFFU}},
    {"avatar_text", {0xD2CEFDFFU, 0xFFFFFFFFU, 0x000000FFU, 0xFDF6E3FFU, 0xECEFF4FFU, 0xF8F8F2FFU, 0xFFFFFFFFU}},
};

// The two lists run in parallel: entry i of each comes from the same report.
struct Rejected {
  std::vector<std::string> folders, reasons;
};
// The callback type carries no context argument, so the fixture is reached through this global. It
// is set only while a fixture is active, and record_reject uses it without a null check.
Rejected* g_rejected = nullptr;
void record_reject(const char* folder, const char* reason) {
  g_rejected->folders.push_back(folder);
  g_rejected->reasons.push_back(reason);
}

class ThemeRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the callback is installed, since the scan below may already report through it.
    g_rejected = &rejected_;
    theme_set_reject_callback(record_reject);
    // Emptied before the scan, so entries left by an earlier test cannot register a font.
    theme_set_font_manifest(nullptr, 0);
    theme_scan_installed(nullptr);
    font_candidates_set_root(empty_root_.path().c_str());  // the font list then shows registered families only
  }
  void TearDown() override {
    // Scans while the callback and its target are still in place. The callback is then removed
    // before g_rejected is cleared, so no report can reach a null pointer.
    theme_scan_installed(nullptr);
    theme_set_reject_callback(nullptr);
    font_candidates_set_root(nullptr);
    g_rejected = nullptr;
  }
  // Writes a valid theme whose id equals its folder name. A failed ASSERT here leaves only this
  // helper, not the calling test. The background #102030FF is the value the limit test reads back.
  void add_theme(const std::string& id) {
    const std::string folder = themes_.file(id);
    ASSERT_EQ(os_mkdir_p(folder.c_str()), 0);
    ASSERT_TRUE(test_write_file(folder + "/theme.txt", "schema=1\nid=" + id + "\nlabel=Label " + id +
                                                           "\nblurb=About " + id + "\nbackground=#102030FF\n"));
  }
  // Copies a font file's bytes under a name of the caller's choice, so a test controls the file
  // name and extension separately from the content. It returns a value, which rules out ASSERT
  // macros, hence EXPECT.
  std::string add_font(const char* source, const std::string& name) {
    os_mkdir_p(themes_.file("fonts").c_str());
    const std::string path = themes_.file("fonts/" + name);
    EXPECT_TRUE(test_write_file(path, test_read_bytes(source)));
    return path;
  }
  // Builds an entry that matches the file as it is on disk now; tests then spoil a field to get a
  // mismatch.
  ThemeFontEntry manifest_entry(const std::string& name, const std::string& path) {
    ThemeFontEntry e{};
    snprintf(e.file, sizeof e.file, "%s", name.c_str());
    uint8_t digest[32];
    uint64_t size = 0;
    EXPECT_EQ(sha256_file(path.c_str(), digest, &size), 0);
    // Each byte becomes two lower-case hex digits plus a terminator that the next round
    // overwrites. The last round (i = 31) writes offsets 62 to 64, so the field needs 65 bytes.
    for (int i = 0; i < 32; ++i) snprintf(e.sha256 + 2 * i, 3, "%02x", digest[i]);
    e.size = size;
    return e;
  }
  // Works only while the lookup root is the empty folder: the fixed candidates then all fail and
  // the list holds just the registered families, in registration order. It shows at most 16.
  std::vector<std::string> registered_paths() {
    FontFace faces[16];
    const int n = font_fallback_list(faces, 16);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(faces[i].path);
    return out;
  }

  TestDir themes_{"themes"};
  TestDir empty_root_{"no_fonts"};
  Rejected rejected_;
};

// Packs a colour in the table's #RRGGBBAA order: 0x10, 0x20, 0x30, 0xFF gives 0x102030FF. The
// casts come before the shifts so that a red of 0x80 or more does not shift into the sign bit of
// an int.
uint32_t rgba_of(const ThemeColour& c) {
  return ((uint32_t)c.r << 24) | ((uint32_t)c.g << 16) | ((uint32_t)c.b << 8) | c.a;
}

}  // namespace

TEST_F(ThemeRegistryTest, NocturneEmptyAndDarkLoadTheSameAppearance) {
  ThemeRecord dark{}, nocturne{}, empty{};
  ASSERT_EQ(theme_load_palette("dark", &dark), 1);
  ASSERT_EQ(theme_load_palette("nocturne", &nocturne), 1);
  ASSERT_EQ(theme_load_palette("", &empty), 1);
  // A byte comparison covers the whole style block, metrics and font family included, not just the
  // colours.
  EXPECT_EQ(memcmp(&dark.style, &nocturne.style, sizeof dark.style), 0);
  EXPECT_EQ(memcmp(&dark.style, &empty.style, sizeof dark.style), 0);

  ThemeRecord out{};
  // The id is filled in before the failing load to show that the fallback replaces the style and
  // leaves the caller's id alone.
  snprintf(out.id, sizeof out.id, "mine");
  EXPECT_EQ(theme_load_palette("no-such-theme", &out), 0);
  EXPECT_EQ(memcmp(&dark.style, &out.style, sizeof dark.style), 0);
  EXPECT_STREQ(out.id, "mine");  // only the appearance is copied
  ThemeRecord sepia{};
  ASSERT_EQ(theme_load_palette("sepia", &sepia), 1);
  // Guards the equalities above: they would also hold if every id loaded the same block.
  EXPECT_NE(memcmp(&dark.style.palette, &sepia.style.palette, sizeof dark.style.palette), 0);
}

TEST_F(ThemeRegistryTest, BuiltInThemesMatchTheColourTable) {
  const char* ids[THEME_BUILTIN_COUNT] = {"dark", "light", "high-contrast", "solarized", "nord", "dracula", "sepia"};
  const char* labels[THEME_BUILTIN_COUNT] = {"Dark", "Light", "High Contrast", "Solarized Dark", "Nord", "Dracula",
                                             "Sepia"};
  // Also confirms that the fixture's scan of a null folder left nothing installed.
  ASSERT_EQ(theme_count(), THEME_BUILTIN_COUNT);
  for (int t = 0; t < THEME_BUILTIN_COUNT; ++t) {
    EXPECT_STREQ(theme_id_at(t), ids[t]);
    EXPECT_STREQ(theme_label_at(t), labels[t]);
    ThemeRecord rec{};
    ASSERT_EQ(theme_load_palette(ids[t], &rec), 1);
    EXPECT_STREQ(rec.style.font_family, "system-ui");
    for (int k = 0; k < THEME_PALETTE_COLOURS; ++k) {
      // An ASSERT, so a table out of step with the palette keys stops here instead of reporting a
      // run of wrong colours.
      ASSERT_STREQ(theme_colour_key(k), kBuiltinColours[k].key);
      EXPECT_EQ(rgba_of(rec.style.palette[k]), kBuiltinColours[k].rgba[t]) << ids[t] << " " << kBuiltinColours[k].key;
    }
  }
  EXPECT_STREQ(theme_blurb_at(0), "The default Ombrix dark palette.");
  EXPECT_STREQ(theme_blurb_at(6), "Warm paper tones for long reading.");
  // Index 7 is the first installed slot; with nothing installed it is out of range and falls back
  // to index 0.
  EXPECT_STREQ(theme_id_at(7), "dark");  // beyond the list
  EXPECT_STREQ(theme_label_at(-1), "Dark");
}

TEST_F(ThemeRegistryTest, SixtyFiveFoldersInstallSixtyFour) {
  // All 65 folders are valid, so the limit is the only ground for hiding one of them.
  for (int i = 0; i < 65; ++i) add_theme("theme-" + std::to_string(i));
  // The font folder and a dot folder are neither counted as themes nor reported: exactly one
  // rejection is expected below.
  ASSERT_EQ(os_mkdir_p(themes_.file("fonts").c_str()), 0);
  ASSERT_EQ(os_mkdir_p(themes_.file(".hidden").c_str()), 0);
  // Read after the fixture's own scan, so the difference of one belongs to the scan under test.
  const uint64_t generation = theme_generation();
  EXPECT_EQ(theme_scan_installed(themes_.path().c_str()), 64);
  EXPECT_EQ(theme_generation(), generation + 1);
  EXPECT_EQ(theme_installed_count(), 64);
  EXPECT_EQ(theme_count(), 71);
  ASSERT_EQ(rejected_.reasons.size(), 1u);
  EXPECT_EQ(rejected_.reasons[0], "installed theme limit (64)");
  // An installed theme is listed after the built-in ones and loads its appearance.
  const ThemeRecord* first = theme_installed_at(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(theme_label_at(7)), std::string("Label ") + first->id);
  ThemeRecord rec{};
  ASSERT_EQ(theme_load_palette(first->id, &rec), 1);
  // Slot 0 is "background", the one colour add_theme writes.
  EXPECT_EQ(rgba_of(rec.style.palette[0]), 0x102030FFu);
  // With 64 installed, the valid indexes are 0..63.
  EXPECT_EQ(theme_installed_at(64), nullptr);
}

TEST_F(ThemeRegistryTest, InvalidFoldersAreReportedWithTheirReason) {
  add_theme("good");
  // This folder has a readable theme file, so its rejection comes from the id; "broken" has no
  // theme.txt at all.
  ASSERT_EQ(os_mkdir_p(themes_.file("dark").c_str()), 0);
  ASSERT_TRUE(test_write_file(themes_.file("dark/theme.txt"), "schema=1\nid=dark\nlabel=Dark\n"));
  ASSERT_EQ(os_mkdir_p(themes_.file("broken").c_str()), 0);
  EXPECT_EQ(theme_scan_installed(themes_.path().c_str()), 1);
  ASSERT_EQ(rejected_.reasons.size(), 2u);
  // The two reports may come in either order, so each is recognised by its folder path.
  for (size_t i = 0; i < 2; ++i) {
    if (rejected_.folders[i].find("/dark") != std::string::npos)
      EXPECT_EQ(rejected_.reasons[i], "reserved built-in ID");
    else
      EXPECT_NE(rejected_.folders[i].find("/broken"), std::string::npos);
  }
}

// Four files cover the cases: Upper.TTF matches its entry and has an upper-case extension,
// Web.woff2 matches but is a web font, Forged.ttf has a wrong digest, and Unlisted.otf has no
// entry.
TEST_F(ThemeRegistryTest, ThemeFontsAreRegisteredOnlyWhenTheManifestMatches) {
  REQUIRE_FONT(TEST_FONT_DEJAVU);
  REQUIRE_FONT(TEST_FONT_DEJAVU_BOLD);
  REQUIRE_FONT(TEST_FONT_LIBERATION);
  const std::string upper = add_font(TEST_FONT_DEJAVU, "Upper.TTF");
  const std::string web = add_font(TEST_FONT_DEJAVU_BOLD, "Web.woff2");
  const std::string forged = add_font(TEST_FONT_LIBERATION, "Forged.ttf");
  const std::string unlisted = add_font(TEST_FONT_DEJAVU_BOLD, "Unlisted.otf");
  ThemeFontEntry manifest[3] = {manifest_entry("Upper.TTF", upper), manifest_entry("Web.woff2", web),
                                manifest_entry("Forged.ttf", forged)};
  // Swapping '0' and '1' always changes the digit and keeps it valid hex, so the entry stays well
  // formed.
  manifest[2].sha256[0] = manifest[2].sha256[0] == '0' ? '1' : '0';  // same size, other digest
  theme_set_font_manifest(manifest, 3);
  theme_scan_installed(themes_.path().c_str());
  // The correct digest of Web.woff2 does not help it: a manifest match is needed but does not
  // suffice.
  EXPECT_EQ(registered_paths(), std::vector<std::string>{upper});
  FontFace face;
  // The family name is "DejaVu Sans" although the file is called Upper.TTF, so themes must ask for
  // the family and not the file name.
  ASSERT_EQ(font_family_resolve("DejaVu Sans", &face), 0);
  EXPECT_EQ(std::string(face.path), upper);

  // A manifest above 32 entries is refused whole.
  std::vector<ThemeFontEntry> big(33, manifest[0]);
  // All 33 entries are copies of the one that was accepted above, so only the count can cause the
  // refusal. The empty result also shows that a scan drops the families of the scan before it.
  theme_set_font_manifest(big.data(), 33);
  theme_scan_installed(themes_.path().c_str());
  EXPECT_TRUE(registered_paths().empty());
}

TEST_F(ThemeRegistryTest, RescanOnlyWhenTheTreeChanged) {
  add_theme("calm");
  // The fixture's direct scan stores no hash, so the first call here scans.
  EXPECT_EQ(theme_rescan_if_changed(themes_.path().c_str()), 1);
  EXPECT_EQ(theme_rescan_if_changed(themes_.path().c_str()), 0);
  const std::string file = themes_.file("calm/theme.txt");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Moves the modification time ten seconds ahead without touching the content. The time alone
  // must trigger a rescan, and setting it explicitly keeps the test independent of the clock's
  // resolution.
  const struct timespec times[2] = {{st.st_mtime + 10, 0}, {st.st_mtime + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(theme_rescan_if_changed(themes_.path().c_str()), 1);
  EXPECT_EQ(theme_rescan_if_changed(themes_.path().c_str()), 0);
  theme_scan_installed(themes_.path().c_str());  // a direct scan forgets the stored hash
  EXPECT_EQ(theme_rescan_if_changed(themes_.path().c_str()), 1);
}

TEST_F(ThemeRegistryTest, ZoomScalesMetricsWithFloors) {
  ThemeRecord rec{};
  theme_defaults(&rec);
  // The array counts from 0 and the metric names from 1, so m26 is slot 25.
  ASSERT_EQ(rec.style.metrics[25], 3);  // m26
  ThemeRecord half = rec;
  theme_scale_metrics(&half, 0.5f);
  EXPECT_EQ(half.style.metrics[25], 2);   // 1.5 rounds to 2
  EXPECT_EQ(half.style.metrics[0], 2);    // m1: 4
  EXPECT_EQ(half.style.metrics[27], 7);   // m28: 14
  EXPECT_EQ(half.style.metrics[29], 1);   // m30 stays
  EXPECT_EQ(half.style.metrics[31], 8);   // m32: 16
  ThemeRecord quarter = rec;
  theme_scale_metrics(&quarter, 0.25f);
  EXPECT_EQ(quarter.style.metrics[25], 2);  // 0.75 rounds to 1, raised to 2
  // m27 has the same floor of 2 as m26.
  EXPECT_EQ(quarter.style.metrics[26], 2);
  ThemeRecord same = rec;
  // Two zooms that must do nothing are applied in turn to one record. A zoom of 0 is ignored; it
  // does not shrink the metrics to zero.
  theme_scale_metrics(&same, 1.0f);
  theme_scale_metrics(&same, 0.0f);
  EXPECT_EQ(memcmp(same.style.metrics, rec.style.metrics, sizeof rec.style.metrics), 0);
}

TEST_F(ThemeRegistryTest, FontCredits) {
  ASSERT_NE(theme_font_credit_at(0), nullptr);
  EXPECT_STREQ(theme_font_credit_at(0)->family, "Anton");
  // The last valid index; 12 and -1 below are the first ones outside each end.
  EXPECT_STREQ(theme_font_credit_at(11)->family, "Staatliches");
  EXPECT_NE(std::string(theme_font_credit_at(5)->source).find(".invalid/"), std::string::npos);
  EXPECT_EQ(theme_font_credit_at(12), nullptr);
  EXPECT_EQ(theme_font_credit_at(-1), nullptr);
}

TEST_F(ThemeRegistryTest, WithoutACallbackHiddenFoldersGoToStandardError) {
  // Undoes the fixture's callback, which would otherwise take the report and leave standard error
  // empty.
  theme_set_reject_callback(nullptr);
  // The folder stays empty, yet the expected reason is the reserved ID: the folder name is enough,
  // and that reason wins over the missing theme.txt.
  ASSERT_EQ(os_mkdir_p(themes_.file("sepia").c_str()), 0);
  testing::internal::CaptureStderr();
  theme_scan_installed(themes_.path().c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Ombrix themes: hidden " + themes_.file("sepia") + ": reserved built-in ID\n");
}
