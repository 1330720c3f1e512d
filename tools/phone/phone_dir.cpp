/*
 * Picks the phone's folder, asking for the user's configuration folder only when the environment
 * variable gives no usable value.
 */
#include "phone/phone_dir.h"

#include "base/env.h"
#include "base/file.h"
#include "state/directories.h"

namespace velon::phone {

Result<std::string> defaultPhoneDirectory() {
  if (auto dir = getEnv(kDirVariable); dir && !dir->empty()) return *dir;
  auto user = VELON_TRY(state::UserDirectory());
  return pathToUtf8(pathFromUtf8(user).parent_path() / "velon-phone");
}

}  // namespace velon::phone
