#pragma once
// Owners of libgcrypt handles, so that every handle is closed on every path. Internal to the
// crypto folder.

#include <gcrypt.h>

#include <memory>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::tunnelnet::crypto {

struct CipherCloser {
  void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
struct MacCloser {
  void operator()(gcry_mac_hd_t h) const { gcry_mac_close(h); }
};
struct MdCloser {
  void operator()(gcry_md_hd_t h) const { gcry_md_close(h); }
};

using CipherHandle = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherCloser>;
using MacHandle = std::unique_ptr<std::remove_pointer_t<gcry_mac_hd_t>, MacCloser>;
using MdHandle = std::unique_ptr<std::remove_pointer_t<gcry_md_hd_t>, MdCloser>;

inline Error gcryptError(std::string_view operation, gcry_error_t err) {
  return Error(std::string(operation) + ": " + gcry_strerror(err));
}

// Opens a cipher handle with the key set (libgcrypt initialised first).
Result<CipherHandle> openCipher(int algorithm, int mode, std::span<const std::uint8_t> key);
Result<MacHandle> openMac(int algorithm, std::span<const std::uint8_t> key);

}  // namespace velon::tunnelnet::crypto
