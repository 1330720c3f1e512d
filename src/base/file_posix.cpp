/*
 * Implements the file operations with POSIX calls and returns each failure as an error made from
 * errno, the operation and the path. Reading and writing open a UniqueFd and pass it to readAll or
 * writeAll, which loop until the data is through. writeAll syncs the content before closing, and
 * renameReplace then syncs the folder, so the two belong together when a file is replaced.
 * removeTree opens the parent folder and lets removeTreeAt descend from descriptor to descriptor
 * instead of resolving whole paths again.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/os_handles.h"

namespace velon {

namespace {

// Takes the code as a value, since building the text could itself change errno.
Error pathError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error::fromErrno(err, std::string(op) + " " + path.string());
}

Result<std::string> readAll(int fd, const std::filesystem::path& path) {
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any byte was read; the call is simply repeated.
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Owns the descriptor, so the early returns need no close of their own.
Status writeAll(UniqueFd fd, const std::filesystem::path& path, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    // write may take fewer bytes than asked; the next round goes on from there.
    done += static_cast<std::size_t>(n);
  }
  // The file is about to replace another one: make its content durable first.
  if (::fsync(fd.get()) != 0) return fail(pathError("sync", path, errno));
  // release gives up ownership first, so the descriptor is not closed twice and the result of
  // close can still be reported.
  if (::close(fd.release()) != 0) return fail(pathError("close", path, errno));
  return {};
}

// Removes name inside the open folder dirFd with everything in it; links are removed, never
// entered. Each level holds a folder open: the depth is bounded.
Status removeTreeAt(int dirFd, const char* name, const std::filesystem::path& shown, int depth) {
  struct stat st{};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(pathError("stat", shown, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) return fail(pathError("remove", shown, errno));
    return {};
  }
  // The top folder has depth 0, so a folder at depth 64 is still emptied and one at 65 is refused.
  // Entries removed before that point stay removed.
  if (depth > kMaxTreeDepth) return fail(pathError("remove", shown, ELOOP));
  // O_NOFOLLOW: a folder swapped for a link after the look above is not entered either.
  int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", shown, errno));
  // On success the stream owns fd and closedir closes it. On failure fd is still ours, and errno
  // is saved before close can overwrite it.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return fail(pathError("open", shown, err));
  }
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(pathError("read folder", shown, errno));
      break;
    }
    std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    VELON_TRY(removeTreeAt(::dirfd(dir.get()), entry->d_name, shown / child, depth + 1));
  }
  dir.reset();
  if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(pathError("remove", shown, errno));
  return {};
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(pathError("open", path, errno));
  return readAll(fd.get(), path);
}

Result<std::string> readFileNoFollow(const std::filesystem::path& path) {
  // O_NOFOLLOW looks at the last component only and fails with ELOOP, the code isLinkRefused tests
  // for. Links among the folders before it are still followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(pathError("open", path, errno));
  return readAll(fd.get(), path);
}

Error linkRefused(const std::filesystem::path& path) { return pathError("open", path, ELOOP); }

bool isLinkRefused(const Error& err) { return hasErrno(err, ELOOP); }

Status writeFile(const std::filesystem::path& path, std::string_view data, int mode) {
  // The mode counts only when the file is created here, less the umask; an existing file keeps its
  // bits. Its old content is gone as soon as the open succeeds.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode)));
  if (!fd) return fail(pathError("open", path, errno));
  return writeAll(std::move(fd), path, data);
}

Status writeNewFile(const std::filesystem::path& path, std::string_view data, int mode) {
  // O_EXCL fails on anything already there, a dangling link included.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode)));
  if (!fd) return fail(pathError("open", path, errno));
  return writeAll(std::move(fd), path, data);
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
  // A bare file name has an empty parent, which stands for the current folder.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return {};
}

Status removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  return {};
}

Status removeEntry(const std::filesystem::path& path) {
  // unlink never follows a link, and refuses a folder.
  return removeFile(path);
}

Status removeTree(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  if (!target.has_filename()) target = target.parent_path();  // "dir/" names dir
  std::filesystem::path parent = target.parent_path();
  UniqueFd parentFd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) {
    // Without the parent folder the target is absent too, which is no error.
    if (errno == ENOENT) return {};
    return fail(pathError("open", parent, errno));
  }
  return removeTreeAt(parentFd.get(), target.filename().c_str(), target, 0);
}

Status createDirectories(const std::filesystem::path& path, int mode) {
  struct stat st{};
  // stat follows links, so a link to a folder counts as a folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  std::filesystem::path parent = path.parent_path();
  // Parents are made first, with the same mode. EEXIST is accepted below because another process
  // may have been quicker, or because for "a/" the recursion has just made "a".
  if (!parent.empty() && parent != path) VELON_TRY(createDirectories(parent, mode));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return fail(pathError("mkdir", path, errno));
  }
  return {};
}

Result<bool> pathExists(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a file stands where the path needs a folder, so nothing can exist below it.
  // A dangling link also counts as absent, as stat looks at its target.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(pathError("stat", path, errno));
}

}  // namespace velon
