// The root of trust of a build and the team keys it certifies. A build that carries a root public
// key (ULVO_ROOT_KEY) trusts no team key of its own: the root, kept offline by the maker, signs a
// certificate of a team key with a serial number and an expiry, and every manifest comes with a
// detached signature record by a certified team key over the manifest's exact bytes, carrying the
// release's version and the certificate. Replacing the team key needs only a new certificate,
// with a higher serial: once a host has accepted a certificate it refuses every one with a lower
// serial (those team keys are retired), and every certificate after its expiry.
//
// A certificate, one line each, a keyword, one space and the value, each line ending in a line feed:
//
//   ulvo-desk-team-certificate 1
//   root ROOTKEY          base64 of the root's raw public key
//   team TEAMKEY          base64 of the certified team's raw public key
//   serial N              decimal, 1 or more, higher for each new certificate of the root
//   expires TIME          UTC, as YYYY-MM-DDTHH:MM:SSZ
//   root-signature SIG    base64 of the root's signature of all the lines above, line feeds included
//
// A signature record, the file beside the manifest (its name the manifest's and ".sig"):
//
//   ulvo-desk-signature 1
//   version V             the release's version, exactly as the manifest gives it
//   signature SIG         base64 of the team's signature of the manifest's exact bytes
//   ...                   the certificate, whole
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "deskupdate/team.h"

namespace deskupdate {

struct Certificate {
  std::string root;  // raw public keys
  std::string team;
  int64_t serial = 0;
  int64_t expires = 0;  // Unix time
};

// A time as certificates write it ("2027-06-30T00:00:00Z"), and back; a date alone
// ("2027-06-30") reads as its midnight, UTC.
std::string TimeText(int64_t unixTime);
core::Result<int64_t> ReadTime(std::string_view text);

// The text of a certificate of `team` (a raw public key) signed by the root key.
core::Result<std::string> Certify(const SigningKey& root, std::string_view team, int64_t serial, int64_t expires);
// Reads a certificate and proves it is signed by the root it names; anything but the exact form
// Certify writes is an error naming the line.
core::Result<Certificate> ReadCertificate(std::string_view text);

// The signature record of a manifest's exact bytes, by the certified team key.
core::Result<std::string> SignManifest(const SigningKey& team, std::string_view certificate, std::string_view manifest,
                                       std::string_view version);

// What a host trusts when it checks a manifest.
struct Trust {
  std::string rootKey;       // the build's root, raw
  int64_t now = 0;           // Unix time
  int64_t lowestSerial = 0;  // the highest serial accepted before: lower ones are retired
};

// Who signed a manifest, as its record proves.
struct Signer {
  std::string version;  // as the record gives it
  std::string team;     // raw public key
  int64_t serial = 0;
};

// Proves that the record signs exactly `manifest` by a team key that the trusted root certified,
// with a certificate neither expired nor retired. Nothing of the manifest is read here.
core::Result<Signer> VerifyManifest(std::string_view manifest, std::string_view record, const Trust& trust);

}  // namespace deskupdate
