/*
 * Runs theme archives through install, uninstall, staging clean-up and bundle listing, checking
 * both the result returned and what is left on disk. Most install cases write a zip with chosen
 * entries, derive a catalogue entry from the finished file's bytes and pass the two on together,
 * so that a refusal comes from the property under test and not from a stale digest. The fixture
 * supplies a temporary directory, one archive path that a new pack overwrites, and a themes path
 * whose folder is not created up front. Two tests fetch their archives over HTTP, so they start a
 * themes service first and stop it once the downloads are done.
 */
#include "updates/theme_pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/wire_codec.h"
#include "testnet/file_service.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "testnet/themes_service.h"
#include "updates/theme_assets.h"
#include "updates/theme_test_support.h"

namespace {

// A catalogue entry that matches the archive's bytes.
ThemeCatalogEntry entry_for(const std::string& id, const std::string& archive_bytes,
                            const std::vector<std::string>& fonts = {}) {
  ThemeCatalogEntry e;
  // Zeroing matters beyond tidiness: suggested_font_count serves as the write index below and has
  // to start at 0.
  memset(&e, 0, sizeof e);
  snprintf(e.id, sizeof e.id, "%s", id.c_str());
  snprintf(e.name, sizeof e.name, "%s", id.c_str());
  snprintf(e.version, sizeof e.version, "1.0");
  snprintf(e.sha256, sizeof e.sha256, "%s", sha256_hex_of(archive_bytes).c_str());
  e.size = archive_bytes.size();
  // The names keep the caller's order, which the descriptor test relies on when it swaps two
  // fonts.
  for (const std::string& f : fonts) snprintf(e.suggested_fonts[e.suggested_font_count++], 128, "%s", f.c_str());
  return e;
}

// The descriptor names the one image beside it. theme.txt comes first because the killed-install
// test expects it to be the file already unpacked when the child dies.
std::vector<TestZipEntry> good_pack(const std::string& id) {
  return {{"theme.txt", test_theme_txt(id, "tex_bar=bar.png\n")}, {"bar.png", test_png_text(4, 4)}};
}

struct Install {
  int ok;
  std::string message;
};

// The message is copied from the stack buffer into a string, so it outlives the call and EXPECT_EQ
// compares text instead of pointers.
Install install(const std::string& themes, const std::string& archive, const ThemeCatalogEntry& e) {
  char message[512];
  int ok = theme_pack_install(themes.c_str(), &e, archive.c_str(), message, sizeof message);
  return {ok, message};
}

class ThemePack : public ::testing::Test {
 protected:
  // gtest runs this once before the first test of the suite, so the tests that use the service
  // find it done whatever filter or order is chosen.
  static void SetUpTestSuite() { ASSERT_EQ(testnet_tls_ca_install(), RESULT_SUCCESS); }

  // Sets the path without making the folder. Tests that need it beforehand call mkdir themselves,
  // and the others leave that to the installer.
  void SetUp() override { themes_ = dir_.file("Themes"); }

  // Writes the archive and answers its entry.
  ThemeCatalogEntry pack(const std::string& id, const std::vector<TestZipEntry>& entries,
                         const std::vector<std::string>& fonts = {}) {
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and this
    // method has to return an entry.
    EXPECT_TRUE(test_write_zip(archive(), entries));
    // The digest and size are taken from the file as written, since libzip decides the final
    // bytes.
    return entry_for(id, test_read_file(archive()), fonts);
  }
  // One path serves every pack, so a second call of pack() replaces the archive that an earlier
  // entry describes.
  std::string archive() const { return dir_.file("theme.zip"); }

  TestDir dir_{"theme_pack"};
  std::string themes_;
};

// Sink for http_download_stream, with the open FILE as user pointer. It answers 1 when the whole
// block was written and 0 on a short write, for example on a full disk.
int write_to_file(void* user, const uint8_t* bytes, size_t length) {
  return fwrite(bytes, 1, length, static_cast<FILE*>(user)) == length ? 1 : 0;
}

// Follows one pack through its whole life: served, downloaded, installed, refused a second time,
// then uninstalled.
TEST_F(ThemePack, DownloadedPackInstalls) {
  ThemesService* service = nullptr;
  ASSERT_EQ(themes_service_start(nullptr, 0, &service), RESULT_SUCCESS);
  ASSERT_TRUE(test_write_zip(dir_.file("served.zip"), good_pack("ocean")));
  std::string served = test_read_file(dir_.file("served.zip"));
  themes_service_put_file(service, "ocean/1.0/theme.zip", served.data(), served.size());

  // The base and the path are joined without a separator, so the base has to end in a slash. The
  // path repeats the one given to themes_service_put_file.
  std::string url = std::string(themes_service_base(service)) + "ocean/1.0/theme.zip";
  FILE* out = fopen(archive().c_str(), "wb");
  ASSERT_NE(out, nullptr);
  HttpTimeouts timeouts{20, 10};
  int status = 0;
  CoreResult rc = http_download_stream(url.c_str(), &timeouts, write_to_file, out, &status);
  // Closing flushes the buffered tail, and the installer opens the archive by path, so this has to
  // come before the install. The result is asserted after the clean-up because a failing ASSERT
  // leaves the test at once.
  fclose(out);
  themes_service_stop(service);
  ASSERT_EQ(rc, RESULT_SUCCESS);

  // The entry is made from the served bytes and not from the downloaded file, so a damaged
  // transfer would show up as a size or digest mismatch.
  Install r = install(themes_, archive(), entry_for("ocean", served));
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.message, THEME_MSG_INSTALLED);
  EXPECT_TRUE(test_exists(themes_ + "/ocean/theme.txt"));
  EXPECT_TRUE(test_exists(themes_ + "/ocean/bar.png"));
  EXPECT_FALSE(test_exists(themes_ + "/.install-ocean"));
  ThemeRecord record;
  EXPECT_EQ(theme_folder_validate_quiet((themes_ + "/ocean").c_str(), "ocean", &record), 1);

  // Again: the destination is taken before anything is unpacked.
  r = install(themes_, archive(), entry_for("ocean", served));
  EXPECT_EQ(r.ok, 0);
  // The same archive and entry installed a moment ago, so the existing folder is what brings this
  // message.
  EXPECT_EQ(r.message, THEME_MSG_ARCHIVE_INVALID);
  EXPECT_FALSE(test_exists(themes_ + "/.install-ocean"));

  char message[256];
  EXPECT_TRUE(theme_uninstall(themes_.c_str(), "ocean", message, sizeof message));
  EXPECT_STREQ(message, THEME_MSG_UNINSTALLED);
  EXPECT_FALSE(test_exists(themes_ + "/ocean"));
}

// Each archive breaks one rule about its entries. The entry given to the installer matches the
// archive's bytes, so size and digest cannot be the cause of the refusal.
TEST_F(ThemePack, UnsafeArchivesAreRefused) {
  std::string txt = test_theme_txt("ocean");
  std::vector<TestZipEntry> many = {{"theme.txt", txt}};
  // 64 images beside the theme.txt already in the list make 65 files.
  for (int i = 0; i < 64; i++) many.push_back({"i" + std::to_string(i) + ".png", test_png_text(1, 1)});
  // The placeholder has the same nine characters in length as theme.txt. test_write_zip writes it
  // under this name and then patches the bytes, which gives two entries called theme.txt.
  TestZipEntry second_txt{"theme.tx_", txt};
  second_txt.stored_name = "theme.txt";
  // For a link entry the bytes are the path it points to.
  TestZipEntry link{"a.png", "target.png"};
  link.symlink = true;
  TestZipEntry encrypted{"a.png", test_png_text(2, 2)};
  encrypted.encrypted = true;
  struct Case {
    const char* what;
    std::vector<TestZipEntry> entries;
  } cases[] = {
      {"second theme.txt", {{"theme.txt", txt}, second_txt}},
      {"entry in a folder", {{"theme.txt", txt}, {"sub/a.png", test_png_text(2, 2)}}},
      {"folder entry", {{"theme.txt", txt}, {"sub/", ""}}},
      {"link entry", {{"theme.txt", txt}, link}},
      {"encrypted entry", {{"theme.txt", txt}, encrypted}},
      {"65 files", many},
      {"no theme.txt", {{"a.png", test_png_text(2, 2)}}},
      {"a font", {{"theme.txt", txt}, {"a.ttf", "font"}}},
      {"empty entry", {{"theme.txt", txt}, {"a.png", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThemeCatalogEntry e = pack("ocean", c.entries);
    Install r = install(themes_, archive(), e);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.message, THEME_MSG_UNSAFE_ZIP);
    EXPECT_FALSE(test_exists(themes_ + "/ocean"));
    EXPECT_FALSE(test_exists(themes_ + "/.install-ocean"));
  }
}

// These zips differ from the unsafe ones in their message: the entries are acceptable, but their
// content disagrees with the catalogue entry or an image is not one. Neither the theme folder nor
// the staging folder may stay behind.
TEST_F(ThemePack, DescriptorMismatchLeavesNoFolder) {
  struct Case {
    const char* what;
    std::vector<TestZipEntry> entries;
    std::vector<std::string> fonts;
  } cases[] = {
      {"other id", good_pack("river"), {}},
      {"fonts in another order",
       {{"theme.txt", test_theme_txt("ocean")}, {"Suggested-fonts.txt", "b.ttf\na.ttf\n"}},
       {"a.ttf", "b.ttf"}},
      {"fonts the entry does not name", {{"theme.txt", test_theme_txt("ocean")}, {"Suggested-fonts.txt", "a.ttf\n"}}, {}},
      {"broken image", {{"theme.txt", test_theme_txt("ocean")}, {"a.png", "not a png"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThemeCatalogEntry e = pack("ocean", c.entries, c.fonts);
    Install r = install(themes_, archive(), e);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.message, THEME_MSG_DESCRIPTOR);
    EXPECT_FALSE(test_exists(themes_ + "/ocean"));
    EXPECT_FALSE(test_exists(themes_ + "/.install-ocean"));
  }
  // Counterpart to the swapped fonts above: the same two names in the entry's order install. It
  // also shows that the refusals left nothing that blocks the id.
  ThemeCatalogEntry e = pack("ocean", {{"theme.txt", test_theme_txt("ocean")}, {"Suggested-fonts.txt", "a.ttf\nb.ttf\n"}},
                             {"a.ttf", "b.ttf"});
  EXPECT_EQ(install(themes_, archive(), e).message, THEME_MSG_INSTALLED);
}

// Changes one property of a good entry at a time, starting from a fresh copy so that the changes
// do not add up.
TEST_F(ThemePack, EntryAndArchiveChecks) {
  ThemeCatalogEntry e = pack("ocean", good_pack("ocean"));
  ThemeCatalogEntry bad = e;
  bad.size += 1;
  EXPECT_EQ(install(themes_, archive(), bad).message, THEME_MSG_ARCHIVE_INVALID);
  bad = e;
  // Swaps the first digit for a different one that is still hexadecimal: 'a' becomes 'b', anything
  // else becomes 'a'. The digest stays well formed but wrong.
  bad.sha256[0] = bad.sha256[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(install(themes_, archive(), bad).message, THEME_MSG_ARCHIVE_INVALID);
  bad = e;
  // entry_for gives id and name the same text. With size and digest still right, a different name
  // alone is enough for a refusal.
  snprintf(bad.name, sizeof bad.name, "other");
  EXPECT_EQ(install(themes_, archive(), bad).message, THEME_MSG_ARCHIVE_INVALID);
  // The archive and entry agree here; what stops the install is the id, which is one of the
  // reserved ones. This call also overwrites the archive.
  ThemeCatalogEntry dark = pack("dark", good_pack("dark"));
  EXPECT_EQ(install(themes_, archive(), dark).message, THEME_MSG_ARCHIVE_INVALID);
  // The link leads back to the test's own directory, so "linked/Themes" and themes_ are the same
  // place, and the last check would notice an install made through the link.
  ASSERT_EQ(symlink(dir_.path().c_str(), dir_.file("linked").c_str()), 0);
  // The archive now holds the dark pack and no longer matches e. Expecting the linked message
  // therefore also fixes that the path is examined before size and digest.
  EXPECT_EQ(install(dir_.file("linked") + "/Themes", archive(), e).message, THEME_MSG_LINKED);
  EXPECT_FALSE(test_exists(themes_ + "/ocean"));
}

#ifdef OMBRIX_FAILPOINTS
// A kill after the first unpacked file leaves only the staging folder, which
// the start-up clean-up removes; then the install goes through.
// args: the Themes folder, the archive, the theme's id. Installs the
// archive and dies after its first unpacked file.
TEST_CHILD(ThemeInstallKilledAfterFirstFile) {
  // The child is a separate process, so it rebuilds the entry from the archive instead of
  // receiving it from the parent.
  const ThemeCatalogEntry e = entry_for(args.at(2), test_read_file(args.at(1)));
  theme_pack_failpoint_arm(THEME_FAILPOINT_UNPACKED_ENTRY, 1);
  char message[512] = "";
  const int ok = theme_pack_install(args.at(0).c_str(), &e, args.at(1).c_str(), message, sizeof message);
  // Reached when the failpoint did not end the process. The parent then sees another exit code and
  // prints this text with its failure.
  fprintf(stderr, "the install ended (%d: %s) without unpacking a file\n", ok, message);
  return 1;
}

TEST_F(ThemePack, KilledInstallLeavesOnlyStaging) {
  ThemeCatalogEntry e = pack("ocean", good_pack("ocean"));
  const int kLimitMs = 60000;
  std::string output;
  const int code = test_child_run("ThemeInstallKilledAfterFirstFile", {themes_, archive(), "ocean"}, kLimitMs, &output);
  // Fatal, because the folder checks below say nothing about a killed install unless the child
  // really died at the failpoint.
  ASSERT_EQ(code, THEME_FAILPOINT_EXIT_CODE)
      << "the installing child: " << test_child_result_text(code, kLimitMs) << "\n"
      << output;
  EXPECT_TRUE(test_exists(themes_ + "/.install-ocean/theme.txt"));
  EXPECT_FALSE(test_exists(themes_ + "/ocean"));

  char message[512] = "";
  EXPECT_TRUE(theme_staging_cleanup(themes_.c_str(), message, sizeof message));
  EXPECT_FALSE(test_exists(themes_ + "/.install-ocean"));
  // The original entry still fits, as neither the kill nor the clean-up changed the archive.
  EXPECT_EQ(install(themes_, archive(), e).message, THEME_MSG_INSTALLED);
}
#endif

TEST_F(ThemePack, StagingCleanup) {
  ASSERT_EQ(mkdir(themes_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((themes_ + "/fonts").c_str(), 0700), 0);
  // Three kinds of leftover, two directly under Themes and one under fonts, each holding a single
  // plain file.
  for (const char* name : {"/.install-x", "/.catalog-download", "/fonts/.font-download"}) {
    ASSERT_EQ(mkdir((themes_ + name).c_str(), 0700), 0);
    ASSERT_TRUE(test_write_file(themes_ + name + "/f", "x"));
  }
  ASSERT_EQ(mkdir((themes_ + "/.install-bad").c_str(), 0700), 0);
  // A folder inside a staging folder is unexpected content. It stays, and it makes the whole
  // clean-up report failure even though the other leftovers are removed.
  ASSERT_EQ(mkdir((themes_ + "/.install-bad/inner").c_str(), 0700), 0);
  ASSERT_TRUE(test_write_file(themes_ + "/.install-bad/f", "x"));
  char message[512] = "";
  EXPECT_FALSE(theme_staging_cleanup(themes_.c_str(), message, sizeof message));
  EXPECT_EQ(std::string(message), "Cannot clean stale theme staging under " + themes_ +
                                      " (linked, inaccessible or unexpected contents).");
  EXPECT_FALSE(test_exists(themes_ + "/.install-x"));
  EXPECT_FALSE(test_exists(themes_ + "/.catalog-download"));
  EXPECT_FALSE(test_exists(themes_ + "/fonts/.font-download"));
  EXPECT_FALSE(test_exists(themes_ + "/.install-bad/f"));  // the others are still deleted
  EXPECT_TRUE(test_exists(themes_ + "/.install-bad/inner"));
  // A Themes folder that does not exist counts as clean, and a caller that wants no message may
  // pass null with size 0.
  EXPECT_TRUE(theme_staging_cleanup(dir_.file("missing").c_str(), nullptr, 0));
}

// Three refusals: a reserved id, an id with a capital letter, and a folder whose descriptor does
// not parse. The first two run before the Themes folder exists.
TEST_F(ThemePack, UninstallRefusals) {
  char message[256];
  EXPECT_FALSE(theme_uninstall(themes_.c_str(), "dark", message, sizeof message));
  EXPECT_STREQ(message, THEME_MSG_UNINSTALL_FAILED);
  EXPECT_FALSE(theme_uninstall(themes_.c_str(), "Ocean", message, sizeof message));
  std::string broken = themes_ + "/broken";
  ASSERT_EQ(mkdir(themes_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(broken.c_str(), 0700), 0);
  // The parser accepts schema 1 alone, so this folder is no valid theme, and uninstalling must
  // leave its file in place.
  ASSERT_TRUE(test_write_file(broken + "/theme.txt", "schema=2\n"));
  EXPECT_FALSE(theme_uninstall(themes_.c_str(), "broken", message, sizeof message));
  EXPECT_TRUE(test_exists(broken + "/theme.txt"));
}

TEST_F(ThemePack, FontFileVerify) {
  // Needs the DejaVu Sans font installed on the machine; the next line fails the test at once if
  // the read gives nothing.
  std::string font = test_read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_FALSE(font.empty());
  ASSERT_TRUE(test_write_file(dir_.file("sans.ttf"), font));
  ThemeFontEntry f;
  memset(&f, 0, sizeof f);
  snprintf(f.file, sizeof f.file, "sans.ttf");
  snprintf(f.sha256, sizeof f.sha256, "%s", sha256_hex_of(font).c_str());
  f.size = font.size();
  EXPECT_TRUE(theme_font_file_verify(dir_.file("sans.ttf").c_str(), &f));
  ThemeFontEntry other = f;
  // Size and digest are spoiled separately, each with the other still right, so both have to be
  // compared.
  other.size -= 1;
  EXPECT_FALSE(theme_font_file_verify(dir_.file("sans.ttf").c_str(), &other));
  other = f;
  other.sha256[5] = other.sha256[5] == '0' ? '1' : '0';
  EXPECT_FALSE(theme_font_file_verify(dir_.file("sans.ttf").c_str(), &other));
}

// ---------------------------------------------------------------------------
// Bundles

int list(const std::string& path, std::vector<ThemePackEntry>* out) {
  // theme_bundle_list receives a bare pointer without a capacity, so the vector is first sized to
  // the maximum and afterwards cut to the count, or to nothing on refusal.
  out->assign(THEME_BUNDLE_MAX_FILES, ThemePackEntry{});
  int count = -1;
  int ok = theme_bundle_list(path.c_str(), out->data(), &count);
  out->resize(ok ? count : 0);
  return ok;
}

// A bundle keeps its files one folder deep beside certain root files. Names are compared without
// regard to case: "Ocean" clashes with "ocean", and "Nord" is as reserved as "nord".
TEST_F(ThemePack, BundleRefusals) {
  struct Case {
    const char* what;
    std::vector<TestZipEntry> entries;
  } cases[] = {
      {"folders differing in case", {{"Ocean/theme.txt", "a"}, {"ocean/bar.png", "b"}}},
      {"folder entries differing in case", {{"Ocean/", ""}, {"ocean/", ""}, {"ocean/theme.txt", "a"}}},
      {"theme.txt in nord", {{"nord/theme.txt", "a"}}},
      {"theme.txt in Nord", {{"Nord/theme.txt", "a"}}},
      {"fonts.txt beside a folder of that name", {{"fonts.txt", "a"}, {"fonts.txt/x.ttf", "b"}}},
      {"the same file twice in other case", {{"ocean/a.png", "a"}, {"ocean/A.PNG", "b"}}},
      {"two levels", {{"ocean/deep/a.png", "a"}}},
      {"other root file", {{"README.md", "a"}}},
      {"other extension", {{"ocean/a.exe", "a"}}},
      {"empty file", {{"ocean/a.png", ""}}},
      {"only folders", {{"ocean/", ""}}},
      {"dot dot", {{"../a.txt", "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(test_write_zip(dir_.file("bundle.zip"), c.entries));
    std::vector<ThemePackEntry> entries;
    EXPECT_EQ(list(dir_.file("bundle.zip"), &entries), 0);
  }
  TestZipEntry link{"ocean/a.png", "x"};
  // The entry's constructor takes no link flag, so this case cannot stand in the table above.
  link.symlink = true;
  ASSERT_TRUE(test_write_zip(dir_.file("bundle.zip"), {link}));
  std::vector<ThemePackEntry> entries;
  EXPECT_EQ(list(dir_.file("bundle.zip"), &entries), 0);
}

TEST_F(ThemePack, BundleListsFilesWithDigests) {
  std::vector<TestZipEntry> files = {
      {"LICENSES.txt", "licences"}, {"ocean/", ""}, {"ocean/theme.txt", test_theme_txt("ocean")},
      {"ocean/bar.PNG", test_png_text(2, 2)}, {"fonts/sans.ttf", "font bytes"}, {"fonts.txt", "sans.ttf\n"}};
  ASSERT_TRUE(test_write_zip(dir_.file("bundle.zip"), files));
  std::vector<ThemePackEntry> entries;
  ASSERT_EQ(list(dir_.file("bundle.zip"), &entries), 1);
  // Six entries went in, and the folder entry "ocean/" is not listed, which leaves five.
  ASSERT_EQ(entries.size(), 5u);
  size_t k = 0;
  for (const TestZipEntry& f : files) {
    // k stays put on a folder entry, so the listing is compared in archive order. "ocean/bar.PNG"
    // shows that a capital extension passes and the name keeps its case.
    if (f.name.back() == '/') continue;
    EXPECT_STREQ(entries[k].name, f.name.c_str());
    EXPECT_STREQ(entries[k].sha256, sha256_hex_of(f.bytes).c_str());
    EXPECT_EQ(entries[k].size, f.bytes.size());
    k++;
  }
}

// The simulated world's themes: its catalogue verifies under the key its
// builds are configured with, parses, and every pack it lists installs.
TEST_F(ThemePack, TheSimulatedWorldsThemesVerifyAndInstall) {
  const std::string hex = test_read_file(OMBRIX_SOURCE_ROOT "/testnet/themes_service_key.pub");
  // At least 64 digits, so a trailing line break in the key file does no harm.
  ASSERT_GE(hex.size(), 64u);
  uint8_t key[THEME_CATALOG_KEY_BYTES];
  hex_decode(hex.c_str(), key, sizeof key);
  ThemesService* service = nullptr;
  ASSERT_EQ(themes_service_start(nullptr, 0, &service), RESULT_SUCCESS);
  uint8_t served_key[THEME_CATALOG_KEY_BYTES];
  themes_service_public_key(service, served_key);
  EXPECT_EQ(0, memcmp(key, served_key, sizeof key));
  ASSERT_EQ(themes_service_publish_world(service), RESULT_SUCCESS);
  // Points the catalogue fetch at the service, so it has to precede the fetch. The setting belongs
  // to no object and is taken back at the end of the test.
  ASSERT_EQ(theme_base_set(themes_service_base(service)), 0);

  uint8_t* text = nullptr;
  uint8_t* sig = nullptr;
  size_t length = 0, sig_length = 0;
  EXPECT_EQ(theme_catalog_fetch(&text, &length, &sig, &sig_length, key), THEME_CATALOG_OK);
  // Static storage keeps the catalogue off the stack.
  static ThemeCatalog catalog;
  EXPECT_EQ(theme_catalog_parse(reinterpret_cast<const char*>(text), length, &catalog), 1);
  // The fetched buffers belong to the caller. They can go here because the loop reads the parsed
  // catalogue.
  free(text);
  free(sig);
  ASSERT_EQ(catalog.theme_count, THEMES_WORLD_COUNT);
  for (int i = 0; i < catalog.theme_count; i++) {
    const ThemeCatalogEntry& e = catalog.themes[i];
    SCOPED_TRACE(e.id);
    EXPECT_STREQ(e.id, themes_world_id(i));
    FILE* out = fopen(archive().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    HttpTimeouts timeouts{20, 10};
    int status = 0;
    const CoreResult rc = http_download_stream(e.zip, &timeouts, write_to_file, out, &status);
    fclose(out);
    ASSERT_EQ(rc, RESULT_SUCCESS);
    // Uses the entry as parsed from the signed catalogue, so its published size and digest are
    // tested too.
    const Install r = install(themes_, archive(), e);
    EXPECT_EQ(r.ok, 1) << r.message;
    ThemeRecord record;
    EXPECT_EQ(theme_folder_validate_quiet((themes_ + "/" + e.id).c_str(), e.id, &record), 1);
  }
  theme_base_set(nullptr);
  themes_service_stop(service);
}

}  // namespace
