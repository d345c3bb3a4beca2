/*
 * Takes one valid component manifest, changes one thing at a time and compares the verdict of the
 * manifest functions with the expected one. good_manifest builds the manifest as a JSON value,
 * text_of writes it as text and validate passes that text to update_manifest_validate. Edits that
 * a parsed value cannot hold, such as a repeated key or an escape, are made on the text by
 * replace_once. The accepted texts carry URLs under BASE, so the fixture sets the download-site
 * root before a test and restores the product value after it. The later tests check the legacy
 * parser, the path and URL rules and the JSON parser with literal inputs.
 */
#include "updates/update_manifest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/log.h"
#include "testing/log_test_support.h"

namespace {

// Both are macros, not constants, so that a literal next to them joins at compile time: BASE
// "current/" is one string.
#define SITE "https://127.0.0.1:44380/"
#define BASE SITE "bin/"

// Five different digests, so a digest stored in the wrong slot would not compare equal. kH2 is in
// upper case and the raw-text test relies on its first digit being B.
const std::string kH1(64, 'a');
const std::string kH2(64, 'B');
const std::string kH3(64, 'c');
const std::string kH4(64, '4');
const std::string kH5(64, 'e');

UpdateJson server_file(const char* name, const char* file, const std::string& sha, uint64_t size) {
  return UpdateJson{{"name", name}, {"file", file}, {"sha256", sha}, {"size", size}};
}

// A valid component manifest, in its published member order.
UpdateJson good_manifest() {
  // UpdateJson has to keep members in the order they are added here, because the validator refuses
  // the same members in another order.
  UpdateJson m = UpdateJson::object();
  m["version"] = "2026.11.01";
  m["download_base"] = BASE;
  m["release_notes"] = "Faster sync.";
  // The package's name, size and digest appear again in the client component below, just as the
  // three root digests kH2, kH3 and kH4 appear again in the server's files.
  m["binaries"] = {{"exe", {{"filename", "Ombrix.2026.11.01.exe"}, {"size", 1000}, {"sha256", kH1}}}};
  m["server_sha256"] = kH2;
  m["supervisor_sha256"] = kH3;
  m["control_sha256"] = kH4;
  m["manifest_version"] = 2;
  UpdateJson client = {{"version", "2026.11.01"},
                       {"platform", "win-x64"},
                       {"file", "Ombrix.2026.11.01.exe"},
                       {"sha256", kH1},
                       {"size", 1000}};
  // The array starts with the supervisor, while slot 0 of the parsed record belongs to
  // ombrix-server.exe. The mismatch makes the slot checks prove that files are placed by name and
  // not by position. In the JSON the server program is therefore files[1], which the size case of
  // the table uses.
  UpdateJson server = {{"version", "2026.11.01"},
                       {"platform", "win-x64"},
                       {"min_client", "2026.10.01"},
                       {"files", UpdateJson::array({server_file("ombrix-host-supervisor.exe", "s/sup.exe", kH3, 11),
                                                    server_file("ombrix-server.exe", "s/srv.exe", kH2, 10),
                                                    server_file("ombrix-server-control.exe", "s/ctl.exe", kH4, 12)})}};
  UpdateJson themes = {{"version", "2026.11.01"},
                       {"file", "themes-2026.11.01.zip"},
                       {"sha256", kH5},
                       {"size", 20},
                       {"fonts_notice", "Install the suggested fonts."}};
  m["components"] = {{"client", client}, {"server", server}, {"themes", themes}};
  return m;
}

// dump() without an argument writes no white space. The search strings of RawTextRules, such as
// "platform":"win-x64", match only this compact form.
std::string text_of(const UpdateJson& m) { return m.dump(); }

// A null record makes update_manifest_validate return 0 whatever the text is, so a scratch record
// takes its place when the caller wants just the verdict.
int validate(const std::string& text, UpdateManifest* m = nullptr) {
  std::unique_ptr<UpdateManifest> scratch(new UpdateManifest);
  return update_manifest_validate(text.data(), text.size(), m ? m : scratch.get(), nullptr, 0);
}

// `levels` arrays nested inside each other around the number 1.
UpdateJson nested(int levels) {
  // nested(2) gives [[1]]. The number keeps the innermost array non-empty, which matters because
  // the depth limit applies to non-empty containers.
  UpdateJson v = 1;
  for (int i = 0; i < levels; i++) v = UpdateJson::array({v});
  return v;
}

// Changes the first match and leaves later ones alone. A missing match is recorded with EXPECT,
// since ASSERT cannot be used in a function that returns a value; the text then comes back
// unchanged.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class UpdateManifestTest : public ::testing::Test {
 protected:
  // The root is state of the whole process, so a value left by one test would decide which URLs
  // the next one accepts. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    test_quiet_log();
    ASSERT_EQ(0, update_download_site_set(SITE));
  }
  void TearDown() override { update_download_site_set(nullptr); }
};

TEST_F(UpdateManifestTest, ValidManifestFillsTheRecord) {
  std::unique_ptr<UpdateManifest> m(new UpdateManifest);
  const std::string text = text_of(good_manifest());
  // Starts non-empty so that the "" expected below must have been written by the validator.
  char message[64] = "x";
  ASSERT_EQ(1, update_manifest_validate(text.data(), text.size(), m.get(), message, sizeof message));
  EXPECT_STREQ("", message);
  EXPECT_STREQ(BASE, m->download_base);
  EXPECT_STREQ("Faster sync.", m->release_notes);
  const ManifestComponent& client = m->components[COMPONENT_CLIENT];
  EXPECT_STREQ("2026.11.01", client.version);
  ASSERT_EQ(1u, client.file_count);
  // The logical name is the fixed one, not a manifest value: the published file name carries the
  // version, the installed one does not.
  EXPECT_STREQ("Ombrix.exe", client.files[0].logical_name);
  EXPECT_STREQ("Ombrix.2026.11.01.exe", client.files[0].file);
  EXPECT_EQ(1000u, client.files[0].size);
  const ManifestComponent& server = m->components[COMPONENT_SERVER];
  ASSERT_EQ(3u, server.file_count);
  EXPECT_STREQ("2026.10.01", server.min_client);
  // Each program in its own slot, whatever the array order.
  EXPECT_STREQ("ombrix-server.exe", server.files[0].logical_name);
  // This entry came second in the JSON array. Its digest is expected in upper case, as published,
  // so the validator must not change the case of digits.
  EXPECT_STREQ("s/srv.exe", server.files[0].file);
  EXPECT_EQ(kH2, server.files[0].sha256);
  EXPECT_STREQ("ombrix-host-supervisor.exe", server.files[1].logical_name);
  EXPECT_STREQ("ombrix-server-control.exe", server.files[2].logical_name);
  const ManifestComponent& themes = m->components[COMPONENT_THEMES];
  ASSERT_EQ(1u, themes.file_count);
  EXPECT_STREQ("themes.zip", themes.files[0].logical_name);
  EXPECT_STREQ("Install the suggested fonts.", themes.fonts_notice);
  EXPECT_EQ(1, update_manifest_kind(text.data(), text.size()));
}

// `change` edits a fresh valid manifest in place; `want` is the validator's return value, 1 or 0.
struct ManifestCase {
  const char* name;
  std::function<void(UpdateJson&)> change;
  int want;
};

// Depth counts from the root at 0: components is 1, client is 2, so the outermost array of "deep"
// is at 3. nested(9) fills depths 3 to 11 and passes; nested(10) puts a non-empty array at 12 and
// fails. These cases also show that an unknown member inside the client component is tolerated,
// while an unknown member at the root is refused.
TEST_F(UpdateManifestTest, MemberRulesTable) {
  const ManifestCase cases[] = {
      {"unchanged", [](UpdateJson&) {}, 1},
      {"themes absent", [](UpdateJson& m) { m["components"].erase("themes"); }, 1},
      {"nine members in another order",
       [](UpdateJson& m) {
         // Swaps just version and download_base. Names, values and count stay the same, so the
         // refusal can come from the order alone.
         UpdateJson r = UpdateJson::object();
         for (const char* k : {"download_base", "version", "release_notes", "binaries", "server_sha256",
                               "supervisor_sha256", "control_sha256", "manifest_version", "components"})
           r[k] = m[k];
         m = r;
       },
       0},
      {"a tenth member", [](UpdateJson& m) { m["extra"] = 1; }, 0},
      {"manifest_version 2.0", [](UpdateJson& m) { m["manifest_version"] = 2.0; }, 0},
      {"manifest_version \"2\"", [](UpdateJson& m) { m["manifest_version"] = "2"; }, 0},
      {"manifest_version 3", [](UpdateJson& m) { m["manifest_version"] = 3; }, 0},
      {"eleven levels below the root", [](UpdateJson& m) { m["components"]["client"]["deep"] = nested(9); }, 1},
      {"empty container twelve levels below",
       [](UpdateJson& m) {
         UpdateJson v = UpdateJson::array();  // at depth 12, inside nine more arrays
         // The nine wrappers take depths 3 to 11, which leaves the empty array at 12. It passes
         // there because an empty container adds no level of content.
         for (int i = 0; i < 9; i++) v = UpdateJson::array({v});
         m["components"]["client"]["deep"] = v;
       },
       1},
      {"twelve levels below the root", [](UpdateJson& m) { m["components"]["client"]["deep"] = nested(10); }, 0},
      {"download_base without its /", [](UpdateJson& m) { m["download_base"] = SITE "bin"; }, 0},
      {"download_base with a folder", [](UpdateJson& m) { m["download_base"] = BASE "current/"; }, 1},
      {"download_base with two folders", [](UpdateJson& m) { m["download_base"] = BASE "a/b-2_c/"; }, 1},
      {"download_base with ..", [](UpdateJson& m) { m["download_base"] = BASE "../"; }, 0},
      {"download_base with aux.txt", [](UpdateJson& m) { m["download_base"] = BASE "aux.txt/"; }, 0},
      {"download_base with COM1", [](UpdateJson& m) { m["download_base"] = BASE "COM1/"; }, 0},
      {"download_base elsewhere", [](UpdateJson& m) { m["download_base"] = "https://127.0.0.2:44380/bin/"; }, 0},
      {"download_base the root only", [](UpdateJson& m) { m["download_base"] = SITE; }, 0},
      {"size 0", [](UpdateJson& m) { m["components"]["client"]["size"] = 0; }, 0},
      {"size 134217729", [](UpdateJson& m) { m["components"]["server"]["files"][1]["size"] = 134217729; }, 0},
      {"size 134217728", [](UpdateJson& m) { m["components"]["themes"]["size"] = 134217728; }, 1},
      {"size negative", [](UpdateJson& m) { m["components"]["themes"]["size"] = -5; }, 0},
      {"size with a fraction", [](UpdateJson& m) { m["components"]["themes"]["size"] = 5.5; }, 0},
      {"exe size 0", [](UpdateJson& m) { m["binaries"]["exe"]["size"] = 0; }, 0},
      {"min_client newer than the client",
       [](UpdateJson& m) { m["components"]["server"]["min_client"] = "2026.11.02"; }, 0},
      {"min_client equal to the client", [](UpdateJson& m) { m["components"]["server"]["min_client"] = "2026.11.01"; },
       1},
      {"two server files", [](UpdateJson& m) { m["components"]["server"]["files"].erase(2); }, 0},
      {"a server name twice",
       [](UpdateJson& m) { m["components"]["server"]["files"][0]["name"] = "ombrix-server.exe"; }, 0},
      {"an unknown server name", [](UpdateJson& m) { m["components"]["server"]["files"][0]["name"] = "ombrix-server"; },
       0},
      {"root version differs from the client's", [](UpdateJson& m) { m["version"] = "2026.11.02"; }, 0},
      {"root version not a version", [](UpdateJson& m) { m["version"] = "latest"; }, 0},
      {"client platform", [](UpdateJson& m) { m["components"]["client"]["platform"] = "linux-x64"; }, 0},
      {"exe filename with a /", [](UpdateJson& m) { m["binaries"]["exe"]["filename"] = "a/Ombrix.exe"; }, 0},
      {"exe members in another order",
       [](UpdateJson& m) {
         UpdateJson& e = m["binaries"]["exe"];
         // The right side is built completely from the old members before the assignment replaces
         // them, so reading through `e` while assigning to it works.
         e = {{"sha256", e["sha256"]}, {"filename", e["filename"]}, {"size", e["size"]}};
       },
       0},
      {"a second binaries member", [](UpdateJson& m) { m["binaries"]["zip"] = UpdateJson::object(); }, 0},
      {"sha256 of 63 digits", [](UpdateJson& m) { m["components"]["client"]["sha256"] = kH1.substr(1); }, 0},
      {"sha256 not hex", [](UpdateJson& m) { m["supervisor_sha256"] = std::string(64, 'g'); }, 0},
      {"file name with ..", [](UpdateJson& m) { m["components"]["themes"]["file"] = "../themes.zip"; }, 0},
      {"three components without themes",
       [](UpdateJson& m) {
         m["components"].erase("themes");
         // Puts the count back to three, so a check that merely counted components would let this
         // through.
         m["components"]["other"] = UpdateJson::object();
       },
       0},
      {"client missing", [](UpdateJson& m) { m["components"].erase("client"); }, 0},
      {"themes without fonts_notice", [](UpdateJson& m) { m["components"]["themes"].erase("fonts_notice"); }, 0},
      {"release notes of 2048 characters", [](UpdateJson& m) { m["release_notes"] = std::string(2048, 'n'); }, 0},
      {"release notes of 2047 characters", [](UpdateJson& m) { m["release_notes"] = std::string(2047, 'n'); }, 1},
  };
  for (const ManifestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every case, so that edits do not add up and a verdict belongs to the one
    // change named in the trace.
    UpdateJson m = good_manifest();
    c.change(m);
    EXPECT_EQ(c.want, validate(text_of(m)));
  }
}

// Edits the text because parsing would drop what is tested here. For the trailing comma, the first
// "}}}" in the compact text is at its very end, closing themes, components and root; "},}}" puts
// the comma after the last component.
TEST_F(UpdateManifestTest, RawTextRules) {
  const std::string good = text_of(good_manifest());
  struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"repeated root key", replace_once(good, "\"release_notes\"", "\"release_notes\":\"a\",\"release_notes\"")},
      {"repeated nested key",
       replace_once(good, "\"platform\":\"win-x64\"", "\"platform\":\"win-x64\",\"platform\":\"win-x64\"")},
      {"escaped / in download_base", replace_once(good, "\"" BASE "\"", "\"https:\\/\\/127.0.0.1:44380\\/bin\\/\"")},
      {"escaped character in a digest",
       replace_once(good, "\"server_sha256\":\"" + kH2 + "\"", "\"server_sha256\":\"\\u0042" + kH2.substr(1) + "\"")},
      {"trailing comma", replace_once(good, "}}}", "},}}")},
      {"comment", "/* c */" + good},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, validate(c.text));
  }
  // The escaped texts are still valid JSON with the same values: only the
  // raw-text check refuses them.
  UpdateJson parsed;
  // Index 2 is the escaped download_base, so a row added above it would change what is checked
  // here. JSON reads \/ as a plain /, hence the equal values.
  ASSERT_EQ(UPDATE_JSON_OK, update_json_parse(refused[2].text.data(), refused[2].text.size(), &parsed));
  EXPECT_EQ(good_manifest(), parsed);
  // White space between the members is fine.
  EXPECT_EQ(1, validate(good_manifest().dump(2)));
}

TEST_F(UpdateManifestTest, FailureMessageAndLog) {
  std::unique_ptr<UpdateManifest> m(new UpdateManifest);
  // Fills the record with non-zero bytes, so the zeros expected after the failure must come from
  // the validator.
  memset(m.get(), 0x5a, sizeof *m);
  // A well-formed JSON object, so it is refused for its members and not for its syntax.
  const std::string bad = "{\"version\":1}";
  char message[64] = "";
  EXPECT_EQ(0, update_manifest_validate(bad.data(), bad.size(), m.get(), message, sizeof message));
  EXPECT_STREQ(UPDATE_MANIFEST_MESSAGE, message);
  EXPECT_EQ(0, m->download_base[0]);
  EXPECT_EQ(0u, m->components[COMPONENT_SERVER].file_count);
  const std::string good = text_of(good_manifest());
  // The text is valid here, so the null record alone causes the refusal.
  EXPECT_EQ(0, update_manifest_validate(good.data(), good.size(), nullptr, message, sizeof message));
  EXPECT_STREQ(UPDATE_MANIFEST_MESSAGE, message);

  LogCapture log;
  EXPECT_EQ(0, update_manifest_v2_accept(bad.data(), bad.size()));
  // The logger masks text arguments, so only the fixed part shows.
  EXPECT_EQ(1, log.count("Rejected v2 update manifest: ", LOG_WARN));
  EXPECT_EQ(1, update_manifest_v2_accept(good.data(), good.size()));
  // Still 1 after the accepted text: acceptance adds no rejection line.
  EXPECT_EQ(1, log.count("Rejected v2 update manifest"));
}

// The kind depends on which root members exist, not on whether they are valid: {"components":{}}
// is kind 1 and still refused. The third case has both legacy keys, yet its manifest_version binds
// it to the component rules, with no fallback to legacy. The legacy text is accepted here although
// it has no package digest, which legacy_manifest_parse requires, so publication is the looser
// check.
TEST_F(UpdateManifestTest, KindAndPublicationCheck) {
  const std::string legacy = "{\"version\":\"2026.11.01\",\"binaries\":{\"exe\":{}}}";
  struct {
    std::string text;
    int kind;
    int accepted;
  } cases[] = {
      {text_of(good_manifest()), 1, 1},
      {"{\"components\":{}}", 1, 0},
      {"{\"manifest_version\":2,\"version\":\"x\",\"binaries\":1}", 1, 0},
      {legacy, 0, 1},
      {"{\"version\":\"2026.11.01\"}", 0, 0},
      {"{\"binaries\":{}}", 0, 0},
      {"[\"version\",\"binaries\"]", -1, 0},
      {"\"version\" \"binaries\"", -1, 0},
      {"", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.kind, update_manifest_kind(c.text.data(), c.text.size()));
    EXPECT_EQ(c.accepted, update_manifest_publication_check(c.text.data(), c.text.size()));
  }
  // A null text is refused even when the length claims there are bytes.
  EXPECT_EQ(0, update_manifest_publication_check(nullptr, 5));
  // Longest accepted text, and one byte more.
  std::string padded = legacy;
  // The 19 bytes are the 17 of "release_notes":" and the 2 of the closing quote and comma.
  // Inserted after the opening brace, the member brings the text to exactly
  // UPDATE_MANIFEST_MAX_BYTES.
  padded.insert(1, "\"release_notes\":\"" + std::string(65536 - legacy.size() - 19, 'n') + "\",");
  ASSERT_EQ(65536u, padded.size());
  EXPECT_EQ(1, update_manifest_publication_check(padded.data(), padded.size()));
  // The notes begin at offset 18, so offset 20 is inside them. The text remains valid JSON, now
  // 65537 bytes long, and its length is the one thing left to refuse.
  padded.insert(20, "n");
  EXPECT_EQ(0, update_manifest_publication_check(padded.data(), padded.size()));
}

// `exe_members` is raw JSON text placed between the braces of "exe", so a caller can leave members
// out or malform them. The release notes contain escaped quotes to exercise unescaping.
std::string legacy_text(const std::string& exe_members, const std::string& server_sha = std::string(64, 'a')) {
  return "{\"version\":\"2026.11.01\",\"release_notes\":\"Fixes \\\"quoted\\\"\",\"binaries\":{\"exe\":{" +
         exe_members + "}},\"server_sha256\":\"" + server_sha + "\",\"supervisor_sha256\":\"" + std::string(64, 'B') +
         "\",\"control_sha256\":\"" + std::string(64, '0') + "\"}";
}

TEST_F(UpdateManifestTest, LegacyManifest) {
  const std::string sha = "\"sha256\":\"" + std::string(64, 'f') + "\"";
  LegacyManifest m;
  ASSERT_EQ(1, legacy_manifest_parse(legacy_text(sha + ",\"size\":4096,\"filename\":\"Ombrix-new.exe\"").c_str(), &m));
  EXPECT_STREQ("2026.11.01", m.version);
  EXPECT_STREQ("Ombrix-new.exe", m.filename);
  EXPECT_EQ(4096u, m.size);
  EXPECT_EQ(std::string(64, 'f'), m.sha256);
  EXPECT_STREQ("Fixes \"quoted\"", m.release_notes);
  EXPECT_STREQ(BASE, m.download_base);  // absent: the allowed base
  EXPECT_EQ(std::string(64, 'B'), m.supervisor_sha256);
  EXPECT_EQ(0, m.component_plan);

  // Without "filename" the package is named by its version; no size reads 0.
  ASSERT_EQ(1, legacy_manifest_parse(legacy_text(sha).c_str(), &m));
  // `m` still holds the file name and size of the first parse, so these values also show that
  // nothing is carried over from one call to the next.
  EXPECT_STREQ("Ombrix.2026.11.01.exe", m.filename);
  EXPECT_EQ(0u, m.size);

  // The digest cases cover one digit too few, the right length with a character that is not
  // hexadecimal, and no package digest at all. The version of 32 characters would need 33 bytes
  // with its terminator, one more than LegacyManifest::version has.
  const std::string refused[] = {
      legacy_text(sha, std::string(63, 'a')),
      legacy_text(sha, std::string(63, 'a') + "x"),
      legacy_text("\"sha256\":\"" + std::string(63, 'f') + "\""),
      legacy_text("\"size\":1"),
      "{\"version\":\"" + std::string(32, '1') + "\",\"binaries\":{\"exe\":{" + sha + "}}}",
      "{\"version\":2026,\"binaries\":{\"exe\":{" + sha + "}}}",
      "{\"version\":\"2026.11.01\",\"binaries\":[]}",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    // Filled again for every text, so a zero version shows that this call cleared the record
    // despite failing.
    memset(&m, 0x5a, sizeof m);
    EXPECT_EQ(0, legacy_manifest_parse(text.c_str(), &m));
    EXPECT_EQ(0, m.version[0]);
  }
  EXPECT_EQ(0, legacy_manifest_parse(nullptr, &m));
}

// "." and ".." need no rule of their own: they end in '.', which is refused for any segment. The
// device check ignores case and looks at the part before the first '.', so "Con.txt" and "prn.x.y"
// fail. COM needs exactly one digit after it to be reserved, hence "COM", "COM10" and "COMA" pass.
TEST(UpdateRules, RelativePathsAndNames) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"", true},         {"a", true},        {"themes/dark-1.2_x/theme.txt", true},
      {"a.b.c", true},    {"/a", false},      {"a/", false},
      {"a//b", false},    {".", false},       {"..", false},
      {"a/../b", false},  {"name.", false},   {".hidden", true},
      {"a b", false},     {"a\\b", false},    {"con", false},
      {"Con.txt", false}, {"aux.txt", false}, {"NUL", false},
      {"prn.x.y", false}, {"COM1", false},    {"lpt9.log", false},
      {"COM", true},      {"COM10", true},    {"COMA", true},
      {"console", true},  {"x/AUX/y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.ok, update_relative_path_ok(c.text));
    // The two rules differ on the empty text, which is a valid relative path but not a name.
    EXPECT_EQ(c.ok && c.text[0] != '\0', update_name_ok(c.text));
  }
  EXPECT_FALSE(update_relative_path_ok(nullptr));
  // 255 characters is the longest name; with its terminator it fills a 256-byte field such as
  // ManifestFile::file.
  EXPECT_TRUE(update_name_ok(std::string(255, 'a').c_str()));
  EXPECT_FALSE(update_name_ok(std::string(256, 'a').c_str()));
}

TEST_F(UpdateManifestTest, UrlsAndTheDownloadSite) {
  EXPECT_TRUE(update_url_allowed(BASE));
  EXPECT_TRUE(update_url_allowed(BASE "current/Ombrix.exe"));
  // The limit of 255 counts the part after the base, not the whole URL.
  EXPECT_TRUE(update_url_allowed((BASE + std::string(255, 'a')).c_str()));
  EXPECT_FALSE(update_url_allowed((BASE + std::string(256, 'a')).c_str()));
  EXPECT_FALSE(update_url_allowed(BASE "../x"));
  EXPECT_FALSE(update_url_allowed(BASE "a//b"));
  EXPECT_FALSE(update_url_allowed(SITE "other/x"));
  EXPECT_FALSE(update_url_allowed("https://127.0.0.1:44380"));
  EXPECT_FALSE(update_url_allowed(nullptr));

  // In order: no scheme, a wrong scheme, no final slash, an empty host, a path after the host, an
  // empty port, a port of six digits and a space in the host.
  const char* refused[] = {"127.0.0.1/",   "ftp://127.0.0.1/",    "https://127.0.0.1",         "https:///",
                           "https://a/b/", "https://127.0.0.1:/", "https://127.0.0.1:123456/", "https://a b/"};
  for (const char* root : refused) {
    SCOPED_TRACE(root);
    EXPECT_EQ(-1, update_download_site_set(root));
  }
  char out[UPDATE_URL_SIZE];
  ASSERT_EQ(0, update_download_base(out, sizeof out));
  EXPECT_STREQ(BASE, out);  // the refusals changed nothing

  ASSERT_EQ(0, update_download_site_set("http://127.0.0.9:8080/"));
  // The allowed base is derived from the current root, so changing the root admits the new site
  // and shuts out the old one at once.
  EXPECT_TRUE(update_url_allowed("http://127.0.0.9:8080/bin/x.zip"));
  EXPECT_FALSE(update_url_allowed(BASE "x.zip"));
  ASSERT_EQ(0, update_download_site_set(nullptr));
  ASSERT_EQ(0, update_download_site_root(out, sizeof out));
  EXPECT_STREQ(UPDATE_DOWNLOAD_SITE_DEFAULT, out);
  // Five bytes cannot hold the root. `out` still has the full root from the call before, so the
  // empty string below shows that it was cleared and not left stale or cut short.
  EXPECT_EQ(-1, update_download_site_root(out, 5));
  EXPECT_STREQ("", out);
}

// Here the outermost array is the value of "a" at depth 1, so nested(n) puts its innermost array
// at depth n: 11 passes and 12 is refused. In the manifest table "deep" starts at depth 3, which
// is why the same limit falls between nested(9) and nested(10) there.
TEST(UpdateJsonTree, DepthAndRepeatedKeys) {
  UpdateJson v;
  // The root is depth 0: a non-empty container at depth 12 is refused.
  const std::string eleven = "{\"a\":" + nested(11).dump() + "}";  // innermost array at depth 11
  const std::string twelve = "{\"a\":" + nested(12).dump() + "}";
  const std::string empty_at_twelve = "{\"a\":" + std::string(12, '[') + std::string(12, ']') + "}";
  EXPECT_EQ(UPDATE_JSON_OK, update_json_parse(eleven.data(), eleven.size(), &v));
  EXPECT_TRUE(json_tree_check(v, 0));
  EXPECT_EQ(UPDATE_JSON_OK, update_json_parse(empty_at_twelve.data(), empty_at_twelve.size(), &v));
  EXPECT_EQ(UPDATE_JSON_TREE, update_json_parse(twelve.data(), twelve.size(), &v));
  // Values built in code do not pass through the parser, so these two lines test json_tree_check
  // on its own.
  EXPECT_FALSE(json_tree_check(UpdateJson{{"a", nested(12)}}, 0));
  EXPECT_TRUE(json_tree_check(UpdateJson{{"a", nested(11)}}, 0));

  // Deep text is cut where the rule stops it, never built whole.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  EXPECT_EQ(UPDATE_JSON_TREE, update_json_parse(deep.data(), deep.size(), &v));
  // One closing bracket is missing, so the text is both too deep and malformed. The syntax result
  // wins, which means the parser has to read on to the end after it meets the depth limit.
  const std::string deep_bad = std::string(30000, '[') + std::string(29999, ']');
  EXPECT_EQ(UPDATE_JSON_SYNTAX, update_json_parse(deep_bad.data(), deep_bad.size(), &v));

  // The repeats are at the root, in a nested object with another key between them, and in an
  // object inside an array. Different values for the repeated key do not excuse it.
  const char* repeated[] = {"{\"a\":1,\"a\":1}", "{\"a\":{\"b\":1,\"c\":2,\"b\":3}}", "[{\"k\":1,\"k\":1}]"};
  for (const char* text : repeated) {
    SCOPED_TRACE(text);
    EXPECT_EQ(UPDATE_JSON_TREE, update_json_parse(text, strlen(text), &v));
  }
  // Keys must be unique within one object. The same "k" in sibling objects, in a parent and in
  // array elements is no repeat.
  const char* fine = "{\"a\":{\"k\":1},\"b\":{\"k\":1},\"k\":[{\"k\":1},{\"k\":2}]}";
  EXPECT_EQ(UPDATE_JSON_OK, update_json_parse(fine, strlen(fine), &v));
  // The fifth text holds the byte 0xFF, which cannot occur in UTF-8; the last one has text after a
  // complete value.
  const char* syntax[] = {"", "{", "{\"a\":1,}", "{'a':1}", "{\"a\":\"\xff\"}", "{\"a\":1} x"};
  for (const char* text : syntax) {
    SCOPED_TRACE(text);
    EXPECT_EQ(UPDATE_JSON_SYNTAX, update_json_parse(text, strlen(text), &v));
  }

  // The way the number is written decides, not its value: 2.0 and 2e0 equal 2 but parse as
  // floating-point numbers and are refused. The manifest table expects the same for a
  // manifest_version of 2.0.
  uint64_t n = 0;
  EXPECT_TRUE(update_json_unsigned(UpdateJson::parse("2"), &n));
  EXPECT_EQ(2u, n);
  EXPECT_FALSE(update_json_unsigned(UpdateJson::parse("2.0"), &n));
  EXPECT_FALSE(update_json_unsigned(UpdateJson::parse("\"2\""), &n));
  EXPECT_FALSE(update_json_unsigned(UpdateJson::parse("-2"), &n));
  EXPECT_FALSE(update_json_unsigned(UpdateJson::parse("2e0"), &n));
}

}  // namespace
