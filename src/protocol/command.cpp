/*
 * Translates commands between their JSON text and the Command record. Decoding checks only the
 * shape: version, identifier and times are judged later by ReplayCache::Validate, so a decoded
 * command is not yet an accepted one. Reading stops at the first member that fails, and the
 * half-filled record is dropped with it.
 */
#include "protocol/command.h"

#include "base/json.h"

namespace velon::protocol {

namespace {

Status readTarget(const Json& object, Target& target) {
  const Json* member = findMember(object, "target");
  // Actions without a device send no target; it then stays empty, as Target::empty reports.
  if (member == nullptr) return {};
  VELON_TRY(expectObject(*member, "target"));
  VELON_TRY(readMember(*member, "address", target.address));
  VELON_TRY(readMember(*member, "port", target.port));
  VELON_TRY(readMember(*member, "macAddress", target.macAddress));
  VELON_TRY(readMember(*member, "companionCommand", target.companionCommand));
  return {};
}

Status readCommand(const Json& object, Command& command) {
  VELON_TRY(expectObject(object, "command"));
  VELON_TRY(readMember(object, "version", command.version));
  VELON_TRY(readMember(object, "id", command.id));
  VELON_TRY(readMember(object, "issuedAt", command.issuedAt));
  VELON_TRY(readMember(object, "expiresAt", command.expiresAt));
  VELON_TRY(readMember(object, "action", command.action));
  VELON_TRY(readTarget(object, command.target));
  VELON_TRY(readMember(object, "publicKeys", command.publicKeys));
  return {};
}

}  // namespace

Result<Command> decodeCommand(std::string_view text) {
  // Syntax errors and shape errors get the same context, so a caller sees one kind of decoding
  // failure.
  Json json = VELON_TRY_WRAP(parseJson(text), "decode command");
  Command command;
  VELON_TRY_WRAP(readCommand(json, command), "decode command");
  return command;
}

std::string encodeCommand(const Command& command) {
  Json json = Json::object();
  json["version"] = command.version;
  json["id"] = command.id;
  json["issuedAt"] = formatRfc3339(command.issuedAt);
  json["expiresAt"] = formatRfc3339(command.expiresAt);
  json["action"] = command.action;
  // The members up to action are written even when empty, but a target only with what is set: a
  // port of 9 alone gives "target":{"port":9}.
  if (!command.target.empty()) {
    Json target = Json::object();
    const Target& t = command.target;
    if (!t.address.empty()) target["address"] = t.address;
    if (t.port != 0) target["port"] = t.port;
    if (!t.macAddress.empty()) target["macAddress"] = t.macAddress;
    if (!t.companionCommand.empty()) target["companionCommand"] = t.companionCommand;
    json["target"] = std::move(target);
  }
  if (!command.publicKeys.empty()) json["publicKeys"] = command.publicKeys;
  return toWireJson(json);
}

}  // namespace velon::protocol
