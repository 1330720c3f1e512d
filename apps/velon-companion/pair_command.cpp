#include "apps/velon-companion/pair_command.h"

#include <algorithm>
#include <iostream>

#include "apps/velon-companion/bridge_runtime.h"
#include "apps/velon-companion/control_client.h"
#include "apps/velon-companion/local_time.h"
#include "base/flags.h"
#include "base/quote.h"
#include "platform/ip_address.h"
#include "qr/qr.h"
#include "state/settings.h"

namespace velon::cli {

namespace {

// Text that doesn't parse, has no IPv4 form or lies outside the private ranges counts as not
// local.
bool isLocalIpv4(std::string_view text) {
  auto address = platform::parseIpAddress(text);
  if (!address) return false;
  auto v4 = platform::toIpv4(*address);
  return v4 && platform::isPrivate(*v4);
}

// True only when the settings were read and say off. A directory or settings error counts as not
// switched off, so the command goes on to the control client.
bool remoteBridgeSwitchedOff(const options& opts) {
  auto dir = opts.configDir.empty() ? state::DefaultDirectory() : Result<std::string>(opts.configDir);
  if (!dir) return false;
  auto settings = state::LoadSettings(*dir);
  return settings && !settings->remoteBridge;
}

// A phone counts as known only with the same key and the same pairing time: one that paired
// again is new.
const state::Client* newPhone(const std::vector<state::Client>& now, const std::vector<state::Client>& before) {
  // The result points into `now` and is valid only while that vector lives; the polling loop uses
  // it before its status goes out of scope.
  for (const state::Client& phone : now) {
    bool known = std::ranges::any_of(before, [&](const state::Client& b) {
      return b.publicKey == phone.publicKey && b.pairedAt == phone.pairedAt;
    });
    if (!known) return &phone;
  }
  return nullptr;
}

}  // namespace

Result<std::string> pairingCodeText(std::string_view uri) {
  qr::Code code = VELON_TRY_WRAP(qr::Encode(uri, {.level = qr::Level::L}), "draw pairing code");
  return qr::ConsoleText(code);
}

Status runPair(const Context& ctx, const std::vector<std::string>& args, const options& opts, std::ostream& out,
               std::ostream& diagnostics, const PairSettings& settings) {
  std::string address;
  FlagSet flags("pair", diagnostics);
  flags.addString("address", &address, "this computer's local IP address, for Docker Desktop");
  VELON_TRY(flags.parse(args));
  if (!address.empty() && !isLocalIpv4(address)) {
    return fail(quote(address) + " isn't a local IPv4 address, such as 192.168.1.20");
  }
  if (remoteBridgeSwitchedOff(opts)) return fail(std::string(kRemoteBridgeOffMessage));

  control::Client client = VELON_TRY(controlClient(opts, settings.client));
  auto status = client.GetStatus(ctx);
  if (!status) {
    if (is(status.error(), control::kNotRunning)) return fail(std::string(kNotRunningAdvice));
    return fail(status.error());
  }
  const std::vector<state::Client> before = std::move(status->clients);

  // The bridge answers once its relay has logged it in, which can take up to half a minute.
  out << kWaitingForRelayLine << "\n";
  out.flush();
  pairing::Session session = VELON_TRY(client.BeginPairing(ctx, address));
  std::string code = VELON_TRY(pairingCodeText(session.uri));
  out << "In Velon, open the menu, tap Remote Bridge, then Pair Bridge, and scan this code on a phone connected to "
         "this network:\n\n"
      << code << "\n"
      << "Can't scan it? Open this link on the phone instead:\n"
      << printable(session.uri) << "\n\n"
      << "The code expires at " << localClockText(session.expiresAt)
      << ". Keep it private: it lets a phone pair with this bridge.\n"
      << "Waiting for a phone to pair...\n";
  out.flush();

  // Measured from now on the steady clock: a step of the wall clock does not end the wait.
  const auto expires = std::chrono::steady_clock::now() + (session.expiresAt - now());
  for (;;) {
    if (ctx.waitFor(settings.poll)) return {};  // Ctrl+C: the code stays valid on the bridge
    if (std::chrono::steady_clock::now() > expires) return fail("pairing code expired; run velon-companion pair again");
    auto current = client.GetStatus(ctx);
    if (!current) {
      // The session lived in the bridge: its code no longer works.
      if (is(current.error(), control::kNotRunning)) return fail(std::string(kBridgeStoppedMessage));
      continue;
    }
    if (const state::Client* phone = newPhone(current->clients, before)) {
      out << "Paired with " << printable(phone->name) << ".\n";
      out.flush();
      return {};
    }
  }
}

Status runPairCommand(const Invocation& in) { return runPair(in.ctx, in.args, in.opts, in.out, std::cerr); }

}  // namespace velon::cli
