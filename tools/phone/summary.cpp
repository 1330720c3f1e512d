/*
 * Puts the bridge's response into one sentence with a verdict. summarize first rules out answers
 * to other commands, then refusals, then an ok without an id; only what passes all three reaches
 * success, which words the result by action. Texts taken from the response go through quote or
 * plainOrQuoted before they are printed.
 */
#include "phone/summary.h"

#include "base/quote.h"
#include "base/utf8.h"

namespace velon::phone {

namespace {

// Texts from the bridge appear as they are when every character prints plainly, else quoted
// with escapes, so that a hostile answer cannot drive the terminal.
std::string plainOrQuoted(const std::string& text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Rune rune = decodeUtf8(text, pos);
    // A negative code point marks bytes that do not decode. One bad character is enough to have
    // the whole text quoted, not just that character.
    if (rune.codePoint < 0 || !isPrintableRune(rune.codePoint)) return quote(text);
    pos += rune.length;
  }
  return text;
}

// Expects a response already matched to the command and ok; the wording relies on that and checks
// only the optional parts.
std::string success(const protocol::Command& command, const protocol::Response& response,
                    const std::string& pairedAddress) {
  const protocol::Target& target = command.target;
  const std::string& action = command.action;
  if (action == protocol::kActionInfo) {
    if (!response.bridge) return "The bridge answered without its information.";
    const protocol::BridgeInfo& info = *response.bridge;
    std::string text = "Bridge " + quote(info.name) + ": version " + plainOrQuoted(info.version) + ", protocol " +
                       std::to_string(info.protocolVersion) + ".";
    // Only noted, as the command itself succeeded; an answer without an address says nothing about
    // a move.
    if (!info.address.empty() && info.address != pairedAddress) {
      text += " Its tunnel address has changed since pairing.";
    }
    return text;
  }
  if (action == protocol::kActionWake) return "The bridge sent the wake packet for " + target.macAddress + ".";
  if (action == protocol::kActionStatus) {
    // awake has three states: absent means the bridge did not say, false means no answer from the
    // target, true means awake. Only the last looks at the response time, so true with 12 gives
    // "is awake (answered in 12 ms)".
    if (!response.awake) return "The bridge did not say whether " + target.address + " is awake.";
    if (!*response.awake) return target.address + " is not answering.";
    if (response.responseTimeMs) {
      return target.address + " is awake (answered in " + std::to_string(*response.responseTimeMs) + " ms).";
    }
    return target.address + " is awake.";
  }
  if (action == protocol::kActionCompanion) {
    return "The bridge passed the command " + quote(target.companionCommand) + " on" +
           (target.address.empty() ? "" : " to " + target.address) + ".";
  }
  if (action == protocol::kActionUnpair) return "The bridge unpaired this phone.";
  if (action == protocol::kActionAuthorizeKeys) {
    // An empty list is a valid command that clears the keys, so it gets its own sentence instead
    // of "0 extra keys".
    if (command.publicKeys.empty()) return "The bridge cleared this phone's extra keys.";
    return "The bridge now accepts " + std::to_string(command.publicKeys.size()) + " extra key" +
           (command.publicKeys.size() == 1 ? "" : "s") + " for this phone.";
  }
  // Covers an action without wording of its own above.
  return "The bridge carried out " + quote(action) + ".";
}

}  // namespace

Verdict summarize(const protocol::Command& command, const protocol::Response& response,
                  const std::string& pairedAddress) {
  // Refusals that come before the command is read carry no id; any other id is not ours.
  if (!response.id.empty() && response.id != command.id) {
    return {false, "The answer is for another command (id " + quote(response.id) + ")."};
  }
  if (!response.ok) {
    std::string text = "The bridge refused the command";
    // Either part may be missing: with no error text and the code "busy" the sentence reads "The
    // bridge refused the command without saying why (busy)."
    text += response.error.empty() ? " without saying why" : ": " + plainOrQuoted(response.error);
    if (!response.code.empty()) text += " (" + plainOrQuoted(response.code) + ")";
    return {false, text + "."};
  }
  // A refusal may lack the id, but success may not: without it nothing ties the ok to this
  // command.
  if (response.id.empty()) return {false, "The bridge answered ok without the command's id."};
  return {true, success(command, response, pairedAddress)};
}

}  // namespace velon::phone
