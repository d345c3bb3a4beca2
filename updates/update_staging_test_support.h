// Test support for staging and install plans: a loopback download site laid
// out in a temporary folder and pointed at by the download-site setting, a
// data folder, manifests and records built field by field.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testnet/download_site.h"
#include "testing/fs_test_support.h"
#include "updates/update_staging.h"

// The parts of a record file a test looks at.
struct RecordView {
  bool present = false;
  std::string state;
  std::string installed_version;
  std::string candidate_version;
  std::string transaction_id;
  std::string last_error;
  size_t file_count = 0;
};

std::string sha_of(const std::string& bytes);

class StagingSiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  DownloadSite* site() { return site_; }
  const char* data() const { return data_.path().c_str(); }
  std::string data_path(const std::string& relative) const { return data_.file(relative); }
  std::string base() const;  // the allowed download base ("<root>bin/")
  // Lays out "bin/<name>" on the site; answers the bytes.
  std::string publish(const std::string& name, const std::string& bytes);

  // An empty manifest with the site's download base.
  std::unique_ptr<UpdateManifest> manifest() const;
  static void set_client(UpdateManifest* m, const char* version, const char* file, const std::string& sha,
                         uint64_t size);
  static void set_server(UpdateManifest* m, const char* version, const char* min_client, uint64_t server_size,
                         uint64_t supervisor_size, uint64_t control_size);
  // Server files "s/srv.bin", "s/sup.bin", "s/ctl.bin" with these bytes.
  static void set_server_files(UpdateManifest* m, const std::string& server, const std::string& supervisor,
                               const std::string& control);
  static void set_themes(UpdateManifest* m, const char* version, const char* file, const std::string& sha,
                         uint64_t size);
  // Client installed at `client_version` (one file); the server installed at
  // "2026.10.01" (two programs) when asked; themes not installed.
  static std::unique_ptr<ComponentRecord[]> installed_records(const char* client_version = "2026.10.01",
                                                              bool server_installed = false);
  static std::unique_ptr<UpdateTransaction> select(const UpdateManifest& m, const ComponentRecord* records, int mode);
  static UpdateOps standard_ops();
  RecordView read_record(uint32_t kind) const;

 private:
  TestDir data_{"staging_data"};
  TestDir site_dir_{"staging_site"};
  DownloadSite* site_ = nullptr;
};
