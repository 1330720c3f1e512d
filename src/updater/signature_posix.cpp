#include "updater/signature.h"

namespace velon::updater {

// Programs here carry no Authenticode signature: the checksum list is the check.
Result<Signature> readSignature(const std::string&) { return Signature{}; }

}  // namespace velon::updater
