#include <memory>
#include <mutex>

#include "base/quote.h"
#include "phone/bridge_file.h"
#include "phone/commands.h"
#include "phone/key_file.h"
#include "phone/summary.h"
#include "phone/tunnel_client.h"

namespace velon::phone {

int runTunnelCommand(const Invocation& in, const ActionRule& action) {
  auto bridge = loadBridge(in.dir);
  if (!bridge) return reportError(in, bridge.error());
  auto key = loadKey(in.dir);
  if (!key) return reportError(in, key.error());
  auto command = buildCommand(action.action, in.fields, in.now(), in.validity);
  if (!command) return reportError(in, command.error());

  TunnelOptions options;
  options.key = *key;
  options.bridgeAddress = bridge->address;
  options.relay = in.relay;
  if (in.debug) {
    // The tunnel logs from several threads of its own.
    auto lock = std::make_shared<std::mutex>();
    std::ostream& err = in.err;
    options.log = [lock, &err](std::string_view message, const std::vector<LogAttr>& attrs) {
      std::lock_guard hold(*lock);
      err << "debug: " << formatLogText(message, attrs) << "\n" << std::flush;
    };
  }
  options.tune = in.env.tuneTunnel;
  auto client = TunnelClient::start(in.ctx, std::move(options));
  if (!client) return reportError(in, client.error());
  auto reply = (*client)->send(in.ctx, *command);
  (void)(*client)->close();
  if (!reply) return reportError(in, reply.error());

  Verdict verdict = summarize(*command, reply->response, bridge->address);
  in.out << printable(reply->line) << "\n" << verdict.text << "\n";
  in.out.flush();
  return verdict.ok ? kExitOk : kExitRefused;
}

}  // namespace velon::phone
