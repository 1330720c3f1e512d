/*
 * Describes which options each bridge action takes and builds the command sent for it. One table
 * drives the lookup by name, the check of the given fields and, through its summaries, the help
 * listing. The check and the building are separate steps: buildCommand copies the fields as they
 * are, so callers have to run checkFields first.
 */
#include "phone/command_builder.h"

#include "base/base64url.h"
#include "base/random.h"

namespace velon::phone {

const std::vector<ActionRule>& actions() {
  // The list is built once and never changed, so pointers into it stay valid after findAction
  // returns. The plain flags say which options an action accepts, the needs flags which it cannot
  // do without. Help lists the actions in this order.
  static const std::vector<ActionRule> list = {
      {.action = protocol::kActionInfo, .summary = "ask the bridge for its name, version and address"},
      {.action = protocol::kActionWake,
       .summary = "wake a device: --mac, optionally --address and --port",
       .mac = true, .address = true, .port = true, .needsMac = true},
      {.action = protocol::kActionStatus, .summary = "ask whether a device answers: --address",
       .address = true, .needsAddress = true},
      {.action = protocol::kActionCompanion,
       .summary = "pass a power command to a companion computer: --command, --address, optionally --port and --mac",
       .mac = true, .address = true, .port = true, .command = true, .needsCommand = true},
      {.action = protocol::kActionUnpair, .summary = "remove this phone from the bridge"},
      {.action = protocol::kActionAuthorizeKeys,
       .summary = "replace this phone's extra keys: --keys (comma-separated; none clears them)", .keys = true},
  };
  return list;
}

const ActionRule* findAction(std::string_view action) {
  for (const auto& rule : actions()) {
    if (rule.action == action) return &rule;
  }
  return nullptr;
}

Status checkFields(const ActionRule& rule, const CommandFields& fields) {
  std::string action(rule.action);
  auto refuse = [&](std::string_view option) { return fail(action + " takes no --" + std::string(option)); };
  if (!rule.mac && !fields.macAddress.empty()) return refuse("mac");
  if (!rule.address && !fields.address.empty()) return refuse("address");
  // Zero stands for "not given", so an explicit --port 0 passes for every action.
  if (!rule.port && fields.port != 0) return refuse("port");
  if (!rule.command && !fields.companionCommand.empty()) return refuse("command");
  if (!rule.keys && !fields.publicKeys.empty()) return refuse("keys");
  if (rule.needsMac && fields.macAddress.empty()) return fail(action + " needs --mac");
  if (rule.needsAddress && fields.address.empty()) return fail(action + " needs --address");
  if (rule.needsCommand && fields.companionCommand.empty()) return fail(action + " needs --command");
  // Comes last, so an action that takes no port refuses -1 as an unwanted option and not as a bad
  // number.
  if (fields.port < 0 || fields.port > 65535) return fail("--port must be 0 to 65535");
  return {};
}

Result<protocol::Command> buildCommand(std::string_view action, const CommandFields& fields, Time issuedAt,
                                       std::chrono::seconds validity) {
  // Both ends are allowed. The check is repeated here for callers that do not come through the
  // command line.
  if (validity < std::chrono::seconds(1) || validity > kMaxValidity) {
    return fail("the validity must be 1 to " + std::to_string(kMaxValidity.count()) + " seconds");
  }
  // Each command gets newly drawn random bytes as its id; if none can be had, no command is built.
  auto random = VELON_TRY_WRAP(randomBytes(kIdBytes), "generate command id");
  protocol::Command command;
  command.version = protocol::kProtocolVersion;
  command.id = base64UrlEncode(random);
  command.issuedAt = issuedAt;
  // Counted from the issue time passed in, not from the clock: issued at 12:00:00 with 30 seconds,
  // it expires at 12:00:30.
  command.expiresAt = issuedAt + validity;
  command.action = std::string(action);
  command.target.macAddress = fields.macAddress;
  command.target.address = fields.address;
  command.target.port = fields.port;
  command.target.companionCommand = fields.companionCommand;
  command.publicKeys = fields.publicKeys;
  return command;
}

std::vector<std::string> splitKeys(std::string_view text) {
  std::vector<std::string> keys;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    // Without a comma this takes the rest of the text. Spaces around a key are cut and empty
    // pieces dropped, so "a, b,," gives "a" and "b".
    std::string_view one = text.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) keys.emplace_back(one);
    // The last piece needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // again and the loop would not end.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return keys;
}

}  // namespace velon::phone
