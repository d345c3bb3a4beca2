// Test support for the update check, the client download and the server
// install: the staging fixture's download site plus a three-node file
// service that the consensus fetch asks, with helpers that publish the
// version and the manifest texts.
#pragma once

#include <string>

#include "testnet/file_service.h"
#include "updates/update_check.h"
#include "updates/update_staging_test_support.h"

class UpdateServiceTest : public StagingSiteTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static FileService* service() { return service_; }
  // Every node serves "ombrix_client_version" naming `date`.
  void publish_version(const std::string& date);
  void publish_manifest(const std::string& text);
  // Requests every node has read so far.
  uint32_t service_requests() const;
  // A legacy manifest naming `version`, the package and the two programs.
  static std::string legacy_manifest(const std::string& version, const std::string& filename,
                                     const std::string& package_sha, uint64_t size, const std::string& server_sha,
                                     const std::string& supervisor_sha, const std::string& base = "");
  // A component manifest (the legacy members mirror it) with the client
  // package "client.bin" and the server programs "s/srv.bin", "s/sup.bin",
  // "s/ctl.bin" of these bytes, all under the site's download base.
  std::string component_manifest(const std::string& client_version, const std::string& client,
                                 const std::string& server_version, const std::string& min_client,
                                 const std::string& server, const std::string& supervisor,
                                 const std::string& control) const;
  // "<data>/Updates/<name>"
  std::string updates_file(const std::string& name) const { return data_path("Updates/" + name); }

 private:
  static inline FileService* service_ = nullptr;
};
