/*
 * Decides from two signatures already read whether one program may replace another. The checks run
 * from missing to broken to foreign signatures, so that the error names the first thing wrong.
 */
#include "updater/signature.h"

#include "base/quote.h"

namespace velon::updater {

Status sameSigner(const Signature& running, const Signature& download) {
  using Kind = Signature::Kind;
  if (running.kind == Kind::Unsigned) return {};
  if (running.kind == Kind::Broken) {
    return fail("this program's own signature does not verify (" + running.problem +
                "), so no download can be matched to its publisher; reinstall Velon Companion");
  }
  if (download.kind == Kind::Unsigned) {
    return fail("the download is not signed, but this program is signed by " + quote(running.publisher));
  }
  if (download.kind == Kind::Broken) return fail("the download's signature does not verify: " + download.problem);
  // The certificate's subject is compared, not the publisher, which is only a display name for
  // messages.
  if (download.subject != running.subject) {
    return fail("the download is signed by " + quote(download.publisher) + ", not by " + quote(running.publisher) +
                ", who signed this program");
  }
  // From here the subjects match. A running program with a trusted signature needs a trusted
  // download too; the same-certificate exception below is only for one that is itself untrusted.
  if (download.trusted) return {};
  // The name alone of a certificate nobody vouches for says nothing: anyone can make one.
  if (!running.trusted && download.certificate == running.certificate) return {};
  return fail("Windows does not trust the download's signature (" + download.problem + ")");
}

}  // namespace velon::updater
