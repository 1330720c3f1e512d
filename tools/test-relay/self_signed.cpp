/*
 * Builds an EC key and a certificate signed with that same key, and returns both as PEM text
 * without touching disk. The fields go in first, then the extensions, then the signature, since
 * the signature covers all that precedes it. OpenSSL objects sit in unique_ptr aliases, so an
 * early return on failure releases them, and failures carry text from OpenSSL's error queue.
 */
#include "self_signed.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/random.h"

namespace velon::testrelay {

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Takes the oldest entry off the thread's OpenSSL error queue; when the queue is empty the text
// stays "unknown error".
Error sslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return Error(what + ": " + text);
}

// The memory BIO keeps ownership of the bytes, so they are copied out before it is freed.
Result<std::string> drain(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) return fail("empty PEM output");
  return std::string(data, static_cast<std::size_t>(size));
}

bool isIpLiteral(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

Result<CertificatePem> makeSelfSignedCertificate(const std::vector<std::string>& names) {
  if (names.empty()) return fail("make certificate: no name");
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("make certificate key"));

  CertPtr cert(X509_new());
  if (!cert) return fail(sslError("make certificate"));
  // X.509 versions count from zero: 2 means v3, which extensions require.
  X509_set_version(cert.get(), 2);
  std::vector<std::uint8_t> serial = VELON_TRY(randomBytes(16));
  // Clearing the top bit keeps the DER integer at 16 bytes or fewer: a first byte of 0x9c becomes
  // 0x1c and needs no leading zero to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* serialNumber = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  if (serialNumber == nullptr) return fail(sslError("make certificate serial"));
  BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(cert.get()));
  BN_free(serialNumber);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(names[0].c_str()),
                             -1, -1, 0);
  // The issuer is copied from the subject, so the common name has to be in place by now.
  X509_set_issuer_name(cert.get(), subject);

  std::string altNames;
  for (const std::string& name : names) {
    if (!altNames.empty()) altNames += ",";
    altNames += (isIpLiteral(name) ? "IP:" : "DNS:") + name;
  }
  X509V3_CTX v3{};
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, altNames}, std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature,keyCertSign")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth")}}) {
    // X509_add_ext stores a copy, so ext still frees its own object.
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str()));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return fail(sslError("make certificate extension"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail(sslError("sign certificate"));

  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(sslError("write certificate"));
  }
  CertificatePem out;
  out.certificate = VELON_TRY(drain(certBio.get()));
  out.privateKey = VELON_TRY(drain(keyBio.get()));
  return out;
}

}  // namespace velon::testrelay
