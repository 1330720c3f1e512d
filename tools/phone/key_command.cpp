#include "phone/commands.h"
#include "phone/key_file.h"

namespace velon::phone {

int runKey(const Invocation& in) {
  auto key = loadOrCreateKey(in.dir);
  if (!key) return reportError(in, key.error());
  // Only the public half is ever printed.
  in.out << key->publicKey().text() << "\n";
  in.out.flush();
  return kExitOk;
}

}  // namespace velon::phone
