#pragma once
// Self-signed TLS certificates for test servers (OpenSSL; Linux only).

#include <string>
#include <vector>

#include "base/error.h"

namespace velon::testrelay {

struct CertificatePem {
  std::string certificate;
  std::string privateKey;
};

// A P-256 key and a certificate valid for a day, naming each of names (IP literals as IP
// addresses, everything else as DNS names). The first name is also the common name.
Result<CertificatePem> makeSelfSignedCertificate(const std::vector<std::string>& names);

}  // namespace velon::testrelay
