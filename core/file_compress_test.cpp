/*
 * Runs compression and expansion end to end on real files in a temporary folder. The fixture turns
 * short names into paths there and folds the outputs of one compress call into a struct. Input
 * comes from seeded generators, so a failing case repeats with the same bytes. Tests check the
 * result code and compressed flag, then look at the disk to see whether a target was kept or
 * removed.
 */
#include "core/file_compress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"

namespace fsys = std::filesystem;

namespace {

// A file that cannot be opened gives nullopt, while an empty file gives an empty string, so a
// comparison with expected data fails when the file is missing.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, 0);
  // Keeps the low 8 bits of each generator output; the standard fixes the mt19937 sequence, so a
  // seed yields the same bytes everywhere.
  for (auto& c : s) c = (char)(rng() & 0xFF);
  return s;
}

// Text-like data that deflate shrinks well.
std::string compressible(size_t n, uint32_t seed) {
  static const char* words[] = {"coin ", "wallet ", "mailbox ", "node ", "locker ", "deposit ", "\n"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += words[rng() % 7];
  // The last word may overshoot n, and the tests compare sizes exactly, so the surplus is cut off.
  s.resize(n);
  return s;
}

// Every kilobyte: `random_per_kib` random bytes then zeros, so deflate keeps
// about that share of the size.
std::string mostly_random(size_t n, size_t random_per_kib, uint32_t seed) {
  std::string r = random_bytes(n, seed);
  // With 970 random bytes per KiB, 970/1024 is about 94.7 %: deflate can shrink the zeros but
  // saves less than a tenth.
  for (size_t i = 0; i < n; i++)
    if (i % 1024 >= random_per_kib) r[i] = 0;
  return r;
}

class FileCompress : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running; with an empty folder name p("z") would
  // be "/z", at the file system root.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string p(const std::string& name) const { return dir_ + "/" + name; }

  struct Outcome {
    CoreResult result;
    int compressed;
    uint64_t source_size, stored_size;
  };
  Outcome compress(const std::string& src, const std::string& dst, int mode, const char* name = nullptr) {
    Outcome o{};
    // -1 is neither 0 nor 1, so a call that leaves the flag unwritten fails either expectation.
    o.compressed = -1;
    o.result = file_compress(src.c_str(), dst.c_str(), mode, name, &o.compressed, &o.source_size, &o.stored_size);
    return o;
  }
  // Must stay above dir_: members are initialised in declaration order and dir_ reads the path
  // from tmp_.
  TestDir tmp_{"ombrix-fc"};
  const std::string dir_ = tmp_.path();
};

}  // namespace

TEST_F(FileCompress, RoundTripsFilesOfEverySize) {
  const size_t MiB = 1024 * 1024;
  // One byte, a small block, exactly one 1 MiB buffer, and three buffers with a 123-byte rest. The
  // files "z" and "back" are reused, so later passes also write over existing targets.
  for (size_t size : {(size_t)1, (size_t)4096, MiB, 3 * MiB + 123}) {
    std::string data = compressible(size, (uint32_t)size);
    test_write_file(p("src"), data);
    Outcome o = compress(p("src"), p("z"), FILE_COMPRESS_ALWAYS);
    ASSERT_EQ(o.result, RESULT_SUCCESS) << size;
    EXPECT_EQ(o.compressed, 1) << size;
    EXPECT_EQ(o.source_size, size);
    EXPECT_EQ(o.stored_size, fsys::file_size(p("z")));
    ASSERT_EQ(file_decompress(p("z").c_str(), p("back").c_str()), RESULT_SUCCESS) << size;
    EXPECT_EQ(read_file(p("back")), data) << size;
  }
}

TEST_F(FileCompress, SmartModeSkipsCompressedFormatsByExtension) {
  // The content itself would compress well, so only the upper-case extension can explain the skip.
  test_write_file(p("photo.JPG"), compressible(64 * 1024, 1));
  Outcome o = compress(p("photo.JPG"), p("z"), FILE_COMPRESS_SMART);
  EXPECT_EQ(o.result, RESULT_SUCCESS);
  EXPECT_EQ(o.compressed, 0);
  EXPECT_EQ(o.stored_size, o.source_size);
  EXPECT_FALSE(test_exists(p("z")));
  // The given display name decides over the source path's name.
  test_write_file(p("upload.tmp"), compressible(64 * 1024, 1));
  EXPECT_EQ(compress(p("upload.tmp"), p("z"), FILE_COMPRESS_SMART, "Holiday.tar.GZ").compressed, 0);
  EXPECT_EQ(compress(p("upload.tmp"), p("z"), FILE_COMPRESS_SMART, "notes.txt").compressed, 1);

  // The same file in always mode shows that the extension matters to smart mode alone.
  o = compress(p("photo.JPG"), p("z"), FILE_COMPRESS_ALWAYS);
  EXPECT_EQ(o.compressed, 1);
  EXPECT_TRUE(test_exists(p("z")));

  // The folder in "dir.zip/x.DOCX" has an extension of its own; the one after the last slash
  // decides, in either case.
  for (const char* name : {"a.pdf", "dir.zip/x.DOCX", "clip.webm", "archive.7z"})
    EXPECT_TRUE(file_compress_is_precompressed_name(name)) << name;
  // None of these has a listed extension: "zip" has no dot, the dot in "dir.zip/readme" belongs to
  // the folder, and "a." ends at its dot. The list type is spelled out because nullptr and the
  // literals would not deduce to one type.
  for (const char* name : std::initializer_list<const char*>{"a.txt", "zip", "dir.zip/readme", "a.", nullptr})
    EXPECT_FALSE(file_compress_is_precompressed_name(name)) << (name ? name : "null");
}

TEST_F(FileCompress, SmartModeGivesUpOnIncompressibleInput) {
  // 20 MiB is well past the 8 MiB probe, so there is input left when smart mode makes its early
  // decision.
  test_write_file(p("random.bin"), random_bytes(20 * 1024 * 1024, 7));
  Outcome o = compress(p("random.bin"), p("z"), FILE_COMPRESS_SMART);
  EXPECT_EQ(o.result, RESULT_SUCCESS);
  EXPECT_EQ(o.compressed, 0);
  EXPECT_EQ(o.stored_size, 20u * 1024 * 1024);
  EXPECT_FALSE(test_exists(p("z")));
}

TEST_F(FileCompress, SmartModeDropsAResultThatSavesLessThanATenth) {
  // 2 MiB ends before the 8 MiB probe would, so the small saving has to be noticed from the
  // finished result.
  test_write_file(p("data.bin"), mostly_random(2 * 1024 * 1024, 970, 9));  // about 95 %
  Outcome o = compress(p("data.bin"), p("z"), FILE_COMPRESS_SMART);
  EXPECT_EQ(o.result, RESULT_SUCCESS);
  EXPECT_EQ(o.compressed, 0);
  EXPECT_FALSE(test_exists(p("z")));

  o = compress(p("data.bin"), p("z"), FILE_COMPRESS_ALWAYS);
  EXPECT_EQ(o.result, RESULT_SUCCESS);
  EXPECT_EQ(o.compressed, 1);
  // Integer form of "stored is more than 90 % of source", which confirms that the data really lies
  // on the refused side. About 1,986,560 stored bytes give 19,865,600 against 2,097,152 * 9 =
  // 18,874,368.
  EXPECT_GT(o.stored_size * 10, o.source_size * 9);
  EXPECT_TRUE(test_exists(p("z")));
}

TEST_F(FileCompress, NothingToDoAndBadArguments) {
  test_write_file(p("empty"), "");
  Outcome o = compress(p("empty"), p("z"), FILE_COMPRESS_ALWAYS);
  EXPECT_EQ(o.result, RESULT_SUCCESS);
  EXPECT_EQ(o.compressed, 0);
  EXPECT_EQ(o.source_size, 0u);
  EXPECT_EQ(o.stored_size, 0u);
  EXPECT_FALSE(test_exists(p("z")));

  test_write_file(p("src"), compressible(10000, 3));
  EXPECT_EQ(compress(p("src"), p("z"), FILE_COMPRESS_OFF).compressed, 0);
  EXPECT_FALSE(test_exists(p("z")));
  int c;
  uint64_t a, b;
  // A null target counts as nothing to do and still succeeds, unlike the null output pointer
  // below, which is a parameter error.
  EXPECT_EQ(file_compress(p("src").c_str(), nullptr, FILE_COMPRESS_ALWAYS, nullptr, &c, &a, &b), RESULT_SUCCESS);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(file_compress(p("src").c_str(), p("z").c_str(), 1, nullptr, nullptr, &a, &b), RESULT_INVALID_PARAM);
  EXPECT_EQ(compress(p("missing"), p("z"), FILE_COMPRESS_ALWAYS).result, RESULT_FILE_ERROR);
  // Compressing a file onto itself would destroy it.
  EXPECT_EQ(compress(p("src"), p("src"), FILE_COMPRESS_ALWAYS).result, RESULT_INVALID_PARAM);
  // The generator rebuilds the same bytes from size and seed, which proves the refused call left
  // the source untouched.
  EXPECT_EQ(read_file(p("src")), compressible(10000, 3));
}

TEST_F(FileCompress, DecompressRejectsDamagedStreamsAndRemovesTheTarget) {
  std::string data = compressible(3 * 1024 * 1024, 11);
  test_write_file(p("src"), data);
  ASSERT_EQ(compress(p("src"), p("z"), FILE_COMPRESS_ALWAYS).compressed, 1);
  std::string z = *read_file(p("z"));

  // Half a stream has neither its final block nor its checksum, so input runs out before the
  // decompressor sees an end.
  test_write_file(p("cut"), z.substr(0, z.size() / 2));
  EXPECT_EQ(file_decompress(p("cut").c_str(), p("out").c_str()), RESULT_CORRUPT_FILE);
  EXPECT_FALSE(test_exists(p("out")));

  std::string flipped = z;
  flipped[flipped.size() / 2] ^= 0x55;
  flipped[flipped.size() - 2] ^= 0x55;  // the Adler-32 check at least
  test_write_file(p("flipped"), flipped);
  EXPECT_EQ(file_decompress(p("flipped").c_str(), p("out").c_str()), RESULT_CORRUPT_FILE);
  EXPECT_FALSE(test_exists(p("out")));

  // The text fails at the zlib header: its first byte 'n' is 0x6E, whose low four bits are 14
  // where deflate needs 8.
  for (const char* bad : {"", "not a zlib stream at all"}) {
    test_write_file(p("bad"), bad);
    EXPECT_EQ(file_decompress(p("bad").c_str(), p("out").c_str()), RESULT_CORRUPT_FILE) << bad;
    EXPECT_FALSE(test_exists(p("out")));
  }

  test_write_file(p("trailing"), z + "trailing bytes after the stream");
  ASSERT_EQ(file_decompress(p("trailing").c_str(), p("out").c_str()), RESULT_SUCCESS);
  EXPECT_EQ(read_file(p("out")), data);

  // The target exists beforehand to show that the missing source is noticed before the target is
  // opened and truncated.
  test_write_file(p("keep"), "existing");
  EXPECT_EQ(file_decompress(p("missing").c_str(), p("keep").c_str()), RESULT_FILE_ERROR);
  EXPECT_EQ(read_file(p("keep")), "existing");  // never created, so not removed
  EXPECT_EQ(file_decompress(nullptr, p("out").c_str()), RESULT_INVALID_PARAM);
}

TEST_F(FileCompress, StreamExpandingBeyondItsBoundIsRefusedAndLeavesNothing) {
  // About 1 KiB of stream that expands to 1 MiB.
  const std::string bomb(1024 * 1024, '\0');
  test_write_file(p("src"), bomb);
  ASSERT_EQ(compress(p("src"), p("z"), FILE_COMPRESS_ALWAYS).compressed, 1);
  ASSERT_LT(read_file(p("z"))->size(), 2048u);

  // Starts at a value other than 0, so the later check proves that the failing call resets it.
  uint64_t written = 99;
  EXPECT_EQ(file_decompress_bounded(p("z").c_str(), p("out").c_str(), 1024, &written), RESULT_CORRUPT_FILE);
  EXPECT_FALSE(test_exists(p("out")));
  EXPECT_EQ(written, 0u);

  // Exactly the bound passes, and the real size is reported.
  ASSERT_EQ(file_decompress_bounded(p("z").c_str(), p("out").c_str(), bomb.size(), &written), RESULT_SUCCESS);
  EXPECT_EQ(written, bomb.size());
  EXPECT_EQ(read_file(p("out")), bomb);
  // One byte below the real size is refused, so the bound is inclusive. A fresh target name keeps
  // the good "out" from the previous step out of the existence check.
  EXPECT_EQ(file_decompress_bounded(p("z").c_str(), p("out2").c_str(), bomb.size() - 1, &written), RESULT_CORRUPT_FILE);
  EXPECT_FALSE(test_exists(p("out2")));
}
