/*
 * Finds out whether a service account can read a file, and whether anyone but root could change
 * one. For the first, the account's IDs are looked up, the folders on the way to the file are
 * listed, and a forked child takes on the account's identity and tries to open it. The child
 * reports two integers through a pipe, which the parent turns into a denial, a pass or an error.
 * The caller must be privileged enough to switch identity; otherwise the result is an error, not a
 * denial. The second check is independent and reads owners, modes and access lists.
 */
#include "service_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/os_handles.h"

namespace velon::relay {

namespace {

// Falls back to the number when the group has no entry or the lookup fails.
std::string groupName(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return entry.gr_name;
  return std::to_string(gid);
}

// The folders a path goes through, from the top: /a/b/c gives /a, /a/b.
std::vector<std::string> foldersOn(const std::filesystem::path& path) {
  std::vector<std::string> folders;
  std::filesystem::path at = path.root_path();
  const std::filesystem::path relative = path.relative_path();
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    if (std::next(part) == relative.end()) break;
    at /= *part;
    folders.push_back(at.string());
  }
  return folders;
}

// In the child: the account's identity, then each step of the way. Only system calls: the
// parent may have other threads.
[[noreturn]] void probeAs(const ServiceAccount& account, const std::vector<std::string>& steps, int report) {
  // The first value is -1 when the file opened, -2 when the identity could not be taken, and
  // otherwise an index into steps. The parent starts from -3, which the child never sends.
  int outcome[2] = {-1, 0};  // index of the step that failed, errno
  // The user ID goes last: once it is given up, the process may no longer change its groups.
  if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(account.gid) != 0 ||
      ::setuid(account.uid) != 0) {
    outcome[0] = -2;
    outcome[1] = errno;
  } else {
    // A real open lets the kernel apply every rule it has, access lists included. O_NONBLOCK keeps
    // a FIFO from blocking the child.
    int fd = ::open(steps.back().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
    } else {
      outcome[1] = errno;
      outcome[0] = static_cast<int>(steps.size()) - 1;
      // Which folder stopped it: the first one it may not pass.
      for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        // access() judges by the real user ID, which setuid() changes too when called as root.
        // With steps /a, /a/b, /a/b/c and a closed /a/b, the outcome goes from 2 to 1; if no
        // folder refuses, it stays at the file.
        if (::access(steps[i].c_str(), X_OK) != 0) {
          outcome[0] = static_cast<int>(i);
          outcome[1] = errno;
          break;
        }
      }
    }
  }
  (void)!::write(report, outcome, sizeof outcome);
  ::_exit(0);
}

}  // namespace

Result<ServiceAccount> lookUpAccount(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // getpwnam_r returns its error code directly. An unknown name is no error to it: it returns 0
  // and leaves found null.
  if (rc != 0) return fail(Error::fromErrno(rc, "look up the user " + name));
  if (found == nullptr) return fail("look up the user " + name + ": no such user");
  ServiceAccount account{.name = name, .uid = entry.pw_uid, .gid = entry.pw_gid, .groups = {}};
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the list is too short, count comes back as the number needed. For 100 groups the first
  // call fails with 100, the second has room for 101, and the list is then cut to 100. The extra
  // one makes the list grow even if count comes back unchanged.
  while (::getgrouplist(name.c_str(), entry.pw_gid, groups.data(), &count) < 0) {
    if (count > 65536) return fail("look up the groups of " + name + ": too many");
    groups.resize(static_cast<std::size_t>(count) + 1);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  account.groups = std::move(groups);
  return account;
}

Result<std::optional<AccessDenial>> denialFor(const ServiceAccount& account, const std::string& file) {
  std::filesystem::path path(file);
  std::vector<std::string> steps = foldersOn(path);
  // A link's target may lie elsewhere (an ACME client's live/ names files in archive/): the
  // folders there count too.
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (!ec && resolved != path) {
    for (const std::string& folder : foldersOn(resolved)) steps.push_back(folder);
  }
  // The file has to be last: the child opens steps.back(), and a smaller index means a folder.
  steps.push_back(file);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::lastSystemError("check access as " + account.name));
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  pid_t child = ::fork();
  if (child < 0) return fail(Error::lastSystemError("check access as " + account.name));
  if (child == 0) probeAs(account, steps, writeEnd.get());
  // With the parent's copy still open, the read below would wait forever for a child that died
  // without writing.
  writeEnd.reset();
  int outcome[2] = {-3, 0};
  ssize_t got;
  do {
    got = ::read(readEnd.get(), outcome, sizeof outcome);
  } while (got < 0 && errno == EINTR);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof outcome) || outcome[0] == -3) {
    return fail("check access as " + account.name + ": the checking process ended early");
  }
  if (outcome[0] == -2) {
    return fail(Error::fromErrno(outcome[1], "check access as " + account.name + ": take its identity"));
  }
  // Only -1 is left here: the account can read the file, and the empty optional says so.
  if (outcome[0] < 0) return std::optional<AccessDenial>{};
  auto index = static_cast<std::size_t>(outcome[0]);
  return std::optional<AccessDenial>{
      AccessDenial{.path = steps[index], .folder = index + 1 < steps.size(), .error = outcome[1]}};
}

// Walks up from path to topFolder, both included, or to the root if topFolder is not on the way.
// The folders count because whoever may write to one can replace what is in it.
Status checkOnlyRootCanChange(const std::string& path, const std::string& topFolder) {
  std::filesystem::path at(path);
  const std::filesystem::path top(topFolder);
  while (true) {
    struct stat st{};
    // lstat looks at a link itself; stat would follow it and hide it from the check below.
    if (::lstat(at.c_str(), &st) != 0) return fail(Error::lastSystemError("check " + at.string()));
    std::string what = at == std::filesystem::path(path) ? at.string() : "the folder " + at.string();
    if (S_ISLNK(st.st_mode)) return fail(what + " is a symbolic link: whoever owns its folder could point it elsewhere");
    if (st.st_uid != 0) return fail(what + " belongs to user ID " + std::to_string(st.st_uid) + ", not root");
    // The sticky bit makes no difference: a folder with mode 1777 is refused as well.
    if ((st.st_mode & S_IWOTH) != 0) return fail(what + " is writable by every user");
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
      return fail(what + " is writable by the group " + groupName(st.st_gid));
    }
    // With an access list, the group bits are its mask: some named user or group may write.
    if ((st.st_mode & S_IWGRP) != 0 && ::lgetxattr(at.c_str(), "system.posix_acl_access", nullptr, 0) > 0) {
      return fail(what + " has an access list that lets others write");
    }
    if (at == top || at == at.root_path()) break;
    at = at.parent_path();
  }
  return {};
}

}  // namespace velon::relay
