// A published release of ULVO Desk: the manifest the console's server publishes, and the download
// of its package with the size and SHA-256 checks. Nothing here keeps state; every operation
// blocks for as long as the client allows, so callers run them on tasks of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "deskupdate/http_client.h"

namespace deskupdate {

// The server is in the middle of publishing a release: ask again later. The error's text is the
// server's own message, nothing added.
inline constexpr core::ErrorKind ErrPublishing{"publicando"};

// One release, as the manifest describes it.
struct Release {
  Release() = default;
  Release(std::string version, std::string sha256, int64_t size, std::string url)
      : Version(std::move(version)), SHA256(std::move(sha256)), Size(size), URL(std::move(url)) {}

  std::string Version;  // 1 to 32 ASCII letters, digits, "." or "-"
  std::string SHA256;   // 64 hexadecimal digits, either case
  int64_t Size = 0;     // bytes of the package, 1 to 268435456
  std::string URL;      // an absolute path on the console's origin, maybe with a query
  // Of a signed manifest: the team key its certificate names (raw) and the certificate's serial.
  std::string TeamKey;
  int64_t Serial = 0;
};

// The largest package accepted: 256 MiB.
inline constexpr int64_t maxPackageSize = 268435456;

// Reads a manifest body into a Release and validates every field; bytes after the first complete
// JSON value are not read. Fetch hands it at most the first 4096 bytes of the body.
core::Result<Release> readManifest(std::string_view body);
// The text of a server error body ({"Error": "..."}, key in any case); empty when there is none.
std::string serverText(std::string_view body);

struct Trust;

// Fetches and validates the manifest at origin + path. With a trust (a build with a root key),
// first the signature record at origin + path + ".sig" proves the manifest's exact bytes, under a
// certificate of that root neither expired nor retired (trust.h), and the release carries the
// certified team key and serial.
core::Result<Release> Fetch(const Client& client, const std::string& origin, const std::string& path,
                            const Trust* trust = nullptr);

// Downloads the release's package into a new file at `dest` (created exclusively, mode 0600),
// proving its size and digest. On any failure after the file was created, it is removed.
// `progress`, when given, hears the number of bytes written so far after each piece of the body.
core::Status Download(const Client& client, const std::string& origin, const Release& rel, const std::string& dest,
                      const std::function<void(int64_t written)>& progress = nullptr);

}  // namespace deskupdate
