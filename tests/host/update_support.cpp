#include "update_support.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace updatetest {

void UpdateServer::publish(const std::string& version, std::string package) {
  const std::string body = "{\"version\":\"" + version + "\",\"sha256\":\"" + sha256Hex(package) +
                           "\",\"size\":" + std::to_string(package.size()) + ",\"url\":\"/descargas/paquete.zip\"}";
  std::lock_guard lock(mu_);
  package_ = std::move(package);
  manifest_ = testsupport::HttpServer::response(200, "OK", body);
}

std::string zipBytes(const std::string& scratch, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with('/')) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
      zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, (040000u | 0755u) << 16);
    } else {
      // libzip frees the copy once zip_close has read it.
      void* copy = std::malloc(e.data.size() + 1);
      std::memcpy(copy, e.data.data(), e.data.size());
      zip_source_t* src = zip_source_buffer(za, copy, e.data.size(), 1);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, (0100000u | e.mode) << 16);
    }
  }
  zip_close(za);
  std::string bytes = testsupport::readFile(scratch);
  std::filesystem::remove(scratch);
  return bytes;
}

Installation::Installation(const std::string& root, const std::string& name)
    : parent(root + "/Aplicaciones"),
      bundle(parent + "/ULVO Desk.app"),
      exe(bundle + "/Contents/MacOS/" + name),
      toolDir(root + "/herramientas"),
      callsLog(toolDir + "/calls.log"),
      exeName(name) {
  testsupport::writeFile(exe, "#!/bin/sh\necho vieja > \"$(dirname \"$0\")/../../../relaunched\"\n", 0755);
  testsupport::writeFile(bundle + "/Contents/Info.plist", "0.11.6\n");
  writeTool("codesign",
            "case \"$1\" in\n"
            "  --verify) exit 0 ;;\n"
            "  -dv) printf 'Executable=%s\\nIdentifier=com.tarsi.ulvodesk\\nFormat=app bundle\\n"
            "TeamIdentifier=TARSI12345\\n' \"$4\" >&2 ;;\n"
            "esac\n");
  // Prints the version the extracted bundle's Info.plist holds (a plain text file here).
  writeTool("PlistBuddy", "[ \"$1 $2\" = \"-c Print :CFBundleVersion\" ] || exit 2\ncat \"$3\"\n");
  writeTool("spctl", "exit 0\n");
}

void Installation::writeTool(const std::string& name, const std::string& body) {
  testsupport::writeFile(toolDir + "/" + name,
                         "#!/bin/sh\necho \"" + name + " $*\" >> \"" + callsLog + "\"\n" + body, 0755);
}

std::string Installation::package(const std::string& version) const {
  return zipBytes(toolDir + "/scratch.zip",
                  {{"ULVO Desk.app/", ""},
                   {"ULVO Desk.app/Contents/", ""},
                   {"ULVO Desk.app/Contents/MacOS/", ""},
                   {"ULVO Desk.app/Contents/MacOS/" + exeName,
                    "#!/bin/sh\necho nueva > \"$(dirname \"$0\")/../../../relaunched\"\n", 0755},
                   {"ULVO Desk.app/Contents/Info.plist", version + "\n"}});
}

}  // namespace updatetest
