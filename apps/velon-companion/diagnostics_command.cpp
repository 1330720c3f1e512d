/*
 * Runs the diagnostic checks in order, prints a line for each and returns a single error with the
 * number of failures. A failure is normally just counted, so one run can show several problems.
 * Only an unloadable state or an unreadable control token ends the run early, because later steps
 * need the store or the client. When the bridge doesn't answer, its tunnel and relay checks are
 * skipped.
 */
#include "apps/velon-companion/diagnostics_command.h"

#include "apps/velon-companion/control_client.h"
#include "base/file.h"
#include "base/quote.h"
#include "pairing/lan_addresses.h"
#include "service/manager.h"
#include "state/paths.h"
#include "state/store.h"

namespace velon::cli {

namespace {

class Checks {
 public:
  explicit Checks(std::ostream& out) : out_(out) {}

  // Prints the check's line; true when it passed.
  bool report(std::string_view name, const Status& result) {
    if (result) {
      out_ << "[ OK ] " << name << "\n";
      return true;
    }
    // Failures can carry the bridge's or the system's own words.
    out_ << "[FAIL] " << name << ": " << printable(result.error().text()) << "\n";
    ++failures_;
    return false;
  }

  // One failure or many give one error; the reasons were already printed by report.
  Status outcome() const {
    if (failures_ == 0) return {};
    return fail(std::to_string(failures_) + " diagnostic check(s) failed");
  }

 private:
  std::ostream& out_;
  int failures_ = 0;
};

Status examinable(const std::string& path) {
  bool exists = VELON_TRY(pathExists(pathFromUtf8(path)));
  if (!exists) return fail(path + " does not exist");
  return {};
}

}  // namespace

Status runDiagnostics(const Context& ctx, const options& opts, std::ostream& out, const DiagnosticsSettings& settings) {
  Checks checks(out);
  auto store = state::Store::Load(opts.configDir);
  // The checks below dereference the store, so going on without one is not possible.
  if (!checks.report("bridge state", store ? Status{} : fail(store.error()))) return checks.outcome();

  checks.report("state file permissions", examinable((*store)->Path()));
  auto key = (*store)->NodeKey();
  checks.report("bridge identity key", key ? Status{} : fail(key.error()));
  auto addresses = settings.lanAddresses ? settings.lanAddresses() : pairing::LANAddresses();
  checks.report("local network address", addresses.empty() ? fail("no private IPv4 address found") : Status{});
#ifdef _WIN32
  // Without the rules a stock Windows firewall keeps the phones' scans, power commands and
  // pairing out, and nothing else says why.
  checks.report("firewall rules", [&]() -> Status {
    std::string exe = VELON_TRY(service::Manager(service::Platform{}).executablePath());
    service::Firewall& firewall = settings.firewall != nullptr ? *settings.firewall : service::systemFirewall();
    return service::checkFirewallRules(firewall, service::bridgeFirewallRules(exe));
  }());
#endif

  auto client = controlClient(opts, settings.client);
  if (!checks.report("control token", client ? Status{} : fail(client.error()))) return checks.outcome();
  auto status = client->GetStatus(ctx);
  if (checks.report("bridge running", status ? Status{} : fail(status.error()))) {
    // The status may be read only inside this branch, where the request succeeded. A bridge that
    // answers with an empty address passes the check above and fails this one.
    checks.report("tunnel started",
                  status->address.empty() ? fail("tunnel has not started; check the bridge logs") : Status{});
    // With Remote Bridge on: phones reach the bridge only through a relay that logged it in.
    if (const auto& relay = status->relay) {
      checks.report("relay connection", relay->connected ? Status{} : fail(relay->reason));
    }
  }
  // Uses the store loaded at the start, not the bridge's answer, so it also works while the bridge
  // is stopped. Having no phones counts as a failure, even if all else passes.
  checks.report("paired phones",
                (*store)->Snapshot().clients.empty() ? fail("none; run velon-companion pair") : Status{});
  return checks.outcome();
}

Status runDiagnosticsCommand(const Invocation& in) { return runDiagnostics(in.ctx, in.opts, in.out); }

}  // namespace velon::cli
