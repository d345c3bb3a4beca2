/*
 * Builds what a staging test runs against: a loopback download site over a temporary folder,
 * manifests and installed records filled in by hand, a transaction selected from the two, and a
 * reader for record files. SetUp starts the site and then points the download-site setting at it;
 * base() and manifest() read that setting back, so they belong between SetUp and TearDown. A test
 * can publish bytes, hand their hash and size to a setter, select against installed_records() and
 * look at the outcome with read_record(). The setters do not check that a file they describe was
 * published.
 */
#include "core/fs_durable.h"
#include "updates/update_staging_test_support.h"

#include <sys/stat.h>

#include <cstring>

#include "core/crypto.h"
#include "core/file_io.h"
#include "testnet/file_service.h"
#include "testing/log_test_support.h"
#include "updates/platform_file.h"
#include "updates/update_json.h"

std::string sha_of(const std::string& bytes) {
  // 64 hex digits and the terminating null.
  char out[65];
  EXPECT_EQ(RESULT_SUCCESS, sha256_hex(bytes.data(), bytes.size(), out));
  return out;
}

// Runs once, ahead of the first SetUp of the suite, so the install is done before any site starts.
void StagingSiteTest::SetUpTestSuite() { ASSERT_EQ(testnet_tls_ca_install(), RESULT_SUCCESS); }

void StagingSiteTest::SetUp() {
  test_quiet_log();
  ASSERT_EQ(RESULT_SUCCESS, file_io_make_dir(site_dir_.file("bin").c_str(), false));
  DownloadSiteOptions options{};
  options.folder = site_dir_.path().c_str();
  ASSERT_EQ(RESULT_SUCCESS, testnet_download_site_start(&options, &site_));
  // The root is asked of the running site, so this has to follow the start.
  ASSERT_EQ(0, update_download_site_set(testnet_download_site_root(site_)));
}

// The setting is cleared before the site stops, so it does not go on naming a stopped site. The
// free-space reset runs whether or not the test changed anything, which keeps one test from
// affecting the next.
void StagingSiteTest::TearDown() {
  fs_test_clear_free_space();
  update_download_site_set(nullptr);
  testnet_download_site_stop(site_);
}

std::string StagingSiteTest::base() const {
  char out[UPDATE_URL_SIZE];
  EXPECT_EQ(0, update_download_base(out, sizeof out));
  return out;
}

std::string StagingSiteTest::publish(const std::string& name, const std::string& bytes) {
  const std::string path = site_dir_.file("bin/" + name);
  // A name may hold folders of its own: "s/srv.bin" lands in "bin/s", which has to exist before
  // the file is written. The "bin/" prefix means there is a slash to find even for a plain name.
  const std::string parent = path.substr(0, path.rfind('/'));
  EXPECT_EQ(RESULT_SUCCESS, file_io_make_dir(parent.c_str(), true));
  EXPECT_TRUE(test_write_file(path, bytes));
  return bytes;
}

std::unique_ptr<UpdateManifest> StagingSiteTest::manifest() const {
  std::unique_ptr<UpdateManifest> m(new UpdateManifest);
  // Zeroes the whole struct, not just the pointer's size. Components that no setter touches keep a
  // file_count of 0 and an empty version.
  memset(m.get(), 0, sizeof *m);
  snprintf(m->download_base, sizeof m->download_base, "%s", base().c_str());
  return m;
}

static void set_file(ManifestFile* f, const char* logical, const char* file, const std::string& sha, uint64_t size) {
  // In these setters snprintf cuts a text that is too long for its field and still terminates it,
  // without failing the test.
  snprintf(f->logical_name, sizeof f->logical_name, "%s", logical);
  snprintf(f->file, sizeof f->file, "%s", file);
  snprintf(f->sha256, sizeof f->sha256, "%s", sha.c_str());
  f->size = size;
}

// A component of one file.
static void set_single_file(ManifestComponent* c, const char* version, const char* logical, const char* file,
                            const std::string& sha, uint64_t size) {
  snprintf(c->version, sizeof c->version, "%s", version);
  set_file(&c->files[0], logical, file, sha, size);
  c->file_count = 1;
}

void StagingSiteTest::set_client(UpdateManifest* m, const char* version, const char* file, const std::string& sha,
                                 uint64_t size) {
  set_single_file(&m->components[COMPONENT_CLIENT], version, UPDATE_CLIENT_LOGICAL_NAME, file, sha, size);
}

// Sizes come from the caller and the hashes are fixed 64-character texts not computed from any
// content. The first two differ only in letter case, so they are the same hex value. Use
// set_server_files() when hashes must match real bytes.
void StagingSiteTest::set_server(UpdateManifest* m, const char* version, const char* min_client, uint64_t server_size,
                                 uint64_t supervisor_size, uint64_t control_size) {
  ManifestComponent& c = m->components[COMPONENT_SERVER];
  snprintf(c.version, sizeof c.version, "%s", version);
  snprintf(c.min_client, sizeof c.min_client, "%s", min_client);
  set_file(&c.files[0], UPDATE_MANIFEST_SERVER_NAME, "s/srv.bin", std::string(64, 'b'), server_size);
  set_file(&c.files[1], UPDATE_MANIFEST_SUPERVISOR_NAME, "s/sup.bin", std::string(64, 'B'), supervisor_size);
  set_file(&c.files[2], UPDATE_MANIFEST_CONTROL_NAME, "s/ctl.bin", std::string(64, 'd'), control_size);
  c.file_count = 3;
}

void StagingSiteTest::set_server_files(UpdateManifest* m, const std::string& server, const std::string& supervisor,
                                       const std::string& control) {
  // Has to come first: set_server() writes all three hashes, and the lines below replace them with
  // the real ones. 2026.11.01 is newer than the server version in installed_records(), and the
  // minimum client equals the default client version there.
  set_server(m, "2026.11.01", "2026.10.01", server.size(), supervisor.size(), control.size());
  ManifestComponent& c = m->components[COMPONENT_SERVER];
  snprintf(c.files[0].sha256, sizeof c.files[0].sha256, "%s", sha_of(server).c_str());
  snprintf(c.files[1].sha256, sizeof c.files[1].sha256, "%s", sha_of(supervisor).c_str());
  snprintf(c.files[2].sha256, sizeof c.files[2].sha256, "%s", sha_of(control).c_str());
}

void StagingSiteTest::set_themes(UpdateManifest* m, const char* version, const char* file, const std::string& sha,
                                 uint64_t size) {
  set_single_file(&m->components[COMPONENT_THEMES], version, UPDATE_THEMES_LOGICAL_NAME, file, sha, size);
}

// The bytes are only hashed and measured; no file is created in the data folder.
static void set_installed(InstalledFile* f, const char* name, const std::string& bytes) {
  snprintf(f->relative_path, sizeof f->relative_path, "%s", name);
  snprintf(f->sha256, sizeof f->sha256, "%s", sha_of(bytes).c_str());
  f->size = bytes.size();
}

std::unique_ptr<ComponentRecord[]> StagingSiteTest::installed_records(const char* client_version,
                                                                      bool server_installed) {
  std::unique_ptr<ComponentRecord[]> records(new ComponentRecord[COMPONENT_KIND_COUNT]);
  memset(records.get(), 0, sizeof(ComponentRecord) * COMPONENT_KIND_COUNT);
  // Every record gets its kind, including those not installed; after the zeroing alone they would
  // all carry kind 0.
  for (uint32_t kind = 0; kind < COMPONENT_KIND_COUNT; kind++) records[kind].kind = kind;
  ComponentRecord& client = records[COMPONENT_CLIENT];
  client.state = COMPONENT_STATE_READY;
  snprintf(client.installed_version, sizeof client.installed_version, "%s", client_version);
  client.file_count = 1;
  set_installed(&client.files[0], UPDATE_CLIENT_LOGICAL_NAME, "installed client");
  if (server_installed) {
    ComponentRecord& server = records[COMPONENT_SERVER];
    server.state = COMPONENT_STATE_READY;
    snprintf(server.installed_version, sizeof server.installed_version, "%s", "2026.10.01");
    // Two programs, while set_server() lists three files, so the manifest's control file has no
    // counterpart here.
    server.file_count = 2;
    set_installed(&server.files[0], COMPONENT_SERVER_PROGRAM, "installed server");
    set_installed(&server.files[1], COMPONENT_SUPERVISOR_PROGRAM, "installed supervisor");
  }
  return records;
}

std::unique_ptr<UpdateTransaction> StagingSiteTest::select(const UpdateManifest& m, const ComponentRecord* records,
                                                           int mode) {
  std::unique_ptr<UpdateTransaction> txn(new UpdateTransaction);
  // Any answer but 1 fails the test, so a test that expects another answer has to call
  // update_txn_select() itself.
  EXPECT_EQ(1, update_txn_select(&m, records, mode, txn.get()));
  return txn;
}

UpdateOps StagingSiteTest::standard_ops() {
  // Members not assigned below stay zero. The struct is returned by value, so a test can swap one
  // operation for its own without affecting others.
  UpdateOps ops{};
  ops.download = update_ops_download;
  ops.now = update_ops_now_ms;
  ops.free_space = platform_free_space;
  return ops;
}

RecordView StagingSiteTest::read_record(uint32_t kind) const {
  RecordView view;
  char path[COMPONENT_PATH_MAX + 1];
  EXPECT_TRUE(component_record_path(data(), kind, path, sizeof path));
  std::string text;
  // A file that can't be read, or isn't a JSON object, gives a view with present false and does
  // not fail the test. Check present before trusting the other fields.
  if (file_io_read_file(path, &text, COMPONENT_RECORD_MAX_BYTES) != RESULT_SUCCESS) return view;
  UpdateJson root;
  if (update_json_parse(text.data(), text.size(), &root) != UPDATE_JSON_OK || !root.is_object()) return view;
  view.present = true;
  // A missing key reads as an empty text, so the view can't tell it from a key stored empty.
  view.state = root.value("state", "");
  view.installed_version = root.value("installed_version", "");
  view.candidate_version = root.value("candidate_version", "");
  view.transaction_id = root.value("transaction_id", "");
  view.last_error = root.value("last_error", "");
  if (root.contains("installed_files") && root["installed_files"].is_array())
    view.file_count = root["installed_files"].size();
  return view;
}
