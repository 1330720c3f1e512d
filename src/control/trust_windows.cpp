#include "control/listener_trust.h"

namespace velon::control {

ListenerTrust trustFor(std::string_view) {
  ListenerTrust trust{.accounts = {platform::systemAccount()}};
  // The directory's owner says nothing here (the system one belongs to the administrators), but
  // a bridge run in this user's console runs under this user's account.
  if (auto self = platform::currentAccount()) trust.accounts.push_back(std::move(*self));
  return trust;
}

}  // namespace velon::control
