#pragma once
// The readable sentence printed after the bridge's answer, and whether the answer means the
// command was carried out.

#include <string>

#include "protocol/command.h"
#include "protocol/response.h"

namespace velon::phone {

struct Verdict {
  bool ok = false;
  std::string text;  // one sentence, no line feed
};

// ok when the bridge answered this command (same id) with ok true. pairedAddress is the
// address text stored at pairing, to notice a bridge that has moved.
Verdict summarize(const protocol::Command& command, const protocol::Response& response,
                  const std::string& pairedAddress);

}  // namespace velon::phone
