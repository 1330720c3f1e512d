/*
 * Checks how listening sockets get the account and program of the process that holds them. The
 * first test gives fillOwners a ProcessFacts made of fake lookups, so its result depends on no
 * real process. The other tests put the same questions to the running system, about the test
 * process itself and about one service.
 */
#include "platform/windows/process_owners.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "platform/windows/service_handle.h"

namespace velon::platform {
namespace {

// The fake lookups know nothing at all about kHidden.
constexpr std::uint32_t kService = 800, kUser = 4242, kHidden = 7;

TEST(ProcessOwners, AnUnreadableTokenIsLocalSystemOnlyForALocalSystemService) {
  int serviceQueries = 0;
  ProcessFacts facts{
      .account = [](std::uint32_t pid) { return pid == kUser ? std::string("S-1-5-21-1-2-3-1001") : std::string(); },
      .localSystemServices =
          [&] {
            ++serviceQueries;
            return std::set<std::uint32_t>{kService};
          },
      .programs = [] { return std::map<std::uint32_t, std::string>{{kService, "velon-companion.exe"}, {kUser, "nc.exe"}}; },
  };
  struct Case {
    std::uint32_t pid;
    std::string account;
    std::string program;
  };
  // The account lookup answers "" for both 800 and 7. Only 800 is in the service set, so it alone
  // becomes S-1-5-18.
  const Case cases[] = {
      {kService, "S-1-5-18", "velon-companion.exe"},
      {kUser, "S-1-5-21-1-2-3-1001", "nc.exe"},
      {kHidden, "", ""},
      // The system did not say (Wine, for every socket): nothing is made up.
      {0, "", ""},
  };
  std::vector<ListeningSocket> sockets;
  for (const Case& c : cases) sockets.push_back({kLoopbackIpv4, 20390, {}, c.pid, {}});
  fillOwners(sockets, FindProcesses::Yes, facts);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    SCOPED_TRACE(cases[i].pid);
    EXPECT_EQ(sockets[i].account.id, cases[i].account);
    EXPECT_EQ(sockets[i].program, cases[i].program);
  }
  EXPECT_EQ(serviceQueries, 1) << "the service manager is asked once for all sockets";

  // The program stays empty although the lookup could name nc.exe: FindProcesses::No drops the
  // program, not the account.
  std::vector<ListeningSocket> unnamed{{kLoopbackIpv4, 20390, {}, kUser, {}}};
  fillOwners(unnamed, FindProcesses::No, facts);
  EXPECT_EQ(unnamed[0].account.id, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(unnamed[0].program, "");
}

TEST(ProcessOwners, TheSystemSaysWhoRunsAProcess) {
  auto self = currentAccount();
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_TRUE(self->id.starts_with("S-1-5-")) << self->id;
  EXPECT_EQ(processAccount(GetCurrentProcessId()), self->id);
  // Holds only while the test binary has this name.
  EXPECT_EQ(programNames()[GetCurrentProcessId()], "platform_test.exe");
}

TEST(ProcessOwners, TheServiceManagerNamesTheProcessesOfLocalSystemServices) {
  // Plug and Play runs as LocalSystem on Windows and in every Wine prefix.
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ASSERT_TRUE(manager);
  UniqueScHandle service(OpenServiceW(manager.get(), L"PlugPlay", SERVICE_QUERY_STATUS));
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  // The order matters: status is read only after the query has filled it. A service that is
  // absent, unreadable or stopped leads to the skip.
  bool running = service &&
                 QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                      sizeof status, &size) &&
                 status.dwCurrentState == SERVICE_RUNNING;
  if (!running) GTEST_SKIP() << "the PlugPlay service does not run here";
  EXPECT_TRUE(localSystemServiceProcesses().contains(status.dwProcessId));
}

}  // namespace
}  // namespace velon::platform
