#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <span>

#include "base/file.h"
#include "base/sha256.h"
#include "updater/signature.h"

namespace velon::updater {

namespace {

bool isChainProblem(LONG result) {
  // CERT_E_*: the signature is intact, but its certificate chain is not one Windows trusts
  // (expired, untrusted root, revoked, wrong purpose...).
  return (static_cast<unsigned long>(result) & 0xFFFFFF00ul) == 0x800B0100ul && result != TRUST_E_NOSIGNATURE;
}

// The signer certificate WinVerifyTrust found, while its state is open.
PCCERT_CONTEXT signerCertificate(HANDLE state) {
  if (state == nullptr) return nullptr;
  CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(state);
  CRYPT_PROVIDER_SGNR* signer = data != nullptr ? WTHelperGetProvSignerFromChain(data, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* cert = signer != nullptr ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
  return cert != nullptr ? cert->pCert : nullptr;
}

std::string displayName(PCCERT_CONTEXT cert) {
  wchar_t name[512] = {};
  DWORD n = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
  return n > 1 ? narrow(std::wstring_view(name, n - 1)) : std::string();
}

}  // namespace

Result<Signature> readSignature(const std::string& path) {
  std::wstring file = widen(path);
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = file.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation lists would need the network for every check, and a proxy that blocks them
  // would stop every update; the chain and the signer's identity are what is compared.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  struct CloseState {
    WINTRUST_DATA& data;
    GUID& action;
    ~CloseState() {
      data.dwStateAction = WTD_STATEACTION_CLOSE;
      WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    }
  } closeState{data, action};

  Signature signature;
  // Not a verdict on a signature (the file cannot be read, say): the caller cannot decide.
  // Verdicts are of the trust (0x800B....) and the cryptography (0x8009...., TRUST_E_BAD_DIGEST
  // among them) facilities.
  unsigned long facility = (static_cast<unsigned long>(result) >> 16) & 0x1FFF;
  bool trustVerdict = result == ERROR_SUCCESS || facility == FACILITY_CERT || facility == FACILITY_SECURITY;
  if (!trustVerdict) return fail(Error::fromWin32(static_cast<unsigned long>(result), "verify " + path));
  if (result == TRUST_E_NOSIGNATURE || result == TRUST_E_SUBJECT_FORM_UNKNOWN || result == TRUST_E_PROVIDER_UNKNOWN) {
    return signature;
  }
  if (result != ERROR_SUCCESS) signature.problem = Error::fromWin32(static_cast<unsigned long>(result)).text();
  PCCERT_CONTEXT cert = signerCertificate(data.hWVTStateData);
  if (cert == nullptr || (result != ERROR_SUCCESS && !isChainProblem(result))) {
    signature.kind = Signature::Kind::Broken;
    if (signature.problem.empty()) signature.problem = "no signer certificate";
    return signature;
  }
  signature.kind = Signature::Kind::Signed;
  signature.trusted = result == ERROR_SUCCESS;
  signature.publisher = displayName(cert);
  const CERT_NAME_BLOB& subject = cert->pCertInfo->Subject;
  signature.subject = toHex(std::span<const std::uint8_t>(subject.pbData, subject.cbData));
  Sha256Digest digest = sha256(std::span<const std::uint8_t>(cert->pbCertEncoded, cert->cbCertEncoded));
  signature.certificate = toHex(digest);
  return signature;
}

}  // namespace velon::updater
