/*
 * Finds the release the server names as latest, downloads and checks its program, and stages it
 * beside the running executable. Update drives the sequence: fetch uses ReleaseClient for the
 * manifest, the checksum list and the program, and stageUpdate then compares signers and writes
 * the file. The program is held in memory until its digest has matched, so nothing reaches the
 * disk before that. Any failed step ends the update with an error that mostly names the step.
 */
#include "updater/updater.h"

#include <optional>

#include "base/file.h"
#include "base/json.h"
#include "base/sha256.h"
#include "updater/release.h"

namespace velon::updater {

namespace {

// Checksum lists may write hexadecimal in either case, so "AB12" must equal "ab12". Only ASCII
// letters are folded, independent of the locale.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keeps references to the context and options, so both must outlive it; Update creates it as a
// local for one call.
class ReleaseClient {
 public:
  ReleaseClient(const Context& ctx, const UpdateOptions& options) : ctx_(ctx), options_(options), http_(options.http) {}

  // The manifest's version member (empty when absent).
  Result<std::string> getManifestVersion(const std::string& url) {
    net::HttpResponse response = VELON_TRY(get(url, kManifestLimit));
    if (response.status != 200) return fail("release server returned " + response.statusText());
    Json manifest = VELON_TRY(parseJson(firstJsonValue(response.body)));
    std::string version;
    // A manifest of plain null gives an empty version, just as a missing member does; fetch turns
    // both into "latest release has no version".
    if (manifest.is_null()) return version;
    VELON_TRY(expectObject(manifest, "release manifest"));
    VELON_TRY(readMember(manifest, "version", version));
    return version;
  }

  Result<std::string> download(const std::string& url, std::size_t limit) {
    net::HttpResponse response = VELON_TRY(get(url, limit));
    if (response.status != 200) return fail("download returned " + response.statusText());
    // A cut body would otherwise only show up later as a missing asset or a wrong checksum, hiding
    // the real cause.
    if (response.bodyTruncated) return fail("download exceeded " + std::to_string(limit) + " bytes");
    return std::move(response.body);
  }

 private:
  Result<net::HttpResponse> get(const std::string& url, std::size_t limit) {
    // The timeout starts anew for each request, so an update with its three requests may take up
    // to three times requestTimeout.
    Context request = ctx_.withTimeout(options_.requestTimeout);
    return http_.get(request, url, limit);
  }

  const Context& ctx_;
  const UpdateOptions& options_;
  net::HttpClient http_;
};

struct Fetched {
  std::string latest;
  std::optional<std::string> executable;  // none: already up to date
};

Result<Fetched> fetch(ReleaseClient& client, const std::string& base, std::string_view current, const std::string& asset,
                      std::size_t assetLimit) {
  std::string manifestVersion = VELON_TRY_WRAP(client.getManifestVersion(base + "/latest.json"), "check latest release");
  Fetched fetched{latestVersion(manifestVersion), std::nullopt};
  if (fetched.latest.empty()) return fail("latest release has no version");
  // No ordering of versions: whatever the server names as latest is the version to run.
  if (fetched.latest == current) return fetched;

  std::string folder = releaseFolder(base, fetched.latest);
  std::string sums = VELON_TRY_WRAP(client.download(folder + "/SHA256SUMS", kChecksumsLimit), "download release checksums");
  // Looked up before the large download, so a release without this system's asset fails early.
  std::string expected = VELON_TRY(checksumFor(sums, asset));
  std::string program = VELON_TRY_WRAP(client.download(folder + "/" + asset, assetLimit), "download update");
  if (!equalIgnoringCase(toHex(sha256(program)), expected)) return fail("update checksum did not match SHA256SUMS");
  fetched.executable = std::move(program);
  return fetched;
}

#ifdef _WIN32
constexpr const char* kStage = "stage Windows update";
#else
constexpr const char* kStage = "stage update";
#endif

std::string stagedMessage(const std::string& staged) {
  return "verified update staged at " + staged + "; stop the service and replace the existing executable";
}

}  // namespace

// The bytes must already have matched their checksum; only the signer is checked here. The running
// program's signature is read before anything is written, so a failure there leaves no file
// behind.
Result<std::string> stageUpdate(const std::string& executable, std::string_view bytes, const SignatureReader& signature) {
  std::string staged = stagedPath(executable);
  Signature running = VELON_TRY_WRAP(signature(executable), "read the signature of " + executable);
  // With no signer to match there is nothing further to check, so the file goes straight to its
  // staged name. The readSignature for systems other than Windows leads here every time.
  if (running.kind == Signature::Kind::Unsigned) {
    VELON_TRY_WRAP(writeFile(pathFromUtf8(staged), bytes, 0755), kStage);
    return stagedMessage(staged);
  }
  // Verified where it will stay, under a name nothing runs or replaces the program from.
  std::string unverified = executable + ".unverified.exe";
  VELON_TRY_WRAP(writeFile(pathFromUtf8(unverified), bytes, 0755), kStage);
  // The lambda gathers a signature that cannot be read and a refused signer into one Status.
  // Returning from stageUpdate directly on a read error would skip the removal below.
  auto checked = [&]() -> Status {
    Signature download = VELON_TRY_WRAP(signature(unverified), "read the download's signature");
    return sameSigner(running, download);
  }();
  if (!checked) {
    (void)removeFile(pathFromUtf8(unverified));
    return fail(Error::wrap(checked.error(), "update not staged"));
  }
  // Both names lie in the same folder, so the checked file only changes its name and is not
  // written again. If that fails it is removed, and the error reported is the rename's, not the
  // removal's.
  if (auto moved = renameReplace(pathFromUtf8(unverified), pathFromUtf8(staged)); !moved) {
    (void)removeFile(pathFromUtf8(unverified));
    return wrap(moved.error(), kStage);
  }
  return stagedMessage(staged);
}

Result<UpdateResult> Update(const Context& ctx, std::string_view currentVersion, const UpdateOptions& options) {
  // Such a build has no release version to compare, so it is turned away before any request is
  // made.
  if (currentVersion.empty() || currentVersion == "dev") return fail("updates require a versioned release build");
  std::string base = options.baseUrl.empty() ? releaseBaseUrl() : trimBase(options.baseUrl);
  ReleaseClient client(ctx, options);
  Fetched fetched = VELON_TRY(fetch(client, base, currentVersion, releaseAssetName(), options.assetLimit));

  UpdateResult result{std::string(currentVersion), fetched.latest, false, "already up to date"};
  // The executable is located only when there is something to stage, so being up to date never
  // fails on that step.
  if (!fetched.executable) return result;
  std::string executable = VELON_TRY_WRAP(options.executable(), "locate executable");
  result.message = VELON_TRY(stageUpdate(executable, *fetched.executable, options.signature));
  // Set only after staging has succeeded; the "already up to date" result keeps false.
  result.restartNeeded = true;
  return result;
}

}  // namespace velon::updater
