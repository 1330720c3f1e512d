/*
 * Keeps the phone's private key as text in one file, reading it back on later runs.
 * loadOrCreateKey tries loadKey first and generates a key only when that error says the file does
 * not exist, so a damaged or unreadable file stops it.
 */
#include "phone/key_file.h"

#include "base/file.h"

namespace velon::phone {

namespace {

// Needed because the key is written with a final line feed, which is not part of the text to
// parse.
std::string_view trimLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<tunnelnet::NodePrivateKey> loadKey(const std::string& dir) {
  auto path = pathFromUtf8(dir) / pathFromUtf8(kKeyFileName);
  auto text = VELON_TRY_WRAP(readFile(path), "read phone key");
  auto key = tunnelnet::parseNodePrivateKey(trimLineEnd(text));
  if (!key) return wrap(key.error(), "read phone key " + pathToUtf8(path));
  return *key;
}

Result<tunnelnet::NodePrivateKey> loadOrCreateKey(const std::string& dir) {
  auto loaded = loadKey(dir);
  if (loaded || !isNotExist(loaded.error())) return loaded;
  auto path = pathFromUtf8(dir) / pathFromUtf8(kKeyFileName);

  // The folder must exist before the write below can succeed.
  VELON_TRY_WRAP(createDirectories(pathFromUtf8(dir), 0700), "create phone folder");
  auto key = VELON_TRY_WRAP(tunnelnet::generateNodePrivateKey(), "generate phone key");
  VELON_TRY(writeFileAtomic(path, key.text() + "\n", 0600,
                            {.write = "write phone key", .secure = "secure phone key", .replace = "replace phone key"}));
  return key;
}

}  // namespace velon::phone
