// Certificates of team keys and the signature records of manifests: their text forms, and the
// checks a host makes before it believes a manifest.
#include "deskupdate/trust.h"

#include <time.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "core/base64.h"
#include "core/text.h"

namespace deskupdate {
namespace {

// Writes and checks two signed texts made of lines: a team key's certificate, and a manifest's
// signature record that ends with that certificate whole. The readers cut a text into views, take
// each line by its position and keyword, and accept keys, signatures, serials and times only in
// the spelling the writers produce. Trust is a chain: ReadCertificate checks the signature with
// the root key the certificate itself names, and VerifyManifest then compares that key with the
// host's before it looks at expiry, serial and the team's signature. No state is kept between
// calls; time and lowest serial come from the caller.
const std::string_view certificateHeader = "ulvo-desk-team-certificate 1";
const std::string_view recordHeader = "ulvo-desk-signature 1";

// The lines of a text, each of which must end in a line feed; empty when one does not.
std::vector<std::string_view> linesOf(std::string_view text, bool& whole) {
  // The views point into the caller's buffer, which must outlive them; ReadCertificate also relies
  // on this to turn a line back into an offset.
  std::vector<std::string_view> out;
  whole = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      // Lines before the unended rest are kept: "a\nb" gives just "a" with whole false, so callers
      // must test whole as well as the count.
      whole = false;
      return out;
    }
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The value of a line "KEYWORD VALUE", or nothing when the line is another.
std::optional<std::string_view> valueOf(std::string_view line, std::string_view keyword) {
  // The length test comes first so that the index stays in range, and it makes an empty value
  // count as none: "serial 7" gives "7", "serial " gives nothing.
  if (line.size() <= keyword.size() + 1 || !line.starts_with(keyword) || line[keyword.size()] != ' ')
    return std::nullopt;
  return line.substr(keyword.size() + 1);
}

// Base64 of exactly `size` bytes, written as encode writes it.
std::optional<std::string> bytesOf(std::optional<std::string_view> text, size_t size) {
  if (!text) return std::nullopt;
  auto raw = core::base64::decode(*text);
  // Encoding the bytes again leaves one accepted spelling for each key or signature, however
  // lenient the decoder is.
  if (!raw || raw->size() != size || core::base64::encode(*raw) != *text) return std::nullopt;
  return *raw;
}

// A serial as Certify writes it: decimal, no sign, no leading zero, 1 or more.
std::optional<int64_t> serialOf(std::optional<std::string_view> text) {
  // Eighteen digits stay below the 64-bit maximum, so the sum below cannot overflow; refusing a
  // first '0' also rules out zero itself.
  if (!text || text->empty() || text->size() > 18 || (*text)[0] == '0') return std::nullopt;
  int64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

core::Result<std::string> signText(const SigningKey& key, std::string_view text, std::string_view keyword) {
  auto signature = key.Sign(text);
  if (!signature) return core::fail(signature.error());
  // The keyword line is added after signing, so the signature covers what stands before it, the
  // line feed included.
  return std::string(text) + std::string(keyword) + " " + core::base64::encode(*signature) + "\n";
}

}  // namespace

std::string TimeText(int64_t unixTime) {
  const time_t t = static_cast<time_t>(unixTime);
  std::tm tm{};
  char buf[32];
  if (!gmtime_r(&t, &tm) || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
  return buf;
}

core::Result<int64_t> ReadTime(std::string_view text) {
  const std::string full = text.size() == 10 ? std::string(text) + "T00:00:00Z" : std::string(text);
  const auto bad = [&] {
    return core::fail("la fecha " + core::quoteExcerpt(text) + " no es AAAA-MM-DD ni AAAA-MM-DDTHH:MM:SSZ");
  };
  if (full.size() != 20) return bad();
  std::tm tm{};
  char z = 0;
  // The %c must take the twentieth character, the Z. sscanf also lets through looser forms, such
  // as a space before a number; the comparison with TimeText below refuses those.
  if (std::sscanf(full.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &z) != 7 ||
      z != 'Z')
    return bad();
  // A tm counts years from 1900 and months from 0, so 2027-06 becomes 127 and 5.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm carries excess days over instead of failing: 2027-02-30 becomes 2 March, whose text
  // then differs from the input.
  const int64_t t = timegm(&tm);
  // A day or an hour that does not exist reads back as another.
  if (TimeText(t) != full) return bad();
  return t;
}

core::Result<std::string> Certify(const SigningKey& root, std::string_view team, int64_t serial, int64_t expires) {
  if (team.size() != publicKeySize)
    return core::fail("la clave de publicación no tiene " + std::to_string(publicKeySize) + " bytes");
  // The upper bound is eighteen nines, the largest serial that serialOf reads back.
  if (serial < 1 || serial > 999999999999999999)
    return core::fail("el número del certificado debe ser de 1 en adelante");
  const std::string text = std::string(certificateHeader) + "\nroot " + core::base64::encode(root.PublicKey()) +
                           "\nteam " + core::base64::encode(team) + "\nserial " + std::to_string(serial) +
                           "\nexpires " + TimeText(expires) + "\n";
  return signText(root, text, "root-signature");
}

core::Result<Certificate> ReadCertificate(std::string_view text) {
  bool whole = false;
  const auto lines = linesOf(text, whole);
  const auto bad = [&](size_t line) {
    return core::fail("el certificado de publicación no se puede leer (línea " + std::to_string(line) + ")");
  };
  if (lines.empty() || lines[0] != certificateHeader) return bad(1);
  Certificate c;
  // A missing line goes through bytesOf as no value, so a text that is cut short fails with the
  // number of its first absent line.
  const auto root = bytesOf(lines.size() > 1 ? valueOf(lines[1], "root") : std::nullopt, publicKeySize);
  if (!root) return bad(2);
  const auto team = bytesOf(lines.size() > 2 ? valueOf(lines[2], "team") : std::nullopt, publicKeySize);
  if (!team) return bad(3);
  const auto serial = serialOf(lines.size() > 3 ? valueOf(lines[3], "serial") : std::nullopt);
  if (!serial) return bad(4);
  const auto expiresText = lines.size() > 4 ? valueOf(lines[4], "expires") : std::nullopt;
  core::Result<int64_t> expires = core::fail("");
  // ReadTime would also take a date alone, which Certify never writes; the size test keeps that
  // form out.
  if (expiresText && expiresText->size() == 20) expires = ReadTime(*expiresText);
  if (!expires) return bad(5);
  const auto signature = bytesOf(lines.size() > 5 ? valueOf(lines[5], "root-signature") : std::nullopt, signatureSize);
  if (!signature) return bad(6);
  // Catches both a seventh line and an unended rest after the sixth, neither of which the root's
  // signature would cover.
  if (lines.size() > 6 || !whole) return bad(7);
  // Everything but the last line is what the root signed.
  const std::string_view signedText = text.substr(0, static_cast<size_t>(lines[5].data() - text.data()));
  // Success shows only that the holder of the named root key signed these lines; whether that root
  // is the right one is for the caller to decide.
  if (!VerifySignature(*root, signedText, *signature))
    return core::fail("el certificado de publicación no lleva una firma válida de su raíz");
  c.root = *root;
  c.team = *team;
  c.serial = *serial;
  c.expires = *expires;
  return c;
}

core::Result<std::string> SignManifest(const SigningKey& team, std::string_view certificate, std::string_view manifest,
                                       std::string_view version) {
  auto cert = ReadCertificate(certificate);
  if (!cert) return core::fail(cert.error());
  // VerifyManifest checks the manifest with the key in the certificate, so a record signed by
  // another key would be refused by every host.
  if (cert->team != team.PublicKey()) return core::fail("el certificado no es de esta clave de publicación");
  // A line feed in the version would shift the record's later lines, which are read by position.
  if (version.empty() || version.find_first_of(" \n") != std::string_view::npos)
    return core::fail("la versión " + core::quote(version) + " no cabe en la firma");
  auto signature = team.Sign(manifest);
  if (!signature) return core::fail(signature.error());
  return std::string(recordHeader) + "\nversion " + std::string(version) + "\nsignature " +
         core::base64::encode(*signature) + "\n" + std::string(certificate);
}

core::Result<Signer> VerifyManifest(std::string_view manifest, std::string_view record, const Trust& trust) {
  bool whole = false;
  const size_t certAt = record.find(certificateHeader);
  std::vector<std::string_view> lines = linesOf(record.substr(0, certAt), whole);
  const auto bad = [](size_t line) {
    return core::fail("la firma no se puede leer (línea " + std::to_string(line) + ")");
  };
  if (lines.empty() || lines[0] != recordHeader) return bad(1);
  const auto version = lines.size() > 1 ? valueOf(lines[1], "version") : std::nullopt;
  if (!version) return bad(2);
  const auto signature = bytesOf(lines.size() > 2 ? valueOf(lines[2], "signature") : std::nullopt, signatureSize);
  if (!signature) return bad(3);
  if (lines.size() > 3 || !whole || certAt == std::string_view::npos) return bad(4);
  auto cert = ReadCertificate(record.substr(certAt));
  if (!cert) return core::fail(cert.error());
  if (cert->root != trust.rootKey)
    return core::fail("el certificado de publicación no es de la raíz de esta compilación");
  // The expiry second itself is already too late.
  if (trust.now >= cert->expires)
    return core::fail("el certificado de publicación caducó el " + TimeText(cert->expires));
  // An equal serial passes, so the certificate in use stays valid: with 5 as the lowest, 5 is
  // accepted and 4 refused.
  if (cert->serial < trust.lowestSerial)
    return core::fail("el certificado de publicación número " + std::to_string(cert->serial) +
                      " ha sido sustituido por el número " + std::to_string(trust.lowestSerial));
  if (!VerifySignature(cert->team, manifest, *signature)) return core::fail("la firma no corresponde al manifiesto");
  return Signer{std::string(*version), cert->team, cert->serial};
}

}  // namespace deskupdate
