#pragma once
// Who signed a program (Authenticode), and whether a download may replace this program: when
// this program is signed, only by the same publisher. The release server's checksums come from
// the same server as the download and so cannot tell an attacker who controls it; the
// signature can.

#include <functional>
#include <string>

#include "base/error.h"

namespace velon::updater {

struct Signature {
  enum class Kind {
    Unsigned,  // no signature at all
    Broken,    // a signature that does not verify (the file was changed after signing, say)
    Signed,    // the file is as its signer signed it
  };
  Kind kind = Kind::Unsigned;
  // Windows trusts the signer's certificate chain (WinVerifyTrust said yes).
  bool trusted = false;
  std::string publisher;    // the signer's name as Windows shows it
  std::string subject;      // the signer certificate's subject name, DER in hexadecimal
  std::string certificate;  // SHA-256 of the signer certificate, hexadecimal
  std::string problem;      // why Windows does not trust or accept it
};

// Reads a program's signature: WinVerifyTrust and its signer certificate on Windows; a program
// elsewhere carries none.
using SignatureReader = std::function<Result<Signature>(const std::string& path)>;
Result<Signature> readSignature(const std::string& path);

// Whether a download signed as `download` may replace a program signed as `running`. An unsigned
// running program accepts anything (the checksum list is its only check, as before). A signed
// one wants the same publisher: the same subject with a chain Windows trusts, or, for a build
// signed with a certificate Windows does not trust (a test or self-made one), that very
// certificate. The error says why not.
Status sameSigner(const Signature& running, const Signature& download);

}  // namespace velon::updater
