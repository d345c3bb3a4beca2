/*
 * Checks font selection against small folder trees that hold copies of chosen system fonts, so the
 * fonts installed on the machine do not decide the result. Each test builds a FontRoot first: it
 * redirects the candidate lookup and empties the log and the family table, which makes exact log
 * comparisons possible. The root applies only to the built-in candidate lists; faces registered or
 * reported directly keep their real system paths.
 */
#include "render/ui_fonts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/platform.h"
#include "render/render_test_support.h"
#include "testing/fs_test_support.h"

namespace {

// A file-system root holding only the given system font files, at their
// usual paths.
class FontRoot {
 public:
  explicit FontRoot(std::initializer_list<const char*> fonts) : dir_("ui_fonts") {
    for (const char* font : fonts) {
      // The font paths are absolute, so appending one recreates its full folder structure under
      // the root.
      const std::string target = dir_.path() + font;
      os_mkdir_p(target.substr(0, target.rfind('/')).c_str());
      // A constructor cannot return a failure, so it is kept here for the test to assert through
      // ok(). After the first failure no further file is written.
      ok_ = ok_ && test_write_file(target, test_read_bytes(font));
    }
    font_candidates_set_root(dir_.path().c_str());
    font_family_table_clear();
  }
  // Restores the normal lookup and empties the log, while the family table keeps its entries until
  // the next FontRoot clears it. The members are destroyed after this body, so the lookup has left
  // the folder by then.
  ~FontRoot() { font_candidates_set_root(nullptr); }
  bool ok() const { return ok_; }
  std::string path(const char* font) const { return dir_.path() + font; }

 private:
  TestDir dir_;
  bool ok_ = true;
};

}  // namespace

TEST(UiFonts, OnlyLiberationInstalled) {
  REQUIRE_FONT(TEST_FONT_LIBERATION);
  REQUIRE_FONT(TEST_FONT_LIBERATION_BOLD);
  FontRoot root({TEST_FONT_LIBERATION, TEST_FONT_LIBERATION_BOLD});
  ASSERT_TRUE(root.ok());
  FontFace regular, medium, semibold;
  ASSERT_EQ(font_face_pick(FONT_KIND_REGULAR, &regular), 0);
  EXPECT_EQ(std::string(regular.path), root.path(TEST_FONT_LIBERATION));
  EXPECT_STREQ(regular.family, "Liberation Sans");
  // Copied at once, because font_log_text returns the live buffer and the picks below add to it.
  const std::string log = font_log_text();
  // DejaVu Sans has three known locations, hence three lines. The search stops at Liberation, so
  // Noto Sans is not mentioned.
  EXPECT_EQ(log, "regular: DejaVu Sans not installed\n"
                 "regular: DejaVu Sans not installed\n"
                 "regular: DejaVu Sans not installed\n"
                 "regular: Liberation Sans -> " +
                     root.path(TEST_FONT_LIBERATION) + "\n");
  ASSERT_EQ(font_face_pick(FONT_KIND_MEDIUM, &medium), 0);
  ASSERT_EQ(font_face_pick(FONT_KIND_SEMIBOLD, &semibold), 0);
  EXPECT_EQ(std::string(medium.path), root.path(TEST_FONT_LIBERATION_BOLD));
  EXPECT_EQ(std::string(semibold.path), root.path(TEST_FONT_LIBERATION_BOLD));
  FontFace mono;
  // Liberation Mono is a separate file that this root lacks, and mono does not fall back to the
  // regular face.
  EXPECT_EQ(font_face_pick(FONT_KIND_MONO, &mono), -1);
  // 4 is FONT_KINDS, the first value outside the valid range.
  EXPECT_EQ(font_face_pick(4, &mono), -1);
}

TEST(UiFonts, MediumWithoutCandidatesUsesTheRegularFace) {
  REQUIRE_FONT(TEST_FONT_LIBERATION);
  FontRoot root({TEST_FONT_LIBERATION});
  ASSERT_TRUE(root.ok());
  FontFace medium;
  ASSERT_EQ(font_face_pick(FONT_KIND_MEDIUM, &medium), 0);
  EXPECT_EQ(std::string(medium.path), root.path(TEST_FONT_LIBERATION));
  const std::string log = font_log_text();
  EXPECT_NE(log.find("medium: Noto Sans Medium not installed\n"), std::string::npos);
  // The regular list's own lines come between the last missing medium candidate and this one, so
  // the message must end the log.
  EXPECT_EQ(log.substr(log.size() - strlen("medium: using the regular face\n")), "medium: using the regular face\n");
}

TEST(UiFonts, NothingInstalledGivesNoFace) {
  FontRoot root({});
  FontFace face;
  EXPECT_EQ(font_face_pick(FONT_KIND_REGULAR, &face), -1);
  // Semibold tries the regular list as well and fails only when that is empty too.
  EXPECT_EQ(font_face_pick(FONT_KIND_SEMIBOLD, &face), -1);
  EXPECT_EQ(font_face_candidates(FONT_KIND_REGULAR, &face, 1), 0);
}

TEST(UiFonts, CollectionMemberIsMarkedInTheLog) {
  REQUIRE_FONT(TEST_FONT_WQY);
  FontRoot root({});
  // Goes straight to font_family_report, which applies no root, so the real system path is used
  // although the root is empty. Index 1 selects the second face in the collection.
  const font_candidate member{"WenQuanYi Zen Hei Sharp", TEST_FONT_WQY, 1, 0};
  FontFace face;
  ASSERT_EQ(font_family_report("fallback", &member, &face), 0);
  EXPECT_EQ(face.face_index, 1);
  EXPECT_EQ(std::string(font_log_text()),
            std::string("fallback: WenQuanYi Zen Hei Sharp -> ") + TEST_FONT_WQY + " (collection member)\n");
}

TEST(UiFonts, FallbackListHoldsCandidatesThenInstalledFamilies) {
  REQUIRE_FONT(TEST_FONT_WQY);
  REQUIRE_FONT(TEST_FONT_DEJAVU);
  FontRoot root({TEST_FONT_WQY});
  ASSERT_TRUE(root.ok());
  // Zeroed first, because registration copies the whole record, including the index and weight not
  // set here.
  FontFace theme{};
  snprintf(theme.path, sizeof theme.path, "%s", TEST_FONT_DEJAVU);
  snprintf(theme.family, sizeof theme.family, "Theme Sans");
  ASSERT_EQ(font_family_register(&theme), 1);
  FontFace out[8];
  // One readable candidate plus the registered family.
  ASSERT_EQ(font_fallback_list(out, 8), 2);
  EXPECT_EQ(std::string(out[0].path), root.path(TEST_FONT_WQY));
  EXPECT_STREQ(out[1].family, "Theme Sans");
  // With room for one face the candidate takes it and the registered family is left out.
  EXPECT_EQ(font_fallback_list(out, 1), 1);
  EXPECT_EQ(font_fallback_list(out, 0), 0);
}

TEST(UiFonts, FamiliesResolveByNameNeverByPath) {
  REQUIRE_FONT(TEST_FONT_DEJAVU);
  FontRoot root({TEST_FONT_DEJAVU});
  FontFace face{};
  // The path names an existing font file, but no family is registered under that text.
  EXPECT_EQ(font_family_resolve(TEST_FONT_DEJAVU, &face), -1);
  EXPECT_EQ(font_family_resolve("Theme Sans", &face), -1);
  FontFace theme{};
  snprintf(theme.path, sizeof theme.path, "%s", TEST_FONT_DEJAVU);
  snprintf(theme.family, sizeof theme.family, "Theme Sans");
  ASSERT_EQ(font_family_register(&theme), 1);
  ASSERT_EQ(font_family_resolve("Theme Sans", &face), 0);
  EXPECT_STREQ(face.path, TEST_FONT_DEJAVU);
  ASSERT_EQ(font_family_resolve("system-ui", &face), 0);
  // The same font now comes from the copy under the root, which tells the candidate lookup apart
  // from the registered system path above.
  EXPECT_EQ(std::string(face.path), root.path(TEST_FONT_DEJAVU));
}

TEST(UiFonts, The129thRegistrationIsRefused) {
  REQUIRE_FONT(TEST_FONT_DEJAVU);
  FontRoot root({});
  FontFace face{};
  snprintf(face.path, sizeof face.path, "%s", TEST_FONT_DEJAVU);
  EXPECT_EQ(font_family_register(&face), 0);  // no family name
  snprintf(face.family, sizeof face.family, "Family");
  // The table accepts repeated families, so one face can fill all 128 slots.
  for (int i = 0; i < FONT_FAMILY_TABLE_MAX; ++i) ASSERT_EQ(font_family_register(&face), 1) << i;
  EXPECT_EQ(font_family_register(&face), 0);
  snprintf(face.path, sizeof face.path, "/nonexistent/font.ttf");
  // Clearing first makes room, so the refusal below can come only from the unreadable path.
  font_family_table_clear();
  EXPECT_EQ(font_family_register(&face), 0);  // unreadable
}

TEST(UiFonts, FullLogIsClosedWithALineFeed) {
  FontRoot root({});
  const std::string line(100, 'x');
  // Each line takes 101 bytes, so 81 lines fill 8181. The 82nd keeps 9 of its characters, then a
  // line feed at byte 8190 and the terminator at 8191; the other 18 calls add nothing.
  for (int i = 0; i < 100; ++i) font_log("%s", line.c_str());
  const std::string log = font_log_text();
  EXPECT_EQ(log.size(), (size_t)FONT_LOG_SIZE - 1);
  EXPECT_EQ(log.back(), '\n');
  EXPECT_EQ(log[log.size() - 2], 'x');  // the last line was cut
  font_log("later");
  EXPECT_EQ(std::string(font_log_text()), log);
}
