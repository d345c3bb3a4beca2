// The configuration file: line index, value rules and their messages, the
// default text, the older line reader, finding the file and the checks made
// before a launch (with real vault files).
#include "hosting/server_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "core/consensus_fetch.h"
#include "hosting/config_edit.h"
#include "hosting/vault.h"
#include "testing/fs_test_support.h"

namespace {

// The size test comes first because the subtraction is unsigned: a text shorter than the tail
// would wrap round to a huge position.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Each test gets its own folder and file path. parse() writes the text there, reads it back
// through server_config_read and leaves the outcome in config_, settings_ and existed_, so a test
// can look at the fields after the call. A later parse() replaces both the file and these results.
class ServerConfigFile : public ::testing::Test {
 protected:
  // Parses `text` written to the test file; the message on failure.
  // The text is refused with the message "<path><where>".
  void expect_refused(const std::string& text, const std::string& where) {
    // The whole message is compared, with the file path put in front, so `where` starts at the
    // colon after the path, as in ":5: duplicate key ...". A message that carries no path, such as
    // the one for too many lines, has to be checked through parse() instead.
    std::string message;
    EXPECT_EQ(parse(text, &message), -1);
    EXPECT_EQ(message, path_ + where);
  }
  int parse(const std::string& text, std::string* message = nullptr) {
    // EXPECT is used because the fatal ASSERT macros return without a value and so do not compile
    // in a function that returns int.
    EXPECT_TRUE(test_write_file(path_, text));
    // Starts empty, so a read that writes no message hands back an empty string and not stray
    // stack bytes.
    char err[SERVER_CONFIG_ERROR_SIZE] = "";
    const int rc = server_config_read(path_.c_str(), &config_, &settings_, &existed_, err, sizeof err);
    if (message != nullptr) *message = err;
    return rc;
  }

  TestDir dir_{"server_config"};
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string path_ = dir_.file(SERVER_CONFIG_FILE_NAME);
  ServerConfig config_{};
  HostingSettings settings_{};
  // Starts at -1, which is neither answer, so a test that finds 0 or 1 knows the reader has set
  // it.
  int existed_ = -1;
};

TEST_F(ServerConfigFile, DefaultTextParsesToTheDefaultsWithItsTwoValues) {
  const std::string text = server_config_default_text();
  size_t lines = 0;
  // The comparison adds 1 for each line end, so the sum is the number of finished lines.
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, (size_t)SERVER_CONFIG_DEFAULT_LINES);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // A reverse search limited to position 0 can match only at the very start, so a result of 0
  // means the text begins with this heading.
  EXPECT_EQ(text.rfind("# ombrix-server configuration.\n#\n", 0), 0u);
  EXPECT_NE(text.find("\n# storage_dir = C:/OmbrixServer\n"), std::string::npos);
  // The connectivity address is node 0's file service on this machine.
  const std::string service = std::string("https://" CONSENSUS_HOST_TEMPLATE_DEFAULT ":") +
                              std::to_string(CONSENSUS_PORT_BASE_DEFAULT) + "/service/ombrix-server-test";
  EXPECT_EQ(server_config_connectivity_default(), service);
  EXPECT_NE(text.find("\nconnectivity_service = " + service + "\n\n"), std::string::npos);
  EXPECT_TRUE(ends_with(text,
                        "public bind alone never means the server is reachable from outside.\n"
                        "port_forward_ack = false\n"));

  ASSERT_EQ(parse(text), 0);
  ServerConfig defaults;
  HostingSettings hosting;
  server_config_defaults(&defaults);
  server_config_hosting_defaults(&hosting);
  // The default text differs from the built-in defaults in two values, denomination 3 and version
  // 2. The expected structs are patched with them before the comparison; a new differing value in
  // the default text needs a patch here too.
  defaults.cs_denomination = 3;
  hosting.config_version = 2;
  // The structs are compared byte by byte, including what follows the end of each string. The
  // defaults functions must therefore fill the whole struct, since `defaults` and `hosting` start
  // uninitialised here.
  EXPECT_EQ(memcmp(&config_, &defaults, sizeof defaults), 0);
  EXPECT_EQ(memcmp(&settings_, &hosting, sizeof hosting), 0);
  EXPECT_EQ(existed_, 1);
  EXPECT_STREQ(settings_.connectivity_service, server_config_connectivity_default());
}

TEST_F(ServerConfigFile, MissingFileGivesTheDefaults) {
  // A value other than the default is planted first, so the port check below proves that the
  // reader resets the struct when there is no file.
  config_.port = 1;
  char err[SERVER_CONFIG_ERROR_SIZE] = "";
  ASSERT_EQ(server_config_read(path_.c_str(), &config_, &settings_, &existed_, err, sizeof err), 0);
  EXPECT_EQ(existed_, 0);
  EXPECT_EQ(config_.port, SERVER_CONFIG_DEFAULT_PORT);
  EXPECT_EQ(settings_.config_version, 1);
  EXPECT_EQ(settings_.autostart, 1);
  EXPECT_EQ(settings_.hosting_enabled, 0);
}

TEST_F(ServerConfigFile, ByteOrderMarkIsSkippedButHashed) {
  const std::string body = "port = 9000\nbogus\n";
  std::string message;
  ASSERT_EQ(parse("\xEF\xBB\xBF" + body, &message), -1);
  EXPECT_EQ(message, path_ + ":2: not a 'key = value' line");  // the first line after the mark is line 1

  // The escape may run straight into the word because 'p' is not a hex digit, so it ends after BF.
  ASSERT_EQ(parse("\xEF\xBB\xBFport = 9000\n"), 0);
  EXPECT_EQ(config_.port, 9000);
  ConfigDocument* with = new ConfigDocument();
  ConfigDocument* without = new ConfigDocument();
  char err[SERVER_CONFIG_ERROR_SIZE];
  ASSERT_EQ(config_doc_read(path_.c_str(), with, err, sizeof err), 0);
  // 12 is the byte count of this line with its line end. The same line behind the three-byte mark
  // is 15 bytes, the length hashed further down.
  ASSERT_EQ(config_doc_from_text(without, nullptr, "port = 9000\n", 12, err, sizeof err), 0);
  EXPECT_EQ(with->bom, 1);
  EXPECT_EQ(with->line_count, 1u);
  // Both documents hold the same setting, yet their digests differ because the mark is part of the
  // hashed bytes. Adding or removing it therefore counts as a change of the file.
  EXPECT_NE(std::string(with->hash), std::string(without->hash));
  // Room for 64 hex digits of a SHA-256 and the terminator.
  char hash[65];
  ASSERT_EQ(server_config_sha256_hex("\xEF\xBB\xBFport = 9000\n", 15, hash), 0);
  EXPECT_STREQ(with->hash, hash);
  config_doc_free(with);
  config_doc_free(without);
  delete with;
  delete without;
}

TEST_F(ServerConfigFile, ValueEndsAtACommentAfterABlank) {
  // A blank before '#' starts the comment, and the blanks in front of it are dropped too, so "8080
  // \t # the listener" gives 8080.
  ASSERT_EQ(parse("port = 8080 \t # the listener\nstorage_dir = #folder\n"), 0);
  EXPECT_EQ(config_.port, 8080);
  EXPECT_STREQ(config_.storage_dir, "#folder");  // a leading '#' belongs to the value

  std::string message;
  // Without a blank before it the '#' stays in the value, so the port rule sees '8080#note' and
  // refuses it.
  ASSERT_EQ(parse("port = 8080#note\n", &message), -1);
  EXPECT_TRUE(ends_with(message, "port: '8080#note' is not 1..65535")) << message;
  EXPECT_EQ(message.rfind(path_ + ":1: ", 0), 0u);
}

TEST_F(ServerConfigFile, DuplicatesAndUnknownKeysNameTheirFirstLine) {
  expect_refused("# c\nport = 1\n\nkey_id = 2\nport = 2\n", ":5: duplicate key 'port' (first set on line 2)");
  expect_refused("\nmystery = 1\nmystery = 2\n", ":2: unknown key 'mystery'");
  expect_refused("hosting_enabled = yes\nhosting_enabled = no\n",
                 ":2: duplicate key 'hosting_enabled' (first set on line 1)");
}

TEST_F(ServerConfigFile, LineAndSizeLimits) {
  std::string lines;
  for (int i = 0; i < SERVER_CONFIG_MAX_LINES; i++) lines += "#\n";
  EXPECT_EQ(parse(lines), 0);
  std::string message;
  // The extra "#" has no line end but still counts as a line, which makes one more than the limit.
  EXPECT_EQ(parse(lines + "#", &message), -1);
  EXPECT_EQ(message, "configuration has too many lines");

  // Two bytes of "# ", MAX - 3 of filler and one line end add up to exactly the limit, so one more
  // byte must be refused.
  std::string big = "# " + std::string(SERVER_CONFIG_MAX_BYTES - 3, 'x') + "\n";
  ASSERT_EQ(big.size(), (size_t)SERVER_CONFIG_MAX_BYTES);
  EXPECT_EQ(parse(big), 0);
  expect_refused(big + "\n", ": larger than 1 MiB");

  expect_refused("storage_dir = " + std::string(512, 'a') + "\n", ":1: value is too long");
  // An overlong key fails as a malformed line, before it is ever looked up as an unknown key.
  expect_refused(std::string(64, 'k') + " = 1\n", ":1: not a 'key = value' line");
  expect_refused("= 1\n", ":1: not a 'key = value' line");
  expect_refused("storage_dir =\n", ":1: storage_dir: value is empty");
}

TEST_F(ServerConfigFile, ValueRules) {
  struct Case {
    const char* key;
    const char* value;
    bool accepted;
  };
  // Numbers may have blanks in front, but a plus sign, a hex prefix or trailing letters are
  // refused; a minus sign passes only where the range goes below zero, as for cs_denomination.
  // Limits are tried on both sides: 4294967295 passes and 4294967296 does not. Booleans are
  // matched by case, so "yes" passes and "TRUE" does not.
  const Case cases[] = {
      {"cs_serial", " \t7", true},
      {"cs_serial", "+7", false},
      {"cs_serial", "-7", false},
      {"cs_serial", "0", false},
      {"cs_serial", "4294967295", true},
      {"cs_serial", "4294967296", false},
      {"port", "0x50", false},
      {"port", "80a", false},
      {"port", "65535", true},
      {"port", "65536", false},
      {"port", " 80", true},
      {"node_id", "-1", false},
      {"node_id", "255", true},
      {"key_id", "0", false},
      {"cs_denomination", "-128", true},
      {"cs_denomination", "128", false},
      {"max_sessions", "1000001", false},
      {"session_ttl_sec", "2592000", true},
      {"require_control_token", "TRUE", false},
      {"require_control_token", "on", false},
      {"require_control_token", "yes", true},
      {"require_control_token", "0", true},
      {"bind_address", "localhost", false},
      {"bind_address", "0.0.0.0", true},
      {"wallets_root", "", false},
      {"kaldu_map_file", "/m", true},
      {"config_version", "", false},
  };
  for (const Case& c : cases) {
    ServerConfig config;
    // Fresh defaults for each case keep an accepted value from leaking into the next one.
    server_config_defaults(&config);
    const ServerConfig before = config;
    char err[SERVER_CONFIG_ERROR_SIZE] = "";
    const int rc = server_config_set_key(&config, c.key, c.value, err, sizeof err);
    EXPECT_EQ(rc == 0, c.accepted) << c.key << " = '" << c.value << "': " << err;
    if (rc != 0) {
      // A refused value must leave the struct exactly as it was, so a caller can go on using it
      // after the error.
      EXPECT_EQ(memcmp(&before, &config, sizeof config), 0) << c.key;
    }
  }
  char err[SERVER_CONFIG_ERROR_SIZE] = "";
  ServerConfig config;
  server_config_defaults(&config);
  ASSERT_EQ(server_config_set_key(&config, "cs_serial", "-7", err, sizeof err), -1);
  EXPECT_STREQ(err, "cs_serial: '-7' is not 1..4294967295 (D-P.1 requires a non-zero serial)");
  ASSERT_EQ(server_config_set_key(&config, "require_control_token", "TRUE", err, sizeof err), -1);
  EXPECT_STREQ(err, "require_control_token: 'TRUE' is not a boolean (true/false, 1/0, yes/no)");
  ASSERT_EQ(server_config_set_key(&config, "config_version", "2", err, sizeof err), -1);
  EXPECT_STREQ(err, "unknown key 'config_version'");  // hosting keys only in documents
  ASSERT_EQ(server_config_set_key(nullptr, "port", "1", err, sizeof err), -1);
  EXPECT_STREQ(err, "internal: null argument");
}

TEST_F(ServerConfigFile, HostingKeyRules) {
  std::string message;
  // A blank public_ip_override is accepted and stands for automatic detection, unlike storage_dir,
  // where an empty value is an error. A file without config_version counts as version 1, although
  // the default text writes 2.
  EXPECT_EQ(parse("hyl_enabled = yes\nautostart = 0\npublic_ip_override =\n"), 0);
  EXPECT_EQ(settings_.hyl_enabled, 1);
  EXPECT_EQ(settings_.autostart, 0);
  EXPECT_EQ(settings_.public_ip_override[0], '\0');
  EXPECT_EQ(settings_.config_version, 1);

  EXPECT_EQ(parse("config_version = 3\n", &message), -1);
  EXPECT_TRUE(ends_with(message, "config_version: '3' is not 1..2")) << message;
  EXPECT_EQ(parse("config_version = +2\n", &message), -1);
  EXPECT_EQ(parse("hosting_enabled = TRUE\n", &message), -1);
  EXPECT_EQ(message, path_ + ":1: hosting_enabled: 'TRUE' is not a boolean (true/false, 1/0, yes/no)");
  EXPECT_EQ(parse("public_ip_override = example.net\n", &message), -1);
  EXPECT_TRUE(ends_with(message, "is not an IPv4 literal (blank means automatic detection)"));

  // Each address breaks one rule: no host, not https, a query, a fragment, a user name. All of
  // them must end in the same message.
  const char* services[] = {"https://", "http://127.0.0.1/x", "https://h/x?y", "https://h/x#y", "https://u@h/"};
  for (const char* s : services) {
    EXPECT_EQ(parse(std::string("connectivity_service = ") + s + "\n", &message), -1) << s;
    EXPECT_TRUE(ends_with(message,
                          "connectivity_service: must be an https:// address without query, fragment or "
                          "credentials"))
        << message;
  }
  ASSERT_EQ(parse("connectivity_service = https://127.0.0.9:1/service/x\n"), 0);
  EXPECT_STREQ(settings_.connectivity_service, "https://127.0.0.9:1/service/x");
}

TEST_F(ServerConfigFile, OlderLineReaderTakesAnIndentedHashAsAKey) {
  const std::string text = "  # port = 1\n";
  // The same bytes go through both readers. The document parser skips the indented comment, while
  // the older reader trims the blanks and takes "# port" as the key.
  EXPECT_EQ(parse(text), 0);  // a comment for the document parser
  ServerConfig config;
  server_config_defaults(&config);
  char err[SERVER_CONFIG_ERROR_SIZE] = "";
  int existed = 0;
  ASSERT_EQ(server_config_load(&config, path_.c_str(), &existed, err, sizeof err), -1);
  EXPECT_EQ(std::string(err), path_ + ":1: unknown key '# port'");
  // The file was found, so the flag is 1 even though loading failed.
  EXPECT_EQ(existed, 1);

  ASSERT_TRUE(test_write_file(path_, "# c\n\nport = 9001 # x\r\nstorage_dir=/s\nkey_id = 0\n"));
  server_config_defaults(&config);
  ASSERT_EQ(server_config_load(&config, path_.c_str(), &existed, err, sizeof err), -1);
  EXPECT_EQ(std::string(err), path_ + ":5: key_id: '0' is not 1..255");
  EXPECT_EQ(config.port, 9001);  // lines before the failing one stay applied
  EXPECT_STREQ(config.storage_dir, "/s");
  ASSERT_TRUE(test_write_file(path_, " = 1\n"));
  ASSERT_EQ(server_config_load(&config, path_.c_str(), &existed, err, sizeof err), -1);
  // The older reader has its own message here; the document parser calls such a line not a 'key =
  // value' line.
  EXPECT_EQ(std::string(err), path_ + ":1: empty key");
  ASSERT_EQ(server_config_load(&config, dir_.file("none").c_str(), &existed, err, sizeof err), 0);
  EXPECT_EQ(existed, 0);
}

TEST_F(ServerConfigFile, LineIndexAndGet) {
  ConfigDocument* doc = new ConfigDocument();
  char err[SERVER_CONFIG_ERROR_SIZE];
  // Mixed line ends on purpose: two CRLF, one LF and a last line that ends in a bare CR. One CRLF
  // is enough to set the crlf flag, and the unfinished last line still counts as the fourth.
  const std::string text = "a = 1\r\nb = x # c\r\n#\nb = 2\r";
  ASSERT_EQ(config_doc_from_text(doc, "p", text.data(), text.size(), err, sizeof err), 0);
  EXPECT_EQ(doc->line_count, 4u);
  EXPECT_EQ(doc->crlf, 1);
  EXPECT_EQ(doc->existed, 0);
  char value[8];
  ASSERT_EQ(config_doc_get(doc, "b", value, sizeof value), 0);
  EXPECT_STREQ(value, "2");  // the last setting, without the final CR
  ASSERT_EQ(config_doc_get(doc, "a", value, sizeof value), 0);
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(config_doc_get(doc, "c", value, sizeof value), -1);
  // One byte holds only the terminator, so the value "1" does not fit and the call fails instead
  // of cutting it short.
  EXPECT_EQ(config_doc_get(doc, "a", value, 1), -1);
  config_doc_free(doc);
  EXPECT_EQ(config_doc_from_text(doc, nullptr, nullptr, 0, err, sizeof err), -1);
  EXPECT_STREQ(err, "internal: bad document text");
  delete doc;
}

TEST_F(ServerConfigFile, ValidationIdentityAndPaths) {
  ServerConfig config;
  server_config_defaults(&config);
  char err[SERVER_CONFIG_ERROR_SIZE] = "";
  // The folder is checked before the serial, so with both missing the message is about
  // storage_dir.
  ASSERT_EQ(server_config_validate(&config, err, sizeof err), -1);
  EXPECT_STREQ(err, "storage_dir is required (config file or --storage-dir)");
  strcpy(config.storage_dir, "/srv/box/");
  ASSERT_EQ(server_config_validate(&config, err, sizeof err), -1);
  EXPECT_STREQ(err, "cs_serial is required and must be non-zero (D-P.1)");
  ContentServerIdentity id;
  // No identity can be made while the serial is still zero.
  EXPECT_EQ(server_config_cs_id(&config, &id), -1);
  config.cs_serial = 0x01020304;
  config.cs_denomination = 4;
  EXPECT_EQ(server_config_validate(&config, err, sizeof err), 0);
  ASSERT_EQ(server_config_cs_id(&config, &id), 0);
  // The denomination comes first, then the serial with its high byte first: 0x01020304 gives 1, 2,
  // 3, 4. The remaining eleven bytes are zero.
  const uint8_t expected[16] = {4, 1, 2, 3, 4};
  EXPECT_EQ(memcmp(id.bytes, expected, 16), 0);
  char path[32];
  // The folder already ends in '/', and no second one is added.
  ASSERT_EQ(server_config_storage_path(&config, "cs_vault.bin", path, sizeof path), 0);
  EXPECT_STREQ(path, "/srv/box/cs_vault.bin");
  // The path is 21 characters long and needs 22 bytes with its terminator, so a buffer of 21 must
  // fail.
  EXPECT_EQ(server_config_storage_path(&config, "cs_vault.bin", path, 21), -1);
  EXPECT_EQ(server_config_is_server_key("wallets_root"), 1);
  EXPECT_EQ(server_config_is_hosting_key("wallets_root"), 0);
  EXPECT_EQ(server_config_is_hosting_key("port_forward_ack"), 1);
}

TEST_F(ServerConfigFile, LocatePrefersTheStorageFolder) {
  char out[SERVER_CONFIG_LOCATE_MAX + 1];
  const std::string data = dir_.file("data"), storage = dir_.file("store");
  // Neither folder exists yet, so the result is the place where the file would go under the data
  // folder, not proof that it is there.
  ASSERT_EQ(server_config_locate(data.c_str(), storage.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), data + "/Server/ombrix-server.conf");
  ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
  ASSERT_TRUE(test_write_file(storage + "/ombrix-server.conf", "#\n"));
  ASSERT_EQ(server_config_locate(data.c_str(), storage.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), storage + "/ombrix-server.conf");
  // With no data folder and no storage folder there is nothing to build a path from.
  EXPECT_EQ(server_config_locate("", nullptr, out, sizeof out), -1);
}

// Adds a storage folder with a real vault file in it. write_config() and save_vault() each set one
// side of the identity, so a test can make the two agree or differ in a single field before it
// calls check().
class LaunchCheck : public ServerConfigFile {
 protected:
  void SetUp() override {
    storage_ = dir_.file("store");
    vault_ = storage_ + "/" VAULT_FILE_NAME;
  }
  // A configuration for DN `dn` serial 77 key id 1 on the storage folder.
  void write_config(int dn) {
    // key_id is left out, so the default applies; the accepting test pairs it with a vault slot of
    // key id 1.
    ASSERT_TRUE(test_write_file(path_, "storage_dir = " + storage_ + "\ncs_denomination = " + std::to_string(dn) +
                                           "\ncs_serial = 77\nhosting_enabled = true\n"));
  }
  void save_vault(uint8_t dn, uint32_t serial, uint8_t key_id) {
    VaultKeySet set;
    vault_init(&set);
    // Same layout as the configured identity: denomination in byte 0, serial in bytes 1 to 4 with
    // the high byte first. Only the two low bytes of the serial are written, which is enough for
    // 77 and 78.
    set.identity[0] = dn;
    set.identity[4] = (uint8_t)serial;
    set.identity[3] = (uint8_t)(serial >> 8);
    VaultKeySlot slot{};
    slot.key_id = key_id;
    ASSERT_EQ(vault_put_key(&set, &slot), 0);
    ASSERT_EQ(vault_save(&set, vault_.c_str()), 0);
    vault_release(&set);
  }
  int check(std::string* message, HostingSettings* settings = nullptr) {
    char err[SERVER_CONFIG_ERROR_SIZE] = "";
    const int rc = server_config_check_for_launch(path_.c_str(), 1, settings, err, sizeof err);
    *message = err;
    return rc;
  }
  std::string storage_, vault_;
};

TEST_F(LaunchCheck, AcceptsAnOwnerOnlyVaultOfThisIdentity) {
  std::string message;
  // Nothing has been written yet. For a launch a missing file is an error, whereas
  // server_config_read answers it with the defaults.
  ASSERT_EQ(check(&message), -1);
  EXPECT_EQ(message, path_ + ": no configuration file (run --write-default-config to create one)");
  write_config(3);
  save_vault(3, 77, 1);
  HostingSettings settings{};
  ASSERT_EQ(check(&message, &settings), 0) << message;
  EXPECT_EQ(settings.hosting_enabled, 1);
  char err[SERVER_CONFIG_ERROR_SIZE];
  // The settings output is optional, so null is passed here.
  EXPECT_EQ(server_config_check_for_launch(path_.c_str(), 0, nullptr, err, sizeof err), 0);
}

TEST_F(LaunchCheck, RefusesClassTwoOtherIdentitiesAndLooseVaults) {
  std::string message;
  write_config(2);
  // The vault matches the configuration, so the denomination is the only ground for refusal.
  save_vault(2, 77, 1);
  ASSERT_EQ(check(&message), -1);
  EXPECT_EQ(message,
            "hosting requires a Mega (1,000 TK, cs_denomination 3), Giga (4) or Epic (5) mailbox coin; "
            "cs_denomination is 2");

  const std::string no_keys =
      "no provisioned master keys for this identity and key_id in " + vault_ + "; run ombrix-server --provision";
  // From here the configuration stays at denomination 3, serial 77, key id 1, and each vault
  // differs from it in one field: denomination, then serial, then key id. All three give the same
  // message.
  write_config(3);
  ASSERT_EQ(check(&message), -1);  // DN 2's vault
  EXPECT_EQ(message, no_keys);
  save_vault(3, 78, 1);
  ASSERT_EQ(check(&message), -1);
  EXPECT_EQ(message, no_keys);
  save_vault(3, 77, 2);
  ASSERT_EQ(check(&message), -1);
  EXPECT_EQ(message, no_keys);

  // The matching vault is put back first, so the group read bit added next is the only thing left
  // to refuse. The mode is changed after saving because saving writes the file.
  save_vault(3, 77, 1);
  ASSERT_EQ(chmod(vault_.c_str(), 0640), 0);
  ASSERT_EQ(check(&message), -1);
  EXPECT_EQ(message, vault_ + " must be readable by the owner only");
}

}  // namespace
