#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_handles.h"

namespace velon {

namespace {

Error pathError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error::fromErrno(err, std::string(op) + " " + path.string());
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(pathError("open", path, errno));
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Status writeFile(const std::filesystem::path& path, std::string_view data, int mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode)));
  if (!fd) return fail(pathError("open", path, errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The file is about to replace another one: make its content durable first.
  if (::fsync(fd.get()) != 0) return fail(pathError("sync", path, errno));
  if (::close(fd.release()) != 0) return fail(pathError("close", path, errno));
  return {};
}

Status setMode(const std::filesystem::path& path, int mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail(pathError("chmod", path, errno));
  return {};
}

Status renameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::fromErrno(errno, "rename " + from.string() + " " + to.string()));
  }
  // The rename itself is durable only once the folder is synced. Some file systems cannot sync
  // a folder; the rename has happened either way.
  std::filesystem::path folder = to.parent_path();
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return {};
}

Status removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  return {};
}

Status createDirectories(const std::filesystem::path& path, int mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) VELON_TRY(createDirectories(parent, mode));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return fail(pathError("mkdir", path, errno));
  }
  return {};
}

Result<bool> pathExists(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(pathError("stat", path, errno));
}

}  // namespace velon
