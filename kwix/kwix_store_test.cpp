/*
 * Tests the document store on a real temporary folder: path building, atomic saves, and loading a
 * document back for editing. DataDir points the data folder at a fresh directory, after which
 * saves and path lookups under the fixed id `kId` land there. Loading is tested with a document
 * made by the composer, which must come back as the same text and styles, and with small documents
 * built by hand that the loader must refuse. A child process is used to end a save just before its
 * rename.
 */
#include "kwix/kwix_store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/file_io.h"
#include "core/paths.h"
#include "kwix/kwix_compose.h"
#include "kwix/kwix_meta.h"
#include "kwix/kwix_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

using kwix_test::Bytes;
using kwix_test::bytes;
using kwix_test::header;

// Contains bytes below 0x10, so a path that dropped leading zeros would not match.
const uint8_t kId[16] = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xa, 0xb};

// A temporary data folder for the document store, in place while it lives.
struct DataDir {
  // Declared before `path`, which is initialised from it. Swapping the two would read a member
  // that isn't constructed yet.
  TestDir dir{"kwix_store"};
  std::string path = dir.path();
  DataDir() { paths_data_dir_override(path.c_str()); }
  // The override is shared by the whole process, so it has to be lifted before the next test sets
  // its own.
  ~DataDir() { paths_data_dir_override(nullptr); }
  std::string store() const { return path + "/Ombrix_Documents"; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    DIR* d = opendir(store().c_str());
    // A missing store folder gives an empty list, so a test can check that a refused save made
    // nothing.
    if (!d) return out;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    return out;
  }
  std::string write(const std::string& name, const Bytes& data) const {
    test_write_file(dir.file(name), data);
    return dir.file(name);
  }
};

Bytes read_file(const std::string& path) {
  const std::string s = test_read_file(path);
  return Bytes(s.begin(), s.end());
}

std::string doc_path() {
  char p[1024];
  // The path depends on the override in force, so a DataDir must be alive when this is called.
  EXPECT_EQ(kwix_document_path(kId, p, sizeof(p)), 1);
  return p;
}

TEST(KwixStore, PathFormat) {
  DataDir dir;
  std::string want = dir.path + "/Ombrix_Documents/deadbeef000102030405060708090a0b.kwix";
  EXPECT_EQ(doc_path(), want);
  // Room for the path, its NUL and the one spare byte that the store demands. One byte less would
  // still hold the string, yet it must fail.
  std::vector<char> buf(want.size() + 2);
  EXPECT_EQ(kwix_document_path(kId, buf.data(), buf.size()), 1);
  EXPECT_EQ(kwix_document_path(kId, buf.data(), buf.size() - 1), 0);  // fits, but no byte to spare
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(kwix_document_path(nullptr, buf.data(), buf.size()), 0);
  EXPECT_EQ(kwix_document_path(kId, buf.data(), 0), 0);
}

// args: the data folder. Saves a second document and ends with 42 just
// before its rename.
TEST_CHILD(KwixSaveExitingBeforeRename) {
  paths_data_dir_override(args.at(0).c_str());
  atomic_file_test_exit_before_rename(42);
  Bytes second = bytes("second document");
  // Doesn't return if the hook fires. Reaching the lines below means the rename was never
  // attempted or the hook was missed, and the exit code 1 tells that apart from the expected 42.
  const int saved = kwix_document_save(kId, second.data(), second.size());
  fprintf(stderr, "the save ended (%d) without reaching its rename\n", saved);
  return 1;
}

TEST(KwixStore, SaveReplacesAtomicallyAndRefusesBadSizes) {
  DataDir dir;
  Bytes empty;
  EXPECT_EQ(kwix_document_save(kId, bytes("x").data(), 0), 0);
  // One byte over the limit. The limit itself is accepted further down.
  Bytes too_big(KWIX_DOCUMENT_MAX_BYTES + 1, 'a');
  EXPECT_EQ(kwix_document_save(kId, too_big.data(), too_big.size()), 0);
  EXPECT_TRUE(dir.files().empty());
  EXPECT_EQ(kwix_document_save(nullptr, too_big.data(), 10), 0);

  Bytes first = bytes("first document");
  ASSERT_EQ(kwix_document_save(kId, first.data(), first.size()), 1);
  EXPECT_EQ(read_file(doc_path()), first);
  struct stat st;
  ASSERT_EQ(stat(dir.store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Bytes max(KWIX_DOCUMENT_MAX_BYTES, 'm');
  ASSERT_EQ(kwix_document_save(kId, max.data(), max.size()), 1);
  EXPECT_EQ(read_file(doc_path()), max);
  // Replaces the longest document with a short one. A write in place without truncation would
  // leave old bytes at the end.
  ASSERT_EQ(kwix_document_save(kId, first.data(), first.size()), 1);
  // Three saves under one id leave exactly one file, with no other visible name beside it.
  EXPECT_EQ(dir.files(), std::vector<std::string>{"deadbeef000102030405060708090a0b.kwix"});

  // A crash before the rename leaves the earlier document as it was.
  const int kLimitMs = 60000;
  std::string output;
  const int rc = test_child_run("KwixSaveExitingBeforeRename", {dir.path}, kLimitMs, &output);
  // 42 shows that the child ended at the hook, so the unchanged document below really is the state
  // just before a rename.
  ASSERT_EQ(rc, 42) << "the saving child: " << test_child_result_text(rc, kLimitMs) << "\n" << output;
  EXPECT_EQ(read_file(doc_path()), first);
}

TEST(KwixStore, SharedSyncSaveStoresLikeTheSave) {
  DataDir dir;
  EXPECT_EQ(kwix_document_save_shared_sync(kId, bytes("x").data(), 0), 0);
  Bytes too_big(KWIX_DOCUMENT_MAX_BYTES + 1, 'a');
  EXPECT_EQ(kwix_document_save_shared_sync(kId, too_big.data(), too_big.size()), 0);
  EXPECT_EQ(kwix_document_save_shared_sync(nullptr, too_big.data(), 10), 0);
  EXPECT_TRUE(dir.files().empty());
  Bytes first = bytes("first document");
  // A return of 1 also means the folder sync succeeded, as this variant reports a failed one as
  // -1.
  ASSERT_EQ(kwix_document_save_shared_sync(kId, first.data(), first.size()), 1);
  EXPECT_EQ(read_file(doc_path()), first);
  Bytes second = bytes("second");
  ASSERT_EQ(kwix_document_save_shared_sync(kId, second.data(), second.size()), 1);
  EXPECT_EQ(read_file(doc_path()), second);
  EXPECT_EQ(dir.files(), std::vector<std::string>{"deadbeef000102030405060708090a0b.kwix"});
  struct stat st;
  ASSERT_EQ(stat(doc_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KwixStore, FailedWriteLeavesNoTemporaryFile) {
  DataDir dir;
  // A folder where the document should go: the rename cannot replace it.
  std::string target = doc_path();
  // The entry inside keeps the target folder from being empty, and a rename of a file can't
  // replace a folder anyway.
  ASSERT_EQ(file_io_make_dir((target + "/inside").c_str(), true), RESULT_SUCCESS);
  Bytes doc = bytes("doc");
  EXPECT_EQ(kwix_document_save(kId, doc.data(), doc.size()), 0);
  for (const std::string& f : dir.files()) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The 8-byte PNG signature padded to 40 bytes. It isn't a decodable picture, and `fill` only makes
// the images tell apart when files are compared.
Bytes png(char fill) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  b.resize(40, (uint8_t)fill);
  return b;
}

TEST(KwixStore, ComposedDocumentLoadsBackForEditing) {
  DataDir dir;
  // 00 01 00 00 is the tag at the start of a TrueType font. The rest is filler.
  Bytes font = {0x00, 0x01, 0x00, 0x00};
  font.resize(100, 0x33);
  Bytes image = png('i');
  auto cs = std::make_unique<ComposeStyles>();
  compose_styles_init(cs.get());
  std::strcpy(cs->font_path, dir.write("my.ttf", font).c_str());
  cs->image_count = 1;
  // Offset 6 is just after "Hello ", so the image stands before "bold".
  cs->images[0].position = 6;
  std::strcpy(cs->images[0].path, dir.write("pic.png", image).c_str());
  cs->layout_id = 0x101;
  const std::string text = "Hello bold world\n- item one\n- item two\nsee https://ex.org/p, end";
  // Ranges are byte offsets with the end excluded: 6 to 10 is "bold" and 11 to 16 is "world".
  compose_styles_apply(cs.get(), 6, 10, COMPOSE_CHANGE_BOLD);
  compose_styles_apply(cs.get(), 11, 16, COMPOSE_CHANGE_FONT);
  uint8_t* out = nullptr;
  size_t n = 0;
  char msg[128];
  ASSERT_EQ(compose_build_kwix("subject", text.c_str(), cs.get(), &out, &n, msg, sizeof(msg)), 1) << msg;
  ASSERT_EQ(kwix_document_save(kId, out, n), 1);
  // The composer's buffer belongs to the caller. The store has written its own copy to disk by
  // now.
  std::free(out);

  auto loaded = std::make_unique<ComposeStyles>();
  std::vector<char> buf(20000);
  std::string path = doc_path();
  ASSERT_EQ(kwix_font_export(path.c_str(), buf.data(), buf.size(), loaded.get(), msg, sizeof(msg)), 1) << msg;
  EXPECT_EQ(std::string(buf.data()), text);
  EXPECT_EQ(loaded->style_count, cs->style_count);
  // The style records are 8 bytes each and compared raw, so the order of the table must survive
  // the round trip too.
  EXPECT_EQ(std::memcmp(loaded->styles, cs->styles, (size_t)cs->style_count * 8), 0);
  for (size_t i = 0; i < text.size(); ++i) {
    // Styles of the list markers come from the style in force where the item opens.
    if (text.compare(i, 2, "- ") == 0 && (i == 0 || text[i - 1] == '\n')) {
      // Together with the loop's own increment this skips both bytes of the "- " marker.
      ++i;
      continue;
    }
    EXPECT_EQ(loaded->char_style[i], cs->char_style[i]) << i;
  }
  EXPECT_EQ(loaded->layout_id, 0x101);
  EXPECT_EQ(loaded->body_format, KWIX_BODY_NATIVE);
  EXPECT_EQ(std::string(loaded->font_path), path + ".font-94.ttf");
  EXPECT_EQ(read_file(loaded->font_path), font);
  ASSERT_EQ(loaded->image_count, 1);
  EXPECT_EQ(loaded->images[0].position, 6);
  // The composer gave the only image resource id 0, and the exported name carries that id.
  EXPECT_EQ(std::string(loaded->images[0].path), path + ".image-0.png");
  EXPECT_EQ(read_file(loaded->images[0].path), image);

  // The loaded record composes again into the same text.
  ASSERT_EQ(compose_build_kwix("subject", buf.data(), loaded.get(), &out, &n, msg, sizeof(msg)), 1) << msg;
  std::free(out);

  // Too small a text buffer fails with the sentence and an empty text.
  std::vector<char> small(10, 'z');
  // 10 bytes can't hold the text. The same record is passed again, which works because each load
  // starts by resetting it.
  EXPECT_EQ(kwix_font_export(path.c_str(), small.data(), small.size(), loaded.get(), msg, sizeof(msg)), 0);
  EXPECT_STREQ(msg, KWIX_MSG_NOT_EDITABLE);
  EXPECT_EQ(small[0], '\0');
}

// A stored v1 document built by hand.
std::string store_v1(const DataDir& dir, const std::string& name, const kwix_test::Styles& st, const Bytes& text,
                     const Bytes& resources = {}) {
  kwix_test::V1 v;
  v.styles = st.build();
  v.text = text;
  v.resources = resources;
  // An empty `resources` means that the section is left out, not that an empty one is written.
  v.with_resources = !resources.empty();
  return dir.write(name, v.build());
}

TEST(KwixStore, DocumentsThatCannotBeEdited) {
  DataDir dir;
  // Carries one valid text style, so the first three cases are refused for what their text
  // contains and not for a lack of styles.
  kwix_test::Styles base;
  base.table(1, header(1, 0), Bytes(9, 0));
  base.table(5, header(1, 0), kwix_test::text_record());
  base.table(8, header(1, 0), Bytes(6, 0));
  kwix_test::Styles tier1;
  // One 12-byte record at tier 1. The loader copies 8-byte records only, so it has to refuse this
  // table.
  tier1.table(5, header(1, 1), Bytes(12, 0));
  kwix_test::Styles no_text;
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"table", store_v1(dir, "t.kwix", base, bytes({0x02, 0x13, 0, 'a', 0x17, 0x03}))},
      {"rule", store_v1(dir, "r.kwix", base, bytes({0x02, 'a', 0x0D, 0, 0x03}))},
      {"numbered list", store_v1(dir, "n.kwix", base, bytes({0x02, 0x19, 1, 0, 'a', 0x17, 0x03}))},
      {"12-byte text styles", store_v1(dir, "w.kwix", tier1, bytes({0x02, 'a', 0x03}))},
      {"no text styles", store_v1(dir, "e.kwix", no_text, bytes({0x02, 'a', 0x03}))},
      {"v0", dir.write("v0.kwix", kwix_test::v0({}, "plain"))},
      {"missing", dir.path + "/missing.kwix"},
      {"empty", dir.write("empty.kwix", {})},
  };
  auto loaded = std::make_unique<ComposeStyles>();
  char text[256];
  char msg[128];
  for (const Case& c : cases) {
    // Junk from before the call shows that a failure really empties the text.
    std::strcpy(text, "junk");
    EXPECT_EQ(kwix_font_export(c.path.c_str(), text, sizeof(text), loaded.get(), msg, sizeof(msg)), 0) << c.name;
    EXPECT_STREQ(msg, KWIX_MSG_NOT_EDITABLE) << c.name;
    EXPECT_STREQ(text, "") << c.name;
  }
}

TEST(KwixStore, FiveImagesExportFourThenFail) {
  DataDir dir;
  kwix_test::Styles st;
  st.table(5, header(1, 0), kwix_test::text_record());
  Bytes defs;
  Bytes res;
  Bytes text = {0x02};
  for (int k = 0; k < 5; ++k) {
    // The second byte is the resource id, so definition k refers to resource k.
    Bytes def = {0, (uint8_t)k, 0, 0, 0, 0, 0, 0};
    kwix_test::append(defs, def);
    // A different fill for each image, so that a file exported under the wrong id would be
    // noticed.
    kwix_test::resource(res, (uint8_t)k, 0, png((char)('a' + k)));
    // 0x16 followed by an index places that image definition in the text.
    text.push_back(0x16);
    text.push_back((uint8_t)k);
  }
  text.push_back(0x03);
  st.table(9, header(5, 0), defs);
  std::string path = store_v1(dir, "five.kwix", st, text, res);
  auto loaded = std::make_unique<ComposeStyles>();
  char buf[256];
  char msg[128];
  EXPECT_EQ(kwix_font_export(path.c_str(), buf, sizeof(buf), loaded.get(), msg, sizeof(msg)), 0);
  EXPECT_STREQ(msg, KWIX_MSG_NOT_EDITABLE);
  // The fifth image fails the load, but the record keeps the four already counted and their files
  // stay on disk.
  EXPECT_EQ(loaded->image_count, 4);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(read_file(path + ".image-" + std::to_string(k) + ".png"), png((char)('a' + k)));
  // The count is tested before anything is written, so the fifth image leaves no file.
  EXPECT_TRUE(read_file(path + ".image-4.png").empty());

  // Four load, and a resource 94 that is not a font is refused.
  text = {0x02, 0x16, 0, 0x03};
  EXPECT_EQ(kwix_font_export(store_v1(dir, "one.kwix", st, text, res).c_str(), buf, sizeof(buf), loaded.get(), msg,
                             sizeof(msg)),
            1);
  // Id 94 is reserved for the font. The loader looks it up before walking the text, so a PNG there
  // refuses a document that loaded a moment ago.
  kwix_test::resource(res, 94, 0, png('f'));
  EXPECT_EQ(kwix_font_export(store_v1(dir, "badfont.kwix", st, text, res).c_str(), buf, sizeof(buf), loaded.get(), msg,
                             sizeof(msg)),
            0);
}

}  // namespace
