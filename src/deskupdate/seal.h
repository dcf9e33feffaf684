// The seal of an application bundle, the counterpart of a code signature: a text that lists every
// entry below the bundle's folder (Contents/_CodeSignature/CodeResources), and the team's Ed25519
// signature of exactly its bytes (Contents/_CodeSignature/CodeSignature). The release tool writes
// it and the installation checks it, both with what is declared here.
//
// The text, one line each, fields separated by one tab, every line ending in a line feed:
//
//   ulvo-desk-seal 1
//   identifier  com.tarsi.ulvodesk              the bundle identifier
//   team        ABCDE23456                      the team identifier of the signing key
//   dir         x   Contents                    a folder: executable bit ("x" or "-"), path
//   file        x   SIZE  SHA256  PATH          a file: executable bit, size in bytes, lower-case
//                                               hexadecimal SHA-256, path
//   link        PATH  TARGET                    a symbolic link and its target as written
//
// Paths are relative to the bundle, "/"-separated, and the entries come sorted by path, byte by
// byte, each path once: one bundle has exactly one seal. The seal's own two files are not listed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "deskupdate/team.h"

namespace deskupdate {

inline constexpr const char* sealTextFile = "Contents/_CodeSignature/CodeResources";
inline constexpr const char* sealSignatureFile = "Contents/_CodeSignature/CodeSignature";
// A seal text or signature larger than this is not read: even a bundle of many thousand entries
// has a seal of a few megabytes.
inline constexpr size_t maxSealFile = 64u << 20;

enum class EntryKind { folder, file, link };

struct SealEntry {
  std::string path;
  EntryKind kind = EntryKind::file;
  bool executable = false;  // files and folders: the owner may execute (search) it
  int64_t size = 0;         // files
  std::string sha256;       // files: 64 lower-case hexadecimal digits
  std::string target;       // links
  bool operator==(const SealEntry&) const = default;
};

struct Seal {
  std::string identifier;  // empty: the line is absent
  std::string team;        // empty: the line is absent
  std::vector<SealEntry> entries;
};

// The text of a seal whose entries are sorted.
std::string RenderSeal(const Seal& seal);
// Reads a seal text; anything but the exact form RenderSeal writes is an error naming the line.
core::Result<Seal> ParseSeal(std::string_view text);

// Which modes a walk accepts: any, or only those an installation gives (0755 for folders and
// owner-executable files, 0644 for the other files), as in an installed bundle.
enum class Modes { any, installed };

// Every entry below the bundle, sorted, with its kind, bit, size, digest and target. Links are
// never followed; a link must lead, within the bundle and without leaving it on the way, to an
// entry of the bundle. Anything that is not a file, a folder or a link is an error, and so is,
// with Modes::installed, any other mode.
core::Result<std::vector<SealEntry>> ScanBundle(const std::string& bundle, Modes modes = Modes::any);

// Writes the seal's text and its signature by `key` into the bundle.
core::Status WriteSeal(const std::string& bundle, const Seal& seal, const SigningKey& key);
// Seals the bundle as it is now, for the bundle identifier and the team of `key`, once its entries
// have the modes an installation gives them.
core::Status SealBundle(const std::string& bundle, const std::string& identifier, const SigningKey& key);

// Proves that the bundle carries a seal signed by the raw public key and that every entry is
// exactly as the seal lists it, no more and no fewer, with the mode an installation gives it;
// returns the seal. The errors say which entry differs, by its path in the bundle.
core::Result<Seal> VerifySeal(const std::string& bundle, std::string_view rawPublicKey);

}  // namespace deskupdate
