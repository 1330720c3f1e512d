#pragma once
// The state store: the one lock-guarded holder of the bridge identity and the paired phones,
// saved to state.json by an atomic replace on every change.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "state/records.h"
#include "tunnelnet/keys/keys.h"

namespace velon::state {

inline constexpr std::string_view kStateFile = "state.json";

// What a change of the phone list that could not be saved says before its cause: the change
// was undone, so what the caller is told holds now and after a restart.
inline constexpr std::string_view kPhonesNotSaved = "couldn't save the phone list, so nothing changed";

// Seen rewrites the file for a phone at most this often.
inline constexpr std::chrono::seconds kSeenInterval{3600};

// "public key is already in use": AddClient with a key that another phone holds as an extra key.
extern const Sentinel kKeyInUse;

// Phones removed by RemoveClientsNotSeenSince; none when the save failed (`saved` holds that
// failure), since the removal was undone then.
struct RemovedClients {
  std::vector<Client> clients;
  Status saved;
};

class Store {
 public:
  // Opens dir (empty: DefaultDirectory) for the bridge and for commands that may create the
  // identity: creates the directory, the identity and the token as needed and always rewrites
  // state.json and control-token. A non-empty name renames the bridge.
  static Result<std::shared_ptr<Store>> Open(std::string_view dir, std::string_view name);

  // Read-only open of an existing identity; writes and creates nothing. Fails with kNotStarted
  // when there is no identity.
  static Result<std::shared_ptr<Store>> Load(std::string_view dir);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A full copy of the state; later changes do not show in it.
  State Snapshot() const;

  // Runs change on the state under the lock and saves before the lock is released. The
  // change stays in memory even when the save fails (the relay region, a sighting: the running
  // bridge goes on with them). change must not call this store.
  Status Update(const std::function<void(State&)>& change);

  // Checks and changes the phone list under one lock (so that two callers cannot both pass the
  // same check), then saves. When change fails, nothing is saved and its error is returned;
  // change must leave the state untouched then. change must not call this store. Like every
  // change of the phone list below, a change that cannot be saved is undone before the lock
  // is released and fails with kPhonesNotSaved and the save's error: no phone is admitted,
  // listed or shut out by a change that a restart would not keep.
  Status UpdateIf(const std::function<Status(State&)>& change);

  // The parsed identity keys: "load bridge identity: ...", "load bridge pre-shared key: ...".
  Result<tunnelnet::NodePrivateKey> NodeKey() const;
  Result<tunnelnet::PresharedKey> PresharedKey() const;

  // The first phone in list order that owns key (main or extra key).
  std::optional<Client> ClientFor(std::string_view key) const;
  bool HasClient(std::string_view key) const;

  // Records that the phone owning key was seen at `at`; writes only when its lastSeen is at
  // least kSeenInterval older. An unknown key is no error.
  Status Seen(std::string_view key, Time at);

  // Replaces any phone with the same main key and appends client at the end. Fails with
  // kKeyInUse, changing nothing, when another phone holds the key as an extra key: a key has
  // one owner, and that phone authorized it for itself.
  Status AddClient(Client client);

  // Sets the extra keys of every phone whose main key is publicKey; saves even when none is.
  Status SetExtraKeys(std::string_view publicKey, std::vector<std::string> keys);

  // Removes every phone that owns key; true when the list became shorter. Always saves.
  Result<bool> RemoveClient(std::string_view key);

  // Removes every phone whose LastActive is strictly before cutoff; writes nothing when no
  // phone is that old.
  RemovedClients RemoveClientsNotSeenSince(Time cutoff);

  // Forgets the identity and deletes state.json and control-token ("remove state: ...").
  Status Reset();

  // state.json in the store's directory, and the directory as resolved at open.
  std::string Path() const;
  const std::string& Directory() const { return dir_; }

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  static Result<std::shared_ptr<Store>> read(std::string_view dir);
  // Creates what a bridge needs in the state: name, keys and token.
  Status completeIdentity(std::string_view name);
  Status saveLocked() const;

  Status saveControlToken() const;

  const std::string dir_;
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace velon::state
