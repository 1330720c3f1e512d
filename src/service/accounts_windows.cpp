#include <windows.h>

#include <sddl.h>

#include "base/file.h"
#include "base/os_handles.h"
#include "service/accounts.h"

namespace velon::service {

namespace {

// net can wait on the network for a domain account; it is not allowed to hang the install.
constexpr std::chrono::minutes kNetDeadline{2};

class SystemAccounts final : public Accounts {
 public:
  Result<Account> lookup(const std::string& name) override {
    std::wstring wide = widen(name);
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use{};
    LookupAccountNameW(nullptr, wide.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
    if (sidSize == 0) return fail(Error::lastSystemError("look up " + name));
    std::vector<BYTE> sid(sidSize);
    std::wstring domain(domainSize, L'\0');
    if (!LookupAccountNameW(nullptr, wide.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use)) {
      return fail(Error::lastSystemError("look up " + name));
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid.data(), &text)) return fail(Error::lastSystemError("convert SID"));
    UniqueLocal owned(text);
    return Account{narrow(text), IsWellKnownSid(sid.data(), WinLocalSystemSid) != 0};
  }

  Result<std::string> currentUser() override {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(Error::lastSystemError("open process token"));
    UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return fail(Error::lastSystemError("read token user"));
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
      return fail(Error::lastSystemError("read token user"));
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    DWORD nameSize = 0, domainSize = 0;
    SID_NAME_USE use{};
    LookupAccountSidW(nullptr, sid, nullptr, &nameSize, nullptr, &domainSize, &use);
    if (nameSize == 0) return fail(Error::lastSystemError("look up the current account"));
    std::wstring name(nameSize, L'\0'), domain(domainSize, L'\0');
    if (!LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize, &use)) {
      return fail(Error::lastSystemError("look up the current account"));
    }
    name.resize(nameSize);
    domain.resize(domainSize);
    return narrow(domain) + "\\" + narrow(name);
  }

  Result<platform::ProcessResult> net(const std::vector<std::string>& args) override {
    return platform::runProcess("net", args, kNetDeadline);
  }
};

}  // namespace

Accounts& systemAccounts() {
  static SystemAccounts accounts;
  return accounts;
}

}  // namespace velon::service
