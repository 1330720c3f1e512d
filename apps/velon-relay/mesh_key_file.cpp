/*
 * Loads the mesh key through a single descriptor: the file is opened once, its type and mode are
 * checked on that descriptor, and the same one is read, so the checks hold for the very file the
 * key comes from.
 */
#include "mesh_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "base/os_handles.h"
#include "tunnelnet/crypto/memory.h"

namespace velon::relay {

namespace {
// A key and a line feed, with room for white space around it.
constexpr std::size_t kMaxKeyFileSize = 256;

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}
}  // namespace

Result<MeshKey> loadMeshKeyFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the regular-file
  // check then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return wrap(Error::fromErrno(errno), "read mesh key file " + path);
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return wrap(Error::fromErrno(errno), "read mesh key file " + path);
  if (!S_ISREG(info.st_mode)) return fail("mesh key file " + path + " is not a regular file");
  // Mode 0600 passes for any owner. 0640 passes only when root owns the file, and 0660 fails both
  // tests because of the group's write bit.
  bool ownerOnly = (info.st_mode & 077) == 0;
  bool rootAndGroupRead = info.st_uid == 0 && (info.st_mode & 037) == 0;
  if (!ownerOnly && !rootAndGroupRead) {
    return fail("mesh key file " + path + " may be read or changed by others (mode " + modeText(info.st_mode) +
                "): chmod 600 it, or 640 with owner root and the relay's group");
  }
  // One byte more than allowed, so that a file of 256 bytes can be told from a longer one without
  // reading the rest.
  std::array<char, kMaxKeyFileSize + 1> buffer{};
  std::size_t size = 0;
  while (size < buffer.size()) {
    ssize_t n = ::read(fd.get(), buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      tunnelnet::crypto::wipeObject(buffer);
      return wrap(Error::fromErrno(errno), "read mesh key file " + path);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  auto key = size > kMaxKeyFileSize ? Result<MeshKey>(fail("a mesh key is 64 hex digits"))
                                    : MeshKey::parse(std::string_view(buffer.data(), size));
  // Wiped only after parse has read its view of the buffer, and before either return.
  tunnelnet::crypto::wipeObject(buffer);
  if (!key) return wrap(key.error(), "mesh key file " + path);
  return key;
}

}  // namespace velon::relay
