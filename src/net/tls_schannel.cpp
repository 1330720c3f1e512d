// TLS client on Schannel (SSPI). The security context works on buffers; the bytes travel through
// the transport stream, so the transport's cancellation and deadlines apply to TLS as well.

#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
#include <sspi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "net/tls.h"

namespace velon::net {

namespace {

// Owns a credentials handle that acquire() fills through out(). Ownership starts with markValid(),
// not with construction, so the destructor frees the handle only if AcquireCredentialsHandleW
// succeeded. Copying is deleted because two owners would free the same handle twice.
class Credentials {
 public:
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() {
    if (valid_) FreeCredentialsHandle(&handle_);
  }
  CredHandle* out() { return &handle_; }
  void markValid() { valid_ = true; }
  CredHandle* get() { return &handle_; }

 private:
  CredHandle handle_{};
  bool valid_ = false;
};

// Owns the security context in the same way, but valid_ has a second job: handshake() reads it to
// tell the first InitializeSecurityContextW call, which creates the context, from later calls that
// continue it.
class SecurityContext {
 public:
  SecurityContext() = default;
  SecurityContext(const SecurityContext&) = delete;
  SecurityContext& operator=(const SecurityContext&) = delete;
  ~SecurityContext() {
    if (valid_) DeleteSecurityContext(&handle_);
  }
  bool valid() const { return valid_; }
  void markValid() { valid_ = true; }
  CtxtHandle* get() { return &handle_; }

 private:
  CtxtHandle handle_{};
  bool valid_ = false;
};

// A buffer that SSPI allocated for us (ISC_REQ_ALLOCATE_MEMORY).
class ContextBuffer {
 public:
  explicit ContextBuffer(void* p) : p_(p) {}
  ContextBuffer(const ContextBuffer&) = delete;
  ContextBuffer& operator=(const ContextBuffer&) = delete;
  ~ContextBuffer() {
    if (p_ != nullptr) FreeContextBuffer(p_);
  }

 private:
  void* p_;
};

std::wstring wideName(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The first call only counts the wide characters and the second fills the string. The length is
  // passed explicitly, so no terminator is counted: the 6 bytes of "ex.com" give n = 6, and
  // wstring adds its own terminator for c_str().
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

class CertificateContext {
 public:
  explicit CertificateContext(PCCERT_CONTEXT p) : p_(p) {}
  CertificateContext(const CertificateContext&) = delete;
  CertificateContext& operator=(const CertificateContext&) = delete;
  ~CertificateContext() {
    if (p_ != nullptr) CertFreeCertificateContext(p_);
  }

 private:
  PCCERT_CONTEXT p_;
};

class CertificateChain {
 public:
  explicit CertificateChain(PCCERT_CHAIN_CONTEXT p) : p_(p) {}
  CertificateChain(const CertificateChain&) = delete;
  CertificateChain& operator=(const CertificateChain&) = delete;
  ~CertificateChain() {
    if (p_ != nullptr) CertFreeCertificateChain(p_);
  }

 private:
  PCCERT_CHAIN_CONTEXT p_;
};

// SSPI reports through its return value rather than GetLastError, so the status itself is carried
// into the error. The cast keeps its bit pattern, with failure codes becoming large unsigned
// numbers.
Error securityError(SECURITY_STATUS status, std::string operation) {
  return Error::fromWin32(static_cast<unsigned long>(status), std::move(operation));
}

// Used for the first call and for each continuation. handshake() relies on ISC_REQ_ALLOCATE_MEMORY
// when it passes a null output buffer, and readSome() and writeAll() rely on the record framing
// that ISC_REQ_STREAM selects.
constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

// One reader and concurrent writers can share a stream. A read may itself run handshake(), which
// sends tokens, so those sends take writer_ too. Where both locks are held the order is writer_,
// then engine_; handshake() releases engine_ before it takes writer_, and keeping to that order
// prevents a deadlock.
class SchannelStream final : public Stream {
 public:
  SchannelStream(std::unique_ptr<Stream> transport, std::wstring target)
      : transport_(std::move(transport)), target_(std::move(target)) {}
  ~SchannelStream() override { transport_->close(); }

  Status acquire() {
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    // The certificate is checked by verifyServer() after the handshake rather than by
    // Schannel's automatic validation, which Wine does not perform: the same explicit check
    // (chain to a root of the Windows certificate store, server-authentication use, server
    // name) then holds everywhere.
    cred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    TimeStamp expiry{};
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                  &cred, nullptr, nullptr, credentials_.out(), &expiry);
    if (status != SEC_E_OK) return fail(securityError(status, "acquire credentials"));
    credentials_.markValid();
    return {};
  }

  // Runs the handshake (or a post-handshake exchange) until the context is complete. `input`
  // holds handshake bytes already received; leftover application records go to encrypted_.
  Status handshake(const Context& ctx, std::vector<std::uint8_t> input) {
    // On a new connection the client speaks first, so the first pass must not wait for input. With
    // an existing context and nothing received yet there is nothing to process, so it reads first.
    bool needRead = context_.valid() && input.empty();
    int credentialRequests = 0;
    for (;;) {
      if (needRead) {
        VELON_TRY(pull(ctx, input));
        needRead = false;
      }
      SecBuffer inBuffers[2] = {{static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, input.data()},
                                {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBuffers};
      SecBuffer outBuffers[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, outBuffers};
      ULONG attributes = 0;
      SECURITY_STATUS status;
      {
        std::lock_guard lock(engine_);
        // The first call passes no context and no input and receives the new handle through
        // context_.get(). Later calls pass the same handle as both the old and the new context.
        bool first = !context_.valid();
        status = InitializeSecurityContextW(credentials_.get(), first ? nullptr : context_.get(),
                                            const_cast<wchar_t*>(target_.c_str()), kContextFlags, 0, 0,
                                            first ? nullptr : &inDesc, 0, context_.get(),
                                            &outDesc, &attributes, nullptr);
        if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) context_.markValid();
      }
      ContextBuffer token(outBuffers[0].pvBuffer);
      // This must come before the FAILED tests, because SEC_E_INCOMPLETE_MESSAGE is itself a
      // failure code. The input stays as it is and pull() appends to it, so the next call sees the
      // partial message from its beginning.
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        needRead = true;
        continue;
      }
      // A failing call can also produce a token, a TLS alert that tells the server why the
      // handshake stopped. It is sent before the failure is returned.
      if (outBuffers[0].cbBuffer > 0 && outBuffers[0].pvBuffer != nullptr &&
          (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || FAILED(status))) {
        std::lock_guard writer(writer_);
        Status sent = transport_->writeAll(
            ctx, std::span(static_cast<const std::uint8_t*>(outBuffers[0].pvBuffer), outBuffers[0].cbBuffer));
        // While the handshake is still going, a failed send ends it. After a handshake failure the
        // send error is dropped, so the caller gets the original cause.
        if (!sent && !FAILED(status)) return sent;
      }
      if (FAILED(status)) return fail(securityError(status, "initialize security context"));
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED && status != SEC_I_INCOMPLETE_CREDENTIALS) {
        return fail(securityError(status, "initialize security context"));
      }
      std::vector<std::uint8_t> extra;
      if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0) {
        // For SECBUFFER_EXTRA the handshake call gives only a count of unused bytes at the end of
        // the input, so their position is worked out from there. With 300 bytes of input and
        // cbBuffer 40, bytes 260 to 299 are kept.
        extra.assign(input.end() - inBuffers[1].cbBuffer, input.end());
      }
      if (status == SEC_E_OK) {
        // Bytes after the last handshake message are already application records. They go to the
        // front of the queue, since they arrived before anything read later, and readSome()
        // decrypts them without touching the transport first.
        encrypted_.insert(encrypted_.begin(), extra.begin(), extra.end());
        return querySizes();
      }
      if (status == SEC_I_CONTINUE_NEEDED) {
        // Leftover bytes may be the start or the whole of the server's next message, so they are
        // tried before another read. Waiting for the transport here could block although the
        // needed data has already arrived.
        input = std::move(extra);
        needRead = input.empty();
      }
      // SEC_I_INCOMPLETE_CREDENTIALS: the server asked for a client certificate; we have none
      // and call again with the same input (once: a server that insists gets refused).
      if (status == SEC_I_INCOMPLETE_CREDENTIALS && ++credentialRequests > 1) {
        return fail("initialize security context: the server insists on a client certificate");
      }
    }
  }

  // Needs a completed handshake, because the certificate is read from the context. The guards for
  // the certificate and the chain release both on every return, the chain first.
  Status verifyServer() {
    PCCERT_CONTEXT remote = nullptr;
    SECURITY_STATUS status = QueryContextAttributesW(context_.get(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote);
    if (status != SEC_E_OK || remote == nullptr) return fail(securityError(status, "get server certificate"));
    CertificateContext certificate(remote);

    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT rawChain = nullptr;
    // The store attached to the remote certificate holds the intermediates that the server sent,
    // which lets the chain be built when they are not installed locally. Success here means that a
    // chain was built, not that it is acceptable; the policy call below decides that.
    if (!CertGetCertificateChain(nullptr, remote, nullptr, remote->hCertStore, &chainPara, 0, nullptr, &rawChain)) {
      return fail(Error::lastSystemError("build certificate chain"));
    }
    CertificateChain chain(rawChain);

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = target_.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS result{};
    result.cbSize = sizeof result;
    // The return value says only whether the policy could be evaluated. The verdict, including a
    // server name mismatch or an untrusted root, is in result.dwError, so both have to be tested.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, rawChain, &policy, &result)) {
      return fail(Error::lastSystemError("verify certificate"));
    }
    if (result.dwError != 0) return fail(Error::fromWin32(result.dwError, "certificate verify failed"));
    return {};
  }

  Result<std::size_t> readSome(const Context& ctx, std::span<std::uint8_t> buffer) override {
    for (;;) {
      // Decrypted bytes are handed out before anything else is read, since one record can hold
      // more than the caller's buffer. With 100 bytes in plain_ and a 30-byte buffer, four calls
      // return 30, 30, 30 and 10, and the last one resets the offset.
      if (plainOffset_ < plain_.size()) {
        std::size_t n = std::min(buffer.size(), plain_.size() - plainOffset_);
        std::memcpy(buffer.data(), plain_.data() + plainOffset_, n);
        plainOffset_ += n;
        if (plainOffset_ == plain_.size()) {
          plain_.clear();
          plainOffset_ = 0;
        }
        return n;
      }
      if (encrypted_.empty()) {
        VELON_TRY(pull(ctx, encrypted_));
      }
      SecBuffer buffers[4] = {{static_cast<ULONG>(encrypted_.size()), SECBUFFER_DATA, encrypted_.data()},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      SECURITY_STATUS status;
      {
        std::lock_guard lock(engine_);
        // Decrypts in place, so afterwards the buffers describe ranges inside encrypted_. An
        // incomplete record is left untouched, which is why more bytes can simply be appended
        // before the next try.
        status = DecryptMessage(context_.get(), &desc, 0, nullptr);
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        VELON_TRY(pull(ctx, encrypted_));
        continue;
      }
      // The peer has sent its TLS close notification, so this is an orderly end of the stream
      // rather than a failure.
      if (status == SEC_I_CONTEXT_EXPIRED) return fail(kEndOfFile);
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return fail(securityError(status, "tls read"));
      std::vector<std::uint8_t> extra;
      // DecryptMessage may change the type of each buffer, so they are searched by type and not by
      // position. Both kinds are copied out before encrypted_ is replaced, because their pointers
      // refer to its storage. A record without data leaves plain_ empty and the outer loop goes
      // on.
      for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
          const auto* p = static_cast<const std::uint8_t*>(b.pvBuffer);
          plain_.insert(plain_.end(), p, p + b.cbBuffer);
        } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
          const auto* p = static_cast<const std::uint8_t*>(b.pvBuffer);
          extra.assign(p, p + b.cbBuffer);
        }
      }
      encrypted_ = std::move(extra);
      if (status == SEC_I_RENEGOTIATE) {
        // Post-handshake messages (TLS 1.3 session tickets, key updates) go back through the
        // handshake call; what follows them stays queued for the next read.
        std::vector<std::uint8_t> input = std::move(encrypted_);
        encrypted_.clear();
        VELON_TRY_WRAP(handshake(ctx, std::move(input)), "tls read");
      }
    }
  }

  // writer_ is held for the whole span, so records leave in the order they were encrypted, which
  // the peer's sequence check depends on, and two callers' data cannot mix. engine_ covers only
  // the encryption, so a slow send does not stop the reader from decrypting.
  Status writeAll(const Context& ctx, std::span<const std::uint8_t> data) override {
    std::lock_guard writer(writer_);
    while (!data.empty()) {
      std::size_t chunk = 0;
      std::vector<std::uint8_t> record;
      SecBuffer buffers[4];
      SECURITY_STATUS status;
      {
        // The reader may renegotiate and change the sizes meanwhile: read them with the engine.
        std::lock_guard lock(engine_);
        const SecPkgContext_StreamSizes sizes = sizes_;
        // Longer data is split into several records. With a maximum message of 16384, 40000 bytes
        // go out as 16384, 16384 and 7232.
        chunk = std::min<std::size_t>(data.size(), sizes.cbMaximumMessage);
        record.resize(sizes.cbHeader + chunk + sizes.cbTrailer);
        std::memcpy(record.data() + sizes.cbHeader, data.data(), chunk);
        buffers[0] = {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
        buffers[1] = {static_cast<ULONG>(chunk), SECBUFFER_DATA, record.data() + sizes.cbHeader};
        buffers[2] = {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + chunk};
        buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        status = EncryptMessage(context_.get(), 0, &desc, 0);
      }
      if (status != SEC_E_OK) return fail(securityError(status, "tls write"));
      // EncryptMessage updates the buffer sizes, and the trailer can turn out shorter than the
      // reserved cbTrailer. It comes last in the record, so sending the actual total drops the
      // unused tail and leaves no gap.
      std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      VELON_TRY(transport_->writeAll(ctx, std::span<const std::uint8_t>(record.data(), total)));
      data = data.subspan(chunk);
    }
    return {};
  }

  void close() override { transport_->close(); }
  std::optional<StreamAddresses> addresses() const override { return transport_->addresses(); }
  std::optional<std::chrono::milliseconds> userTimeout() const override { return transport_->userTimeout(); }

 private:
  Status querySizes() {
    SecPkgContext_StreamSizes sizes{};
    std::lock_guard lock(engine_);
    SECURITY_STATUS status = QueryContextAttributesW(context_.get(), SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (status != SEC_E_OK) return fail(securityError(status, "query stream sizes"));
    // With a maximum of zero, writeAll() would take chunks of zero bytes and never finish its
    // loop.
    if (sizes.cbMaximumMessage == 0) return fail("query stream sizes: zero message size");
    sizes_ = sizes;
    return {};
  }

  Status pull(const Context& ctx, std::vector<std::uint8_t>& into) {
    // Bounded: a peer that never completes a record cannot make us buffer without end.
    constexpr std::size_t kMaxBuffered = 1 << 20;
    // The size is tested before the read, so a buffer of exactly 1048576 bytes may still grow by
    // up to 16384 before the next call fails. Both handshake input and encrypted_ pass through
    // here.
    if (into.size() > kMaxBuffered) return fail("tls: record too large");
    std::uint8_t raw[16384];
    std::size_t n = VELON_TRY(transport_->readSome(ctx, raw));
    into.insert(into.end(), raw, raw + n);
    return {};
  }

  // Members are destroyed in reverse order, so the context goes before the credentials it was made
  // from, and the transport goes last.
  std::unique_ptr<Stream> transport_;
  std::wstring target_;
  Credentials credentials_;
  SecurityContext context_;
  // Serialises the SSPI calls on the context, and guards sizes_, which a handshake re-run by the
  // reader rewrites while a writer may be using it.
  std::mutex engine_;
  SecPkgContext_StreamSizes sizes_{};
  std::mutex writer_;
  // Reader-only state.
  std::vector<std::uint8_t> encrypted_;
  std::vector<std::uint8_t> plain_;
  std::size_t plainOffset_ = 0;
};

}  // namespace

// The steps depend on each other: the handshake needs the credentials, and the certificate exists
// only after the handshake. The caller gets the stream only once all of them have passed, so no
// application data can be written before the server is verified. If one fails, destroying the
// stream closes the transport.
Result<std::unique_ptr<Stream>> startTls(const Context& ctx, std::unique_ptr<Stream> transport,
                                         const TlsOptions& options) {
  if (!options.insecureForTests && options.serverName.empty()) {
    return fail("tls handshake: no server name to verify");
  }
  auto stream = std::make_unique<SchannelStream>(std::move(transport), wideName(options.serverName));
  VELON_TRY_WRAP(stream->acquire(), "tls handshake");
  VELON_TRY_WRAP(stream->handshake(ctx, {}), "tls handshake");
  if (!options.insecureForTests) VELON_TRY_WRAP(stream->verifyServer(), "tls handshake");
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace velon::net
