/*
 * Keeps the bridge state in memory and writes it through to its file. Opening starts in read,
 * which loads the file into a new store; Open then fills in whatever is missing and writes both
 * files, while Load only accepts a state that already has an identity. Later changes run as
 * callbacks under mutex_, and the file is written before the lock is released. Sightings go
 * through Update, which keeps the change when saving fails; changes to the phone list go through
 * UpdateIf, which puts the previous state back. Lookups hand out copies, so callers hold nothing
 * that the lock guards.
 */
#include "state/store.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/base64url.h"
#include "base/file.h"
#include "base/random.h"
#include "state/control_token.h"
#include "state/directories.h"
#include "state/paths.h"
#include "state/state_json.h"

namespace velon::state {

namespace {

constexpr std::size_t kTokenBytes = 32;

Result<std::string> newControlToken() {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  VELON_TRY_WRAP(fillRandom(bytes), "generate token");
  return base64UrlEncode(bytes);
}

}  // namespace

const Sentinel kKeyInUse{"public key is already in use"};

Result<std::shared_ptr<Store>> Store::read(std::string_view dir) {
  std::string resolved = std::string(dir);
  if (resolved.empty()) resolved = VELON_TRY(DefaultDirectory());
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Store> store(new Store(std::move(resolved)));

  // A link planted where the state belongs is refused, never followed.
  auto text = readFileNoFollow(toPath(store->Path()));
  if (!text) {
    // No file yet means a first start: the store keeps its default state, which Open completes and
    // Load refuses.
    if (isNotExist(text.error())) return store;
    return wrap(text.error(), "read state");
  }
  store->state_ = VELON_TRY_WRAP(decodeState(*text), "decode state");
  return store;
}

Result<std::shared_ptr<Store>> Store::Open(std::string_view dir, std::string_view name) {
  std::shared_ptr<Store> store = VELON_TRY(read(dir));
  // No other thread sees the store before it is returned, so no lock is taken here.
  VELON_TRY(CreateStateDirectory(store->dir_));
  // The order matters: the token must exist before either file is written. With state.json saved
  // first, a failed write of control-token leaves a token that the next Open reads back and
  // reuses.
  VELON_TRY(store->completeIdentity(name));
  VELON_TRY(store->saveLocked());
  VELON_TRY(store->saveControlToken());
  return store;
}

Result<std::shared_ptr<Store>> Store::Load(std::string_view dir) {
  std::shared_ptr<Store> store = VELON_TRY(read(dir));
  if (store->state_.version < kStateVersion || store->state_.nodeKey.empty()) {
    return fail(Error(kNotStarted));
  }
  return store;
}

Status Store::completeIdentity(std::string_view name) {
  State& s = state_;
  if (s.version < kStateVersion) {
    // Older formats carry no usable identity: only the name survives.
    State fresh;
    fresh.bridgeName = std::move(s.bridgeName);
    fresh.version = kStateVersion;
    s = std::move(fresh);
  }
  if (!name.empty()) s.bridgeName = std::string(name);
  if (s.bridgeName.empty()) s.bridgeName = defaultBridgeName();
  if (s.nodeKey.empty()) {
    // A new node key makes a new bridge on the relay: the old region choice no longer applies.
    auto nodeKey = VELON_TRY_WRAP(tunnelnet::generateNodePrivateKey(), "generate node key");
    auto presharedKey = VELON_TRY_WRAP(tunnelnet::generatePresharedKey(), "generate pre-shared key");
    s.nodeKey = nodeKey.text();
    s.presharedKey = presharedKey.text();
    s.region.clear();
  }
  // Checked apart from the node key, so a state that has its keys but no token gains one without
  // changing its identity.
  if (s.controlToken.empty()) s.controlToken = VELON_TRY(newControlToken());
  return {};
}

// Reads state_ directly, so the caller must hold mutex_ or, as in Open, be the only one with the
// store. Snapshot would lock the same non-recursive mutex again.
Status Store::saveLocked() const {
  std::string text = VELON_TRY_WRAP(encodeState(state_), "encode state");
  return writeFileAtomic(toPath(Path()), text, 0600,
                         {.write = "write state", .secure = "secure state", .replace = "replace state"});
}

Status Store::saveControlToken() const {
  // Takes the lock itself, so this must not be called with mutex_ held.
  State snapshot = Snapshot();
  return writeControlToken(dir_, snapshot.controlToken, isSystemDirectory(dir_));
}

State Store::Snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Status Store::Update(const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_);
  // The flag may stay set only while the list is empty; removing the last phone does not set it
  // again.
  if (!state_.clients.empty()) state_.clientsNull = false;
  return saveLocked();
}

Status Store::UpdateIf(const std::function<Status(State&)>& change) {
  std::lock_guard lock(mutex_);
  // Copied before change runs, because a failed save must restore the whole state, not only the
  // phones.
  State before = state_;
  VELON_TRY(change(state_));
  if (!state_.clients.empty()) state_.clientsNull = false;
  if (auto saved = saveLocked(); !saved) {
    state_ = std::move(before);
    return wrap(saved.error(), std::string(kPhonesNotSaved));
  }
  return {};
}

Result<tunnelnet::NodePrivateKey> Store::NodeKey() const {
  std::string text = Snapshot().nodeKey;
  return VELON_TRY_WRAP(tunnelnet::parseNodePrivateKey(text), "load bridge identity");
}

Result<tunnelnet::PresharedKey> Store::PresharedKey() const {
  std::string text = Snapshot().presharedKey;
  return VELON_TRY_WRAP(tunnelnet::parsePresharedKey(text), "load bridge pre-shared key");
}

std::optional<Client> Store::ClientFor(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find_if(state_.clients, [&](const Client& c) { return c.Owns(key); });
  if (it == state_.clients.end()) return std::nullopt;
  return *it;
}

bool Store::HasClient(std::string_view key) const { return ClientFor(key).has_value(); }

Status Store::Seen(std::string_view key, Time at) {
  std::optional<Client> client = ClientFor(key);
  // With a stored time of 10:00:00, a sighting at 10:59:59 writes nothing and one at 11:00:00 is
  // saved.
  if (!client) return {};
  // A phone never seen always passes; a time before the stored one never does.
  // Written as a sum: the difference of two far-apart stored times would overflow.
  if (!isZero(client->lastSeen) && at < client->lastSeen + kSeenInterval) return {};
  // The lock was released after the lookup, so the phone is searched for again by its main key. If
  // it was removed meanwhile, no record changes.
  return Update([&](State& s) {
    for (Client& c : s.clients) {
      if (c.publicKey == client->publicKey) c.lastSeen = at;
    }
  });
}

Status Store::AddClient(Client client) {
  // Checked under the same lock as the change: a phone authorizing the key meanwhile cannot
  // make it owned twice.
  return UpdateIf([&](State& s) -> Status {
    auto holdsAsExtra = [&](const Client& c) {
      return c.publicKey != client.publicKey && c.Owns(client.publicKey);
    };
    if (std::ranges::any_of(s.clients, holdsAsExtra)) return fail(Error(kKeyInUse));
    // A phone that pairs again moves to the end of the list, and its old record goes with its
    // extra keys. This comes before the push, which would otherwise be erased too and leaves
    // client moved from.
    std::erase_if(s.clients, [&](const Client& c) { return c.publicKey == client.publicKey; });
    s.clients.push_back(std::move(client));
    return {};
  });
}

Status Store::SetExtraKeys(std::string_view publicKey, std::vector<std::string> keys) {
  return UpdateIf([&](State& s) -> Status {
    // The keys are copied, not moved, since the loop does not stop at the first match.
    for (Client& c : s.clients) {
      if (c.publicKey == publicKey) c.extraKeys = keys;
    }
    return {};
  });
}

Result<bool> Store::RemoveClient(std::string_view key) {
  bool removed = false;
  VELON_TRY(UpdateIf([&](State& s) -> Status {
    // One call can remove several records, as key may be a main key or an extra key. The result
    // reaches the caller only if the save succeeds.
    removed = std::erase_if(s.clients, [&](const Client& c) { return c.Owns(key); }) > 0;
    return {};
  }));
  return removed;
}

RemovedClients Store::RemoveClientsNotSeenSince(Time cutoff) {
  auto stale = [cutoff](const Client& c) { return c.LastActive() < cutoff; };
  // A first look at a copy avoids rewriting the file when there is nothing to remove.
  State snapshot = Snapshot();
  if (std::ranges::none_of(snapshot.clients, stale)) return {};

  RemovedClients result;
  // The test is repeated under the lock: phones added or seen meanwhile are judged afresh.
  result.saved = UpdateIf([&](State& s) -> Status {
    std::vector<Client> kept;
    // Both lists keep the stored order. A phone last active exactly at cutoff stays.
    for (const Client& c : s.clients) (stale(c) ? result.clients : kept).push_back(c);
    s.clients = std::move(kept);
    return {};
  });
  // UpdateIf has put the phones back by now, so none may be reported as removed.
  if (!result.saved) result.clients.clear();
  return result;
}

// Memory is cleared before the files, and the lock is held throughout so that no concurrent change
// can save the old identity again in between. A file that is already gone counts as removed.
Status Store::Reset() {
  std::lock_guard lock(mutex_);
  state_ = State{};
  for (std::string_view name : {kStateFile, kControlTokenFile}) {
    auto removed = removeFile(toPath(joinPath(dir_, name)));
    if (!removed && !isNotExist(removed.error())) return wrap(removed.error(), "remove state");
  }
  return {};
}

std::string Store::Path() const { return joinPath(dir_, kStateFile); }

}  // namespace velon::state
