/*
 * Stages updates from files published to a test site, writes the install plan for them and
 * compares the plan, the new component records and the unpacked theme files with the published
 * bytes. The full-path tests go through publishing, a manifest, selection, strict staging and then
 * install_plan_write, because the plan is made from what lies in the staging folder. A second
 * fixture skips those stages and puts a zip straight into a bare folder, so the theme step runs
 * alone. Expected hashes are computed from the same strings that are published, so changing a
 * string needs no new digest.
 */
#include "updates/install_plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "testing/fs_test_support.h"
#include "updates/platform_file.h"
#include "updates/theme_test_support.h"
#include "updates/update_json.h"
#include "updates/update_staging_test_support.h"

namespace {

// A real font from the system, read by the font test; that test stops at once when the file is
// missing or empty.
const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Goes through a file because the zip helper writes to a path. Each call with the same folder
// reuses "made.zip", so the bytes are returned rather than the path.
std::string zip_bytes(const TestDir& dir, const std::vector<TestZipEntry>& entries) {
  const std::string path = dir.file("made.zip");
  EXPECT_TRUE(test_write_zip(path, entries));
  return test_read_file(path);
}

// Appends one entry whose hash and size come from `bytes`. Whether the user "edited" the file is
// then decided by what the test writes to disk under the same name.
void add_installed(ComponentRecord* r, const char* name, const std::string& bytes) {
  InstalledFile& f = r->files[r->file_count++];
  snprintf(f.relative_path, sizeof f.relative_path, "%s", name);
  snprintf(f.sha256, sizeof f.sha256, "%s", sha_of(bytes).c_str());
  f.size = bytes.size();
}

class InstallPlanTest : public StagingSiteTest {
 protected:
  // Uses EXPECT rather than ASSERT because a fatal gtest assertion needs a function returning
  // void; the plan text is printed when it does not parse.
  UpdateJson read_plan(const UpdateTransaction& txn) {
    std::string text = test_read_file(std::string(txn.path) + "/" INSTALL_PLAN_FILE);
    UpdateJson plan;
    EXPECT_EQ(UPDATE_JSON_OK, update_json_parse(text.data(), text.size(), &plan)) << text;
    return plan;
  }
  std::string client_program() const { return data_path("Ombrix.exe"); }

  // Stages the themes bundle made of `entries` against `installed` (the
  // themes record before the update).
  std::unique_ptr<UpdateTransaction> stage_themes(const std::vector<TestZipEntry>& entries,
                                                  const ComponentRecord& installed) {
    // The manifest entry is derived from the very bytes published, so strict staging finds the
    // hash and size it expects.
    const std::string bundle = publish("themes-2026.11.01.zip", zip_bytes(scratch_, entries));
    auto m = manifest();
    set_themes(m.get(), "2026.11.01", "themes-2026.11.01.zip", sha_of(bundle), bundle.size());
    auto records = installed_records("2026.11.01");
    // Replaces the prepared themes record with the caller's, so the themes are the component that
    // differs from the manifest, as the check of the flags below confirms.
    records[COMPONENT_THEMES] = installed;
    auto txn = select(*m, records.get(), UPDATE_SELECT_AUTOMATIC);
    EXPECT_EQ((uint32_t)UPDATE_SELECT_THEMES, txn->flags);
    UpdateOps ops = standard_ops();
    EXPECT_EQ(1, update_txn_stage_strict(txn.get(), data(), &ops));
    return txn;
  }

  TestDir scratch_{"install_plan_scratch"};
};

TEST_F(InstallPlanTest, AServerOnlyPlanHasTheTwoProgramsAndTheRecord) {
  const std::string server = publish("s/srv.bin", "server program bytes");
  const std::string supervisor = publish("s/sup.bin", "supervisor program");
  auto m = manifest();
  set_server_files(m.get(), server, supervisor, "control");
  auto records = installed_records();
  auto txn = select(*m, records.get(), UPDATE_SELECT_MODE_SERVER);
  UpdateOps ops = standard_ops();
  ASSERT_EQ(1, update_txn_stage_strict(txn.get(), data(), &ops));

  ASSERT_EQ(1, install_plan_write(txn.get(), data(), client_program().c_str()));
  const std::string record_path = std::string(txn->path) + "/server.component.txt";
  const std::string plan_text = test_read_file(std::string(txn->path) + "/" INSTALL_PLAN_FILE);
  // `selected` is a bit mask and `component` an index: the server is component 1, so the mask is 1
  // << 1 = 2. In the themes test component 2 gives 4. The record's item carries a hash but no
  // size, unlike the two programs.
  UpdateJson expected = {
      {"schema", 2},
      {"selected", 2},
      {"transaction_id", txn->name},
      {"preserved", UpdateJson::array()},
      {"items",
       {{{"component", 1}, {"name", "ombrix-server"}, {"sha256", sha_of(server)}, {"size", server.size()}},
        {{"component", 1},
         {"name", "ombrix-host-supervisor"},
         {"sha256", sha_of(supervisor)},
         {"size", supervisor.size()}},
        {{"component", 1}, {"name", "component.txt"}, {"sha256", sha_of(test_read_file(record_path))}}}}};
  // Comparing the dumped text instead of the parsed values also pins the order of members and the
  // absence of white space.
  EXPECT_EQ(expected.dump(), plan_text) << "compact, members in order";

  UpdateJson record;
  const std::string record_text = test_read_file(record_path);
  ASSERT_EQ(UPDATE_JSON_OK, update_json_parse(record_text.data(), record_text.size(), &record));
  EXPECT_EQ("ready", record["state"]);
  EXPECT_EQ("2026.11.01", record["installed_version"]);
  EXPECT_EQ(txn->name, record["transaction_id"].get<std::string>());
  EXPECT_EQ(2u, record["installed_files"].size());
  EXPECT_FALSE(record.contains("unverified"));

  EXPECT_EQ(0, install_plan_write(txn.get(), data(), client_program().c_str())) << "the plan exists already";
  // The refused second call must leave the first plan byte for byte as it was.
  EXPECT_EQ(plan_text, test_read_file(std::string(txn->path) + "/" INSTALL_PLAN_FILE));
}

TEST_F(InstallPlanTest, AClientPlanRefusesAStagedFileThatChangedSinceStaging) {
  const std::string client = publish("c.exe", "client program");
  auto m = manifest();
  set_client(m.get(), "2026.11.01", "c.exe", sha_of(client), client.size());
  auto records = installed_records();
  auto txn = select(*m, records.get(), UPDATE_SELECT_MODE_CLIENT);
  UpdateOps ops = standard_ops();
  ASSERT_EQ(1, update_txn_stage_strict(txn.get(), data(), &ops));
  // The replacement differs in its last letter and has the same 14 bytes as the published program,
  // so a size check would pass and the hash has to catch it.
  ASSERT_TRUE(test_write_file(std::string(txn->path) + "/Ombrix.exe", "client progran"));
  EXPECT_EQ(0, install_plan_write(txn.get(), data(), client_program().c_str()));
  EXPECT_FALSE(file_io_exists((std::string(txn->path) + "/" INSTALL_PLAN_FILE).c_str()));

  UpdateTransaction* none = txn.get();
  // `none` points to the same transaction, not a copy. With its flags cleared it has no selection
  // left, while its staging folder is still set.
  none->flags = 0;
  EXPECT_EQ(0, install_plan_write(none, data(), client_program().c_str()));
}

TEST_F(InstallPlanTest, ThemesKeepTheUsersFilesAndRetireUnchangedDroppedOnes) {
  // Installed before: four theme files, on disk as recorded except the
  // user's edit of "mytheme" and of "oldtheme2".
  const std::string keep_old = test_theme_txt("keeptheme");
  const std::string my_old = test_theme_txt("mytheme");
  const std::string old_theme = test_theme_txt("oldtheme");
  const std::string old2 = "notes\n";
  std::unique_ptr<ComponentRecord> installed(new ComponentRecord());
  installed->kind = COMPONENT_THEMES;
  installed->state = COMPONENT_STATE_READY;
  // Older than the version that stage_themes offers, so the automatic selection picks the themes.
  snprintf(installed->installed_version, sizeof installed->installed_version, "2026.10.01");
  add_installed(installed.get(), "keeptheme/theme.txt", keep_old);
  add_installed(installed.get(), "mytheme/theme.txt", my_old);
  add_installed(installed.get(), "oldtheme/theme.txt", old_theme);
  add_installed(installed.get(), "oldtheme2/notes.txt", old2);
  for (const char* folder : {"keeptheme", "mytheme", "oldtheme", "oldtheme2"})
    ASSERT_EQ(RESULT_SUCCESS, file_io_make_dir(data_path(std::string("Themes/") + folder).c_str(), true));
  // Two questions decide each file: does the disk still match the record, and does the new bundle
  // still hold it? keeptheme is unchanged and shipped, mytheme edited and shipped, oldtheme
  // unchanged and dropped, oldtheme2 edited and dropped.
  ASSERT_TRUE(test_write_file(data_path("Themes/keeptheme/theme.txt"), keep_old));
  ASSERT_TRUE(test_write_file(data_path("Themes/mytheme/theme.txt"), my_old + "# my change\n"));
  ASSERT_TRUE(test_write_file(data_path("Themes/oldtheme/theme.txt"), old_theme));
  ASSERT_TRUE(test_write_file(data_path("Themes/oldtheme2/notes.txt"), "my own notes\n"));

  // The added line gives the new release another hash than the installed one, so the new and
  // previous hashes in the plan can be told apart.
  const std::string keep_new = test_theme_txt("keeptheme", "# second release\n");
  const std::string my_new = test_theme_txt("mytheme", "# second release\n");
  const std::string fresh = test_theme_txt("newtheme");
  auto txn = stage_themes({{"LICENSES.txt", "licences\n"},
                           {"keeptheme/theme.txt", keep_new},
                           {"mytheme/theme.txt", my_new},
                           {"newtheme/theme.txt", fresh}},
                          *installed);
  ASSERT_EQ(1, install_plan_write(txn.get(), data(), client_program().c_str()));

  UpdateJson plan = read_plan(*txn);
  EXPECT_EQ(4, plan["selected"]);
  // An edited file is preserved whether the bundle still ships it (mytheme) or has dropped it
  // (oldtheme2).
  EXPECT_EQ((UpdateJson{"mytheme/theme.txt", "oldtheme2/notes.txt"}), plan["preserved"]);
  const UpdateJson& items = plan["items"];
  // Five items: three files to install (LICENSES.txt, keeptheme, newtheme), one removal (oldtheme)
  // and the new record. The two preserved files add none.
  ASSERT_EQ(5u, items.size()) << items.dump();
  EXPECT_EQ("LICENSES.txt", items[0]["name"]);
  EXPECT_EQ("", items[0]["previous_sha256"]);
  EXPECT_EQ("keeptheme/theme.txt", items[1]["name"]);
  EXPECT_EQ(sha_of(keep_new), items[1]["sha256"]);
  EXPECT_EQ(sha_of(keep_old), items[1]["previous_sha256"]);
  EXPECT_EQ("newtheme/theme.txt", items[2]["name"]);
  // A removal has no staged file behind it, so both hashes are the one recorded at installation.
  EXPECT_EQ((UpdateJson{{"component", 2},
                        {"name", "oldtheme/theme.txt"},
                        {"sha256", sha_of(old_theme)},
                        {"previous_sha256", sha_of(old_theme)},
                        {"remove", true}}),
            items[3]);
  EXPECT_EQ("component.txt", items[4]["name"]);
  for (const UpdateJson& item : items) EXPECT_NE("mytheme/theme.txt", item["name"]);

  const std::string record_text = test_read_file(std::string(txn->path) + "/themes.component.txt");
  // The new record leaves out the user's edited file too, although the bundle holds a newer text
  // for it.
  EXPECT_EQ(std::string::npos, record_text.find("mytheme")) << record_text;
  EXPECT_NE(std::string::npos, record_text.find("newtheme/theme.txt"));
  EXPECT_EQ(my_new, test_read_file(std::string(txn->path) + "/themes/mytheme/theme.txt")) << "unpacked all the same";
}

// The theme step on a bundle placed straight into a staging folder.
class InstallPlanThemeStepTest : public ::testing::Test {
 protected:
  // Starts every call from an empty staging folder and zeroed structures, since the theme step
  // wants a new "themes/" folder and fills the record it is given. Just the path and one manifest
  // file name are set, which is what the step needs for a bundle to be accepted.
  int step(const std::vector<TestZipEntry>& entries) {
    test_remove_tree(dir_.file("txn"));
    EXPECT_EQ(RESULT_SUCCESS, file_io_make_dir(dir_.file("txn").c_str(), false));
    EXPECT_TRUE(test_write_zip(dir_.file("txn/themes.zip"), entries));
    memset(txn_.get(), 0, sizeof *txn_);
    snprintf(txn_->path, sizeof txn_->path, "%s", dir_.file("txn").c_str());
    ManifestComponent& themes = txn_->manifest.components[COMPONENT_THEMES];
    snprintf(themes.files[0].logical_name, sizeof themes.files[0].logical_name, UPDATE_THEMES_LOGICAL_NAME);
    themes.file_count = 1;
    memset(record_.get(), 0, sizeof *record_);
    return install_plan_theme_step(txn_.get(), record_.get());
  }

  TestDir dir_{"theme_step"};
  std::unique_ptr<UpdateTransaction> txn_{new UpdateTransaction()};
  std::unique_ptr<ComponentRecord> record_{new ComponentRecord()};
};

TEST_F(InstallPlanThemeStepTest, ValidatesFontsAndThemeFolders) {
  const std::string dejavu = test_read_file(kDejaVu);
  ASSERT_FALSE(dejavu.empty());
  // Each refused bundle holds a single entry, so its label names the one thing wrong with it. In
  // the last case the theme text carries the same 64-letter id as its folder, which leaves the
  // length of the name as the reason.
  struct Case {
    const char* label;
    std::vector<TestZipEntry> entries;
    int answer;
  } cases[] = {
      {"theme and font",
       {{"fonts.txt", "x\n"}, {"fonts/DejaVuSans.ttf", dejavu}, {"nice/theme.txt", test_theme_txt("nice")}},
       1},
      {"a font that is not one", {{"fonts/broken.ttf", "not a font"}}, 0},
      {"a theme text of another id", {{"nice/theme.txt", test_theme_txt("other")}}, 0},
      {"a top-level file", {{"README.txt", "hello"}}, 0},
      {"a folder name of 64", {{std::string(64, 'a') + "/theme.txt", test_theme_txt(std::string(64, 'a'))}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.answer, step(c.entries));
  }
  // Runs the accepted bundle again because the loop ended on a refused one; its three entries must
  // give three files in the record.
  EXPECT_EQ(1, step(cases[0].entries));
  EXPECT_EQ(3u, record_->file_count);
  EXPECT_EQ(dejavu, test_read_file(dir_.file("txn/themes/fonts/DejaVuSans.ttf")));
  // The unpack folder must be new.
  EXPECT_EQ(0, install_plan_theme_step(txn_.get(), record_.get()));
}

}  // namespace
