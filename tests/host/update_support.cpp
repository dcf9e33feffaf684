#include "update_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/base64.h"
#include "deskupdate/seal.h"
#include "shell/fake/fake_shell.h"

namespace updatetest {

std::string UpdateServer::manifestOf(const std::string& version, const std::string& package) {
  return "{\"version\":\"" + version + "\",\"sha256\":\"" + sha256Hex(package) +
         "\",\"size\":" + std::to_string(package.size()) + ",\"url\":\"/descargas/paquete.zip\"}";
}

void UpdateServer::publish(const std::string& version, std::string package) {
  const std::string body = manifestOf(version, package);
  std::lock_guard lock(mu_);
  package_ = std::move(package);
  manifest_ = testsupport::HttpServer::response(200, "OK", body);
}

void UpdateServer::publishSigned(std::string body, std::string package, std::string record) {
  std::lock_guard lock(mu_);
  package_ = std::move(package);
  manifest_ = testsupport::HttpServer::response(200, "OK", body);
  signature_ = record.empty() ? testsupport::HttpServer::response(404, "Not Found", "")
                              : testsupport::HttpServer::response(200, "OK", record);
}

std::string zipBytes(const std::string& scratch, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with('/')) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
      zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, (040000u | (e.mode ? e.mode : 0755u)) << 16);
    } else {
      // libzip frees the copy once zip_close has read it.
      void* copy = std::malloc(e.data.size() + 1);
      std::memcpy(copy, e.data.data(), e.data.size());
      zip_source_t* src = zip_source_buffer(za, copy, e.data.size(), 1);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      const unsigned type = e.link ? 0120000u : 0100000u;
      zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX,
                                       (type | (e.link   ? 0777u
                                                : e.mode ? e.mode
                                                         : 0644u))
                                           << 16);
    }
  }
  zip_close(za);
  std::string bytes = testsupport::readFile(scratch);
  std::filesystem::remove(scratch);
  return bytes;
}

std::vector<ZipEntry> zipEntriesOf(const std::string& folder, const std::string& prefix) {
  std::vector<ZipEntry> out{{prefix, ""}};
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    const std::string name = prefix + p.lexically_relative(folder).string();
    struct stat st;
    lstat(p.c_str(), &st);
    if (S_ISDIR(st.st_mode)) out.push_back({name + "/", ""});
    else if (S_ISLNK(st.st_mode)) out.push_back({name, std::filesystem::read_symlink(p).string(), 0777, true});
    else out.push_back({name, testsupport::readFile(p), st.st_mode & 07777u});
  }
  return out;
}

const deskupdate::SigningKey& teamKey() {
  static const deskupdate::SigningKey* key = new deskupdate::SigningKey(*deskupdate::SigningKey::Generate());
  return *key;
}

InstallTools teamTools(const std::string& exe) {
  InstallTools t;
  const std::string pub = teamKey().PublicKey();
  t.teamID = deskupdate::TeamID(pub);
  t.teamKey = core::base64::encode(pub);
  t.exe = exe;
  return t;
}

void makeBundle(const std::string& bundle, const std::string& version, const std::string& exeName,
                const std::string& mark, const deskupdate::SigningKey& key, const std::string& identifier,
                StartMode start) {
  std::filesystem::remove_all(bundle);
  testsupport::writeFile(bundle + "/Contents/Info.plist",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                         "\t<key>CFBundleIdentifier</key>\n\t<string>" +
                             identifier +
                             "</string>\n"
                             "\t<key>CFBundleVersion</key>\n\t<string>" +
                             version + "</string>\n</dict>\n</plist>\n");
  const std::string exe = bundle + "/Contents/MacOS/" + exeName;
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::filesystem::copy_file(testsupport::binaryPath("ulvo_test_relaunch"), exe,
                             std::filesystem::copy_options::overwrite_existing);
  chmod(exe.c_str(), 0755);
  std::filesystem::copy_file(testsupport::binaryPath("ulvo-desk-swap"), bundle + "/Contents/MacOS/ulvo-desk-swap");
  chmod((bundle + "/Contents/MacOS/ulvo-desk-swap").c_str(), 0755);
  static const std::map<StartMode, std::string> starts = {{StartMode::exits, "sale\n"},
                                                          {StartMode::hangs, "cuelga\n"},
                                                          {StartMode::exitsAfterCheck, "sale al iniciar\n"},
                                                          {StartMode::hangsAfterCheck, "cuelga al iniciar\n"}};
  if (auto how = starts.find(start); how != starts.end())
    testsupport::writeFile(bundle + "/Contents/Resources/arranque", how->second);
  testsupport::writeFile(bundle + "/Contents/Resources/marca", mark + "\n");
  testsupport::writeFile(bundle + "/Contents/Resources/leeme.txt", "ULVO Desk\n");
  std::filesystem::create_symlink("marca", bundle + "/Contents/Resources/actual");
  if (core::Status e = deskupdate::SealBundle(bundle, identifier, key)) ADD_FAILURE() << e->text();
}

Installation::Installation(const std::string& root, const std::string& name)
    : parent(root + "/Aplicaciones"),
      bundle(parent + "/ULVO Desk.app"),
      exe(bundle + "/Contents/MacOS/" + name),
      scratch(root + "/trabajo"),
      exeName(name) {
  std::filesystem::create_directories(scratch);
  makeBundle(bundle, "0.11.6", name, "vieja", teamKey());
}

std::string Installation::package(const std::string& version, const deskupdate::SigningKey& key,
                                  StartMode start) const {
  const std::string folder = scratch + "/paquete-" + version;
  std::filesystem::remove_all(folder);
  makeBundle(folder, version, exeName, "nueva", key, build::bundleID, start);
  std::string bytes = zipBytes(scratch + "/paquete.zip", zipEntriesOf(folder, "ULVO Desk.app/"));
  std::filesystem::remove_all(folder);
  return bytes;
}

void InstallTest::SetUp() {
  fake::reset();
  log = core::Logger::openFile(home.path() + "/ulvo-desk.log");
  h = std::make_unique<host>(*log, config{}, server.origin() + "/tecnico", server.origin());
  h->upd.tools = teamTools(inst.exe);
  h->upd.sleep = [](std::chrono::seconds, std::stop_token) { return true; };
}

}  // namespace updatetest
