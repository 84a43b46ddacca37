// TLS on SChannel, driven by hand over our own Socket so that every wait keeps the 10 ms steps
// against the stop flag (WinHTTP's own TLS puts no time-out on a stalled handshake under Wine).
// The handshake runs with manual credential validation, then we check the server's certificate
// with crypt32 ourselves: Wine's SChannel completes a handshake with any certificate at all.
#include "platform/win32/sspi_handles.h"
// sspi_handles.h first: it brings the SSPI headers in with SECURITY_WIN32.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tls.h"
#include "platform/tls_format.h"
#include "platform/tls_input.h"
#include "platform/tls_wait.h"
#include "platform/win32/wide.h"

namespace zr::platform {

namespace {

using tls_detail::Clock;
using tls_detail::failed;
using tls_detail::Waits;

// The largest TLS record twice: one being decrypted and the start of the next.
constexpr std::size_t kInputSize = 2 * tls::kMaxRecord;

constexpr DWORD kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                           ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                           ISC_REQ_EXTENDED_ERROR | ISC_REQ_USE_SUPPLIED_CREDS |
                           ISC_REQ_MANUAL_CRED_VALIDATION;
constexpr DWORD kProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;

std::string hex(DWORD code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(code));
    return text;
}

// TLS 1.2 and 1.3 only, asked for by name. Newer systems take SCH_CREDENTIALS (the only way to
// TLS 1.3); the others know SCHANNEL_CRED, where TLS 1.2 must be named too: Windows 7 leaves it
// off for clients unless asked. A system may take SCH_CREDENTIALS and ignore its protocol
// settings (Wine 8 does, and offers TLS 1.0 and 1.1): what the credentials enable is looked at,
// not assumed.
SECURITY_STATUS acquire(win32::Credentials& out) {
    const DWORD flags =
        SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols = ~kProtocols;
    SCH_CREDENTIALS current{};
    current.dwVersion = SCH_CREDENTIALS_VERSION;
    current.dwFlags = flags;
    current.cTlsParameters = 1;
    current.pTlsParameters = &parameters;
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    older.dwFlags = flags;
    wchar_t package[] = UNISP_NAME_W;
    SECURITY_STATUS status = SEC_E_ALGORITHM_MISMATCH;
    for (void* credentials : {static_cast<void*>(&current), static_cast<void*>(&older)}) {
        win32::SspiHandle handle;
        TimeStamp expiry;
        const SECURITY_STATUS acquired = win32::sspi()->AcquireCredentialsHandleW(
            nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, credentials, nullptr, nullptr,
            &handle.value, &expiry);
        if (acquired != SEC_E_OK) {
            status = acquired;
            continue;
        }
        win32::Credentials owner(handle);
        SecPkgCred_SupportedProtocols enabled{};
        if (win32::sspi()->QueryCredentialsAttributesW(
                &handle.value, SECPKG_ATTR_SUPPORTED_PROTOCOLS, &enabled) == SEC_E_OK &&
            ((enabled.grbitProtocol & SP_PROT_CLIENTS & ~kProtocols) != 0 ||
             (enabled.grbitProtocol & kProtocols) == 0)) {
            status = SEC_E_ALGORITHM_MISMATCH;
            continue;
        }
        out = std::move(owner);
        return SEC_E_OK;
    }
    return status;
}

TlsFailure policy_failure(DWORD error) {
    switch (error) {
        case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
            return TlsFailure::kNameMismatch;
        case static_cast<DWORD>(CERT_E_EXPIRED):
        case static_cast<DWORD>(CERT_E_VALIDITYPERIODNESTING):
            return TlsFailure::kExpired;
        case static_cast<DWORD>(CERT_E_WRONG_USAGE):
        case static_cast<DWORD>(CERT_E_PURPOSE):
            return TlsFailure::kUsage;
        default:
            return TlsFailure::kUntrustedChain;
    }
}

bool spki_hash(PCCERT_CONTEXT cert, SpkiPin& out) {
    void* der = nullptr;
    DWORD length = 0;
    if (!win32::crypt32()->encode_object(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO,
                                         &cert->pCertInfo->SubjectPublicKeyInfo,
                                         CRYPT_ENCODE_ALLOC_FLAG, nullptr, &der, &length)) {
        return false;
    }
    const win32::LocalMemory owner(der);
    DWORD size = static_cast<DWORD>(out.size());
    return win32::crypt32()->hash_certificate(L"SHA256", 0, nullptr, static_cast<const BYTE*>(der),
                                              length, out.data(), &size) &&
           size == out.size();
}

// The leaf's extended key usage, when it has one, must allow server authentication.
bool allows_server_auth(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!win32::crypt32()->enhanced_key_usage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr,
                                              &size)) {
        return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    }
    std::vector<BYTE> raw(size);
    auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(raw.data());
    if (!win32::crypt32()->enhanced_key_usage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage,
                                              &size)) {
        return false;
    }
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        const char* oid = usage->rgpszUsageIdentifier[i];
        if (std::strcmp(oid, szOID_PKIX_KP_SERVER_AUTH) == 0 ||
            std::strcmp(oid, "2.5.29.37.0") == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

struct TlsStream::Impl {
    std::string host;
    std::wstring target;  // the host for SNI and the name check
    Socket socket;
    win32::Credentials credentials;
    win32::SecurityContext context;
    Waits waits;
    DWORD protocol = 0;
    SecPkgContext_StreamSizes sizes{};
    bool ended = false;    // close_notify came
    bool saw_old = false;  // the server spoke below TLS 1.2
    TlsInput in{kInputSize};
    std::vector<char> out;  // one encrypted record

    Status fail(TlsFailure failure, const std::string& detail, DWORD code = 0) const {
        return failed(failure, host, detail, code);
    }
    Status wait_failed() const { return waits.failure(host); }

    // Keeps the bytes that SChannel left unread (SECBUFFER_EXTRA).
    void keep_extra(const SecBuffer& extra) {
        in.keep_unread(extra.BufferType == SECBUFFER_EXTRA ? extra.cbBuffer : 0);
    }

    // More ciphertext from the socket, appended; false with the failure when none can come.
    bool read_more(Status& failure) {
        if (in.full()) {
            failure = fail(protocol != 0 ? TlsFailure::kProtocol : TlsFailure::kHandshake,
                           "record too long");
            return false;
        }
        std::size_t got = 0;
        if (!waits.receive(socket, in.space(), got)) {
            failure = wait_failed();
            return false;
        }
        if (got == 0) {
            failure = context && protocol != 0
                          ? fail(TlsFailure::kTruncated, "")
                          : fail(TlsFailure::kHandshake, "closed by the server");
            return false;
        }
        in.received(got);
        return true;
    }

    // Runs InitializeSecurityContext until it is done: the handshake, or after it the messages
    // that TLS 1.3 sends later (tickets, key updates), which DecryptMessage hands back to it.
    Status negotiate() {
        // After the handshake the input is what followed the message DecryptMessage handed
        // back; with nothing left, more must come first.
        bool read_first = context && in.no_ciphertext();
        for (;;) {
            if (read_first) {
                Status failure;
                if (!read_more(failure)) {
                    return failure;
                }
            }
            if (protocol == 0 && !in.looks_like_tls()) {
                return fail(TlsFailure::kProtocolVersion, "the server does not speak TLS");
            }
            saw_old = saw_old || (protocol == 0 && in.shows_old_version());
            const std::span<char> token_in = in.ciphertext();
            SecBuffer input[2] = {
                {static_cast<unsigned long>(token_in.size()), SECBUFFER_TOKEN, token_in.data()},
                {0, SECBUFFER_EMPTY, nullptr}};
            SecBuffer output[1] = {{0, SECBUFFER_TOKEN, nullptr}};
            SecBufferDesc input_desc{SECBUFFER_VERSION, 2, input};
            SecBufferDesc output_desc{SECBUFFER_VERSION, 1, output};
            const bool first = !context;
            win32::SspiHandle handle = context.get();
            win32::SspiHandle credential = credentials.get();
            unsigned long attributes = 0;
            const SECURITY_STATUS status = win32::sspi()->InitializeSecurityContextW(
                &credential.value, first ? nullptr : &handle.value, target.data(), kRequest, 0, 0,
                first ? nullptr : &input_desc, 0, &handle.value, &output_desc, &attributes,
                nullptr);
            if (first && !FAILED(status)) {
                context.reset(handle);
            }
            const win32::ContextBuffer token(output[0].pvBuffer);
            if (output[0].cbBuffer > 0 && token) {
                // An alert that SChannel made for a failure goes out too, but its loss is no news.
                const bool sent = waits.send_all(
                    socket, std::span(static_cast<const char*>(token.get()), output[0].cbBuffer));
                if (!sent && !FAILED(status)) {
                    return wait_failed();
                }
            }
            switch (status) {
                case SEC_E_OK:
                    keep_extra(input[1]);
                    return {};
                case SEC_I_CONTINUE_NEEDED:
                    keep_extra(input[1]);
                    read_first = first || in.no_ciphertext();
                    continue;
                case SEC_E_INCOMPLETE_MESSAGE:
                    read_first = true;
                    continue;
                case SEC_I_CONTEXT_EXPIRED:
                    if (protocol != 0) {
                        ended = true;  // close_notify right behind a ticket
                        return {};
                    }
                    break;
                case SEC_I_INCOMPLETE_CREDENTIALS:
                    return fail(TlsFailure::kHandshake, "the server asks for a client certificate");
                default:
                    break;
            }
            if (saw_old || status == SEC_E_UNSUPPORTED_FUNCTION ||
                status == SEC_E_ALGORITHM_MISMATCH) {
                return fail(TlsFailure::kProtocolVersion, hex(static_cast<DWORD>(status)),
                            static_cast<DWORD>(status));
            }
            return fail(protocol != 0 ? TlsFailure::kProtocol : TlsFailure::kHandshake,
                        hex(static_cast<DWORD>(status)), static_cast<DWORD>(status));
        }
    }

    // The server's certificate, checked by us: a chain to a trusted root for server
    // authentication, the host's name, the dates, and the pins.
    Status check_server(std::span<const SpkiPin> pins) {
        win32::SspiHandle handle = context.get();
        PCCERT_CONTEXT raw = nullptr;
        const SECURITY_STATUS got = win32::sspi()->QueryContextAttributesW(
            &handle.value, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
        const win32::CertContext cert(raw);
        if (got != SEC_E_OK || !cert) {
            return fail(TlsFailure::kUntrustedChain, "no certificate", static_cast<DWORD>(got));
        }
        char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
        LPSTR usages[] = {server_auth};
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        // Windows may fetch a missing intermediate or a root it has not loaded yet; that wait
        // cannot look at the stop flag, so it gets what is left of the handshake's time.
        int left = 1;
        if (!waits.next_wait(left)) {
            return wait_failed();
        }
        para.dwUrlRetrievalTimeout = static_cast<DWORD>(std::max(left, 1));
        PCCERT_CHAIN_CONTEXT chain_raw = nullptr;
        if (!win32::crypt32()->get_chain(nullptr, cert.get(), nullptr, cert.get()->hCertStore,
                                         &para, 0, nullptr, &chain_raw)) {
            return fail(TlsFailure::kUntrustedChain, "CertGetCertificateChain", ::GetLastError());
        }
        const win32::CertChain chain(chain_raw);

        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = target.data();
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (!win32::crypt32()->verify_chain_policy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy,
                                                   &status)) {
            return fail(TlsFailure::kUntrustedChain, "CertVerifyCertificateChainPolicy",
                        ::GetLastError());
        }
        if (status.dwError != 0) {
            return fail(policy_failure(status.dwError), hex(status.dwError), status.dwError);
        }
        // The chain's own status and the dates too, whatever the policy made of them: every
        // fault but those of revocation, which we do not ask about, refuses the server.
        const DWORD trust = chain.get()->TrustStatus.dwErrorStatus &
                            ~static_cast<DWORD>(CERT_TRUST_IS_NOT_TIME_NESTED |
                                                CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                                CERT_TRUST_IS_OFFLINE_REVOCATION);
        if (chain.get()->cChain == 0 || chain.get()->rgpChain[0]->cElement == 0) {
            return fail(TlsFailure::kUntrustedChain, "empty chain");
        }
        const CERT_SIMPLE_CHAIN& simple = *chain.get()->rgpChain[0];
        bool in_time = true;
        for (DWORD i = 0; i < simple.cElement; ++i) {
            in_time = in_time && win32::crypt32()->verify_time(
                                     nullptr, simple.rgpElement[i]->pCertContext->pCertInfo) == 0;
        }
        if ((trust & CERT_TRUST_IS_NOT_TIME_VALID) != 0 || !in_time) {
            return fail(TlsFailure::kExpired, hex(trust), trust);
        }
        if ((trust & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0 || !allows_server_auth(cert.get())) {
            return fail(TlsFailure::kUsage, hex(trust), trust);
        }
        if (trust != 0) {
            return fail(TlsFailure::kUntrustedChain, hex(trust), trust);
        }
        if (!pins.empty()) {
            bool pinned = false;
            for (DWORD i = 0; i < simple.cElement && !pinned; ++i) {
                SpkiPin hash{};
                pinned = spki_hash(simple.rgpElement[i]->pCertContext, hash) &&
                         std::find(pins.begin(), pins.end(), hash) != pins.end();
            }
            if (!pinned) {
                return fail(TlsFailure::kPin, "");
            }
        }
        return {};
    }

    Status handshake(std::span<const SpkiPin> pins) {
        if (const SECURITY_STATUS s = acquire(credentials); s != SEC_E_OK) {
            return fail(TlsFailure::kOs, "AcquireCredentialsHandle " + hex(static_cast<DWORD>(s)),
                        static_cast<DWORD>(s));
        }
        if (Status negotiated = negotiate(); !negotiated.ok()) {
            return negotiated;
        }
        win32::SspiHandle handle = context.get();
        SecPkgContext_ConnectionInfo info{};
        if (const SECURITY_STATUS s = win32::sspi()->QueryContextAttributesW(
                &handle.value, SECPKG_ATTR_CONNECTION_INFO, &info);
            s != SEC_E_OK) {
            return fail(TlsFailure::kOs, "connection info", static_cast<DWORD>(s));
        }
        if ((info.dwProtocol & kProtocols) == 0) {
            return fail(TlsFailure::kProtocolVersion, hex(info.dwProtocol));
        }
        if (Status checked = check_server(pins); !checked.ok()) {
            return checked;
        }
        if (const SECURITY_STATUS s = win32::sspi()->QueryContextAttributesW(
                &handle.value, SECPKG_ATTR_STREAM_SIZES, &sizes);
            s != SEC_E_OK) {
            return fail(TlsFailure::kOs, "stream sizes", static_cast<DWORD>(s));
        }
        const std::size_t record =
            std::size_t{sizes.cbHeader} + sizes.cbMaximumMessage + sizes.cbTrailer;
        in.reserve(2 * record);
        out.resize(record);
        protocol = info.dwProtocol;
        return {};
    }

    // Decrypts what it can; plaintext waiting afterwards, or ended, or a failure.
    Status decrypt() {
        for (;;) {
            if (!in.no_ciphertext()) {
                const std::span<char> record = in.ciphertext();
                SecBuffer buffers[4] = {
                    {static_cast<unsigned long>(record.size()), SECBUFFER_DATA, record.data()},
                    {0, SECBUFFER_EMPTY, nullptr},
                    {0, SECBUFFER_EMPTY, nullptr},
                    {0, SECBUFFER_EMPTY, nullptr}};
                SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
                // Looked at before the decryption, which overwrites the record in place.
                const bool alert_shaped =
                    in.starts_with_alert_record((protocol & SP_PROT_TLS1_3_CLIENT) != 0);
                win32::SspiHandle handle = context.get();
                const SECURITY_STATUS status =
                    win32::sspi()->DecryptMessage(&handle.value, &desc, 0, nullptr);
                if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE) {
                    const SecBuffer* data = nullptr;
                    const SecBuffer* extra = nullptr;
                    for (const SecBuffer& b : buffers) {
                        if (b.BufferType == SECBUFFER_DATA && data == nullptr) {
                            data = &b;
                        } else if (b.BufferType == SECBUFFER_EXTRA && extra == nullptr) {
                            extra = &b;
                        }
                    }
                    const std::size_t unread = extra != nullptr ? extra->cbBuffer : 0;
                    if (status == SEC_I_RENEGOTIATE) {
                        // TLS 1.3 messages after the handshake; a TLS 1.2 renegotiation could
                        // bring a certificate we did not check, so it is refused.
                        if ((protocol & SP_PROT_TLS1_3_CLIENT) == 0) {
                            return fail(TlsFailure::kProtocol, "renegotiation refused");
                        }
                        in.keep_unread(unread);
                        if (Status negotiated = negotiate(); !negotiated.ok() || ended) {
                            return negotiated;
                        }
                        continue;
                    }
                    const std::size_t size = data != nullptr ? data->cbBuffer : 0;
                    if (!in.decrypted(size > 0 ? static_cast<const char*>(data->pvBuffer) : nullptr,
                                      size, unread)) {
                        return fail(TlsFailure::kProtocol, "decrypted record outside the input");
                    }
                    if (in.has_plaintext()) {
                        return {};
                    }
                    // Wine's SChannel gives the server's close_notify as an empty record, not
                    // as SEC_I_CONTEXT_EXPIRED; an alert is told from an empty or a ticket
                    // record by its shape (any other alert fails the decryption).
                    if (alert_shaped) {
                        ended = true;
                        return {};
                    }
                    continue;
                }
                if (status == SEC_I_CONTEXT_EXPIRED) {
                    ended = true;
                    return {};
                }
                if (status != SEC_E_INCOMPLETE_MESSAGE) {
                    return fail(TlsFailure::kProtocol, hex(static_cast<DWORD>(status)),
                                static_cast<DWORD>(status));
                }
            }
            Status failure;
            if (!read_more(failure)) {
                return failure;
            }
        }
    }
};

TlsStream::TlsStream() = default;
TlsStream::~TlsStream() = default;
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;

void TlsStream::close() {
    impl_.reset();
}

bool TlsStream::connected() const {
    return impl_ != nullptr;
}

const char* TlsStream::protocol() const {
    if (!impl_) {
        return "";
    }
    return (impl_->protocol & SP_PROT_TLS1_3_CLIENT) != 0 ? "TLS 1.3" : "TLS 1.2";
}

Status TlsStream::start(Socket socket, const std::string& host, std::span<const SpkiPin> pins,
                        int timeout_ms, const std::atomic<bool>& stop) {
    close();
    if (win32::sspi() == nullptr || win32::crypt32() == nullptr) {
        return Status(ErrorKind::kProtocol, "tls " + host + ": the system's TLS is not there",
                      ERROR_MOD_NOT_FOUND);
    }
    auto impl = std::make_unique<Impl>();
    impl->host = host;
    impl->target = win32::widen(tls_detail::certificate_name(host));
    impl->socket = std::move(socket);
    impl->waits.reset(timeout_ms, stop,
                      Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0)));
    if (Status shaken = impl->handshake(pins); !shaken.ok()) {
        return shaken;
    }
    impl_ = std::move(impl);
    return {};
}

Status TlsStream::send_all(std::span<const char> data, int timeout_ms,
                           const std::atomic<bool>& stop) {
    if (!impl_) {
        return Status(ErrorKind::kNetwork, "tls send: not connected", WSAENOTCONN);
    }
    Impl& c = *impl_;
    c.waits.reset(timeout_ms, stop);
    while (!data.empty()) {
        const std::size_t n = std::min<std::size_t>(data.size(), c.sizes.cbMaximumMessage);
        char* const record = c.out.data();
        std::memcpy(record + c.sizes.cbHeader, data.data(), n);
        SecBuffer buffers[4] = {
            {c.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
            {static_cast<unsigned long>(n), SECBUFFER_DATA, record + c.sizes.cbHeader},
            {c.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + c.sizes.cbHeader + n},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        win32::SspiHandle handle = c.context.get();
        const SECURITY_STATUS status = win32::sspi()->EncryptMessage(&handle.value, 0, &desc, 0);
        if (status != SEC_E_OK) {
            Status why =
                c.fail(TlsFailure::kOs, "EncryptMessage " + hex(static_cast<DWORD>(status)),
                       static_cast<DWORD>(status));
            close();
            return why;
        }
        const std::size_t length =
            std::size_t{buffers[0].cbBuffer} + buffers[1].cbBuffer + buffers[2].cbBuffer;
        if (!c.waits.send_all(c.socket, std::span<const char>(record, length))) {
            Status why = c.wait_failed();
            close();
            return why;
        }
        data = data.subspan(n);
    }
    return {};
}

Status TlsStream::receive(std::span<char> into, std::size_t& got, int timeout_ms,
                          const std::atomic<bool>& stop) {
    got = 0;
    if (!impl_) {
        return Status(ErrorKind::kNetwork, "tls receive: not connected", WSAENOTCONN);
    }
    Impl& c = *impl_;
    if (!c.in.has_plaintext() && !c.ended) {
        c.waits.reset(timeout_ms, stop);
        if (Status decrypted = c.decrypt(); !decrypted.ok()) {
            close();
            return decrypted;
        }
    }
    got = c.in.take(into);
    return {};
}

}  // namespace zr::platform
