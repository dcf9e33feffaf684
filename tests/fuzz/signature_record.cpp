// A manifest's signature record and the certificate in it, on any text: never more than a refusal,
// and a certificate is read only when its text is exactly the one its fields give, signed by the
// root it names.
#include <string>

#include "core/base64.h"
#include "deskupdate/trust.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const size_t at = text.find("ulvo-desk-team-certificate 1\n");
  if (at != std::string_view::npos) {
    if (auto cert = deskupdate::ReadCertificate(text.substr(at))) {
      const std::string fields = "ulvo-desk-team-certificate 1\nroot " + core::base64::encode(cert->root) + "\nteam " +
                                 core::base64::encode(cert->team) + "\nserial " + std::to_string(cert->serial) +
                                 "\nexpires " + deskupdate::TimeText(cert->expires) + "\nroot-signature ";
      fuzz::check(text.substr(at).starts_with(fields), "a certificate read is the text of its fields", text,
                  text.substr(at), fields);
    }
  }
  // Against the root of the demo, at a time every demo certificate is valid.
  const deskupdate::Trust trust{*core::base64::decode("jouf+OyvvT331Yz5lIc6F5kvP5WjHkKy1OQBOBt7SnQ="), 1800000000, 0};
  (void)deskupdate::VerifyManifest("{}", text, trust);
  return 0;
}
