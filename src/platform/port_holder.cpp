#include "platform/port_holder.h"

#include <algorithm>

namespace velon::platform {

PortHolder portHolder(Transport transport, std::uint16_t port, const ListenerLookup& lookup) {
  ListenerLookup table = lookup ? lookup : transport == Transport::Tcp ? ListenerLookup(listeningSockets)
                                                                       : ListenerLookup(boundUdpSockets);
  auto sockets = table(port, FindProcesses::Yes);
  if (!sockets || sockets->empty()) return {"a program that can't be identified", true};
  Result<Account> self = currentAccount();
  PortHolder holder{{}, false};
  for (const ListeningSocket& socket : *sockets) {
    bool ours = socket.account.id.empty() || socket.account == systemAccount() || (self && socket.account == *self);
    holder.mayBeOurs = holder.mayBeOurs || ours;
    if (holder.text.empty()) holder.text = holderText(socket);
  }
  if (holder.text.empty()) {
    const Account& account = sockets->front().account;
    holder.text = account.id.empty() ? "a program that can't be identified" : "a program of account " + account.id;
  }
  return holder;
}

bool isPortTaken(const Error& err) {
#ifdef _WIN32
  // WSAEACCES from bind: another socket has the port with exclusive use.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() && e->code()->kind == CodeKind::Wsa && e->code()->value == 10013) return true;
  }
#endif
  return isAddressInUse(err);
}

std::chrono::milliseconds PortRetry::after(std::chrono::milliseconds previous) const {
  if (previous.count() <= 0) return first;
  return std::min(previous * 2, longest);
}

namespace {

std::string durationText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + "s";
  return std::to_string(wait.count()) + "ms";
}

}  // namespace

void logPortTaken(const Logger& logger, const PortClaim& claim, const Error& err, std::chrono::milliseconds wait) {
  PortHolder holder = portHolder(claim.transport, claim.port, claim.lookup);
  logger.warn("can't listen on a port yet; trying again",
              {{"port", static_cast<unsigned>(claim.port)},
               {"component", claim.component},
               {"holder", holder.text},
               {"error", err},
               {"retryIn", durationText(wait)}});
}

bool keepTakingPort(const Context& ctx, const Logger& logger, const PortClaim& claim,
                    const std::function<Status()>& take) {
  std::chrono::milliseconds wait = claim.retry.first;
  while (!ctx.waitFor(wait)) {
    Status taken = take();
    if (taken) {
      logger.info("listening on a port that was taken",
                  {{"port", static_cast<unsigned>(claim.port)}, {"component", claim.component}});
      return true;
    }
    if (!isPortTaken(taken.error())) {
      logger.error("can't listen on a port", {{"port", static_cast<unsigned>(claim.port)},
                                              {"component", claim.component},
                                              {"error", taken.error()}});
      return false;
    }
    wait = claim.retry.after(wait);
    logPortTaken(logger, claim, taken.error(), wait);
  }
  return false;
}

}  // namespace velon::platform
