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
#include "platform/tls_wait.h"
#include "platform/win32/wide.h"

namespace zr::platform {

namespace {

using tls_detail::Clock;
using tls_detail::failed;
using tls_detail::Waits;

// The largest TLS record (header, 2^14 bytes, the most a cipher may add), twice: one being
// decrypted and the start of the next.
constexpr std::size_t kRecordLimit = 5 + 16384 + 2048;
constexpr std::size_t kInputSize = 2 * kRecordLimit;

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

// The server's own word that it is older than TLS 1.2: a ServerHello below 1.2, or a
// protocol_version alert. SChannel's failure code alone does not say so on every system.
bool shows_old_version(const char* data, std::size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t at = 0;
    while (at + 5 <= length) {
        const std::size_t body = (std::size_t{p[at + 3]} << 8) | p[at + 4];
        if (p[at] == 22 && at + 11 <= length && p[at + 5] == 2) {
            return ((p[at + 9] << 8) | p[at + 10]) < 0x0303;
        }
        if (p[at] == 21 && body == 2 && at + 7 <= length) {
            return p[at + 6] == 70;
        }
        at += 5 + body;
    }
    return false;
}

// Whether the bytes begin like a TLS record: a handshake, alert, cipher-change or (TLS 1.3's
// encrypted handshake) application-data record of major version 3. A server that answers the
// hello with anything else (an http port's "HTTP/1.1 400") does not speak TLS; SChannel would
// wait for a record that never ends.
bool starts_like_tls(const char* data, std::size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    return (length < 1 || (p[0] >= 20 && p[0] <= 23)) && (length < 2 || p[1] == 3);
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
    TlsFailure why = TlsFailure::kNone;
    DWORD protocol = 0;
    SecPkgContext_StreamSizes sizes{};
    bool ended = false;    // close_notify came
    bool saw_old = false;  // the server spoke below TLS 1.2
    // Ciphertext from the socket, decrypted in place: [0, held) is what we have; after a
    // decryption the plaintext waits at [plain_at, plain_at + plain) and the ciphertext that
    // followed it at [extra_at, held).
    std::vector<char> in;
    std::size_t held = 0;
    std::size_t plain_at = 0;
    std::size_t plain = 0;
    std::size_t extra_at = 0;
    std::vector<char> out;  // one encrypted record

    Status fail(TlsFailure failure, const std::string& detail, DWORD code = 0) {
        why = failure;
        return failed(failure, host, detail, code);
    }
    Status wait_failed() {
        why = waits.why;
        return waits.failure(host);
    }

    // Keeps the bytes that SChannel left unread (SECBUFFER_EXTRA) at the front.
    void keep_extra(const SecBuffer& extra) {
        if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 && extra.cbBuffer <= held) {
            std::memmove(in.data(), in.data() + (held - extra.cbBuffer), extra.cbBuffer);
            held = extra.cbBuffer;
        } else {
            held = 0;
        }
    }

    // More ciphertext from the socket, appended; false with why set when none can come.
    bool read_more(Status& failure) {
        if (held == in.size()) {
            failure = fail(protocol != 0 ? TlsFailure::kProtocol : TlsFailure::kHandshake,
                           "record too long");
            return false;
        }
        std::size_t got = 0;
        if (!waits.receive(socket, std::span(in.data() + held, in.size() - held), got)) {
            failure = wait_failed();
            return false;
        }
        if (got == 0) {
            failure = context && protocol != 0
                          ? fail(TlsFailure::kTruncated, "")
                          : fail(TlsFailure::kHandshake, "closed by the server");
            return false;
        }
        held += got;
        return true;
    }

    // Runs InitializeSecurityContext until it is done: the handshake, or after it the messages
    // that TLS 1.3 sends later (tickets, key updates), which DecryptMessage hands back to it.
    Status negotiate() {
        // After the handshake the input is what followed the message DecryptMessage handed
        // back; with nothing left, more must come first.
        bool read_first = context && held == 0;
        for (;;) {
            if (read_first) {
                Status failure;
                if (!read_more(failure)) {
                    return failure;
                }
            }
            if (protocol == 0 && !starts_like_tls(in.data(), held)) {
                return fail(TlsFailure::kProtocolVersion, "the server does not speak TLS");
            }
            saw_old = saw_old || (protocol == 0 && shows_old_version(in.data(), held));
            SecBuffer input[2] = {{static_cast<unsigned long>(held), SECBUFFER_TOKEN, in.data()},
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
                    read_first = first || held == 0;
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
        in.resize(kInputSize);
        if (Status s = negotiate(); !s) {
            return s;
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
        if (Status s = check_server(pins); !s) {
            return s;
        }
        if (const SECURITY_STATUS s = win32::sspi()->QueryContextAttributesW(
                &handle.value, SECPKG_ATTR_STREAM_SIZES, &sizes);
            s != SEC_E_OK) {
            return fail(TlsFailure::kOs, "stream sizes", static_cast<DWORD>(s));
        }
        const std::size_t record =
            std::size_t{sizes.cbHeader} + sizes.cbMaximumMessage + sizes.cbTrailer;
        in.resize(std::max(in.size(), 2 * record));
        out.resize(record);
        protocol = info.dwProtocol;
        return {};
    }

    // Decrypts what it can; plaintext waiting afterwards, or got == 0 with ended, or a failure.
    Status decrypt() {
        for (;;) {
            if (held > 0) {
                SecBuffer buffers[4] = {
                    {static_cast<unsigned long>(held), SECBUFFER_DATA, in.data()},
                    {0, SECBUFFER_EMPTY, nullptr},
                    {0, SECBUFFER_EMPTY, nullptr},
                    {0, SECBUFFER_EMPTY, nullptr}};
                SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
                const auto* record = reinterpret_cast<const unsigned char*>(in.data());
                const bool alert_shaped =
                    held >= 5 &&
                    is_alert_shaped(record[0], (std::size_t{record[3]} << 8) | record[4]);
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
                    const std::size_t rest =
                        extra != nullptr && extra->cbBuffer <= held ? extra->cbBuffer : 0;
                    extra_at = held - rest;
                    if (status == SEC_I_RENEGOTIATE) {
                        // TLS 1.3 messages after the handshake; a TLS 1.2 renegotiation could
                        // bring a certificate we did not check, so it is refused.
                        if ((protocol & SP_PROT_TLS1_3_CLIENT) == 0) {
                            return fail(TlsFailure::kProtocol, "renegotiation refused");
                        }
                        std::memmove(in.data(), in.data() + extra_at, rest);
                        held = rest;
                        if (Status s = negotiate(); !s || ended) {
                            return s;
                        }
                        continue;
                    }
                    if (data != nullptr && data->cbBuffer > 0) {
                        plain_at = static_cast<std::size_t>(static_cast<char*>(data->pvBuffer) -
                                                            in.data());
                        plain = data->cbBuffer;
                        return {};
                    }
                    // Wine's SChannel gives the server's close_notify as an empty record, not
                    // as SEC_I_CONTEXT_EXPIRED; an alert is told from an empty or a ticket
                    // record by its shape (any other alert fails the decryption).
                    if (alert_shaped) {
                        ended = true;
                        return {};
                    }
                    std::memmove(in.data(), in.data() + extra_at, rest);
                    held = rest;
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

    // A record that can hold nothing but an alert: one of TLS 1.2's own type, or a TLS 1.3
    // record of a 2-byte alert, its inner type byte and a 16-byte tag.
    bool is_alert_shaped(unsigned char type, std::size_t body) const {
        return type == 21 ||
               ((protocol & SP_PROT_TLS1_3_CLIENT) != 0 && type == 23 && body == 2 + 1 + 16);
    }

    // Hands out waiting plaintext; the ciphertext after it moves to the front once it is all out.
    std::size_t take(std::span<char> into) {
        const std::size_t n = std::min(plain, into.size());
        std::memcpy(into.data(), in.data() + plain_at, n);
        plain_at += n;
        plain -= n;
        if (plain == 0) {
            std::memmove(in.data(), in.data() + extra_at, held - extra_at);
            held -= extra_at;
            extra_at = 0;
        }
        return n;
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
    failure_ = TlsFailure::kNone;
    if (win32::sspi() == nullptr || win32::crypt32() == nullptr) {
        failure_ = TlsFailure::kOs;
        return Status(ErrorKind::kProtocol, "tls " + host + ": the system's TLS is not there",
                      ERROR_MOD_NOT_FOUND);
    }
    auto impl = std::make_unique<Impl>();
    impl->host = host;
    impl->target = win32::widen(tls_detail::certificate_name(host));
    impl->socket = std::move(socket);
    impl->waits.reset(timeout_ms, stop,
                      Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0)));
    if (Status s = impl->handshake(pins); !s) {
        failure_ = impl->why;
        return s;
    }
    impl_ = std::move(impl);
    return {};
}

Status TlsStream::send_all(std::span<const char> data, int timeout_ms,
                           const std::atomic<bool>& stop) {
    if (!impl_) {
        failure_ = TlsFailure::kOs;
        return Status(ErrorKind::kNetwork, "tls send: not connected", WSAENOTCONN);
    }
    failure_ = TlsFailure::kNone;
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
            Status s = c.fail(TlsFailure::kOs, "EncryptMessage " + hex(static_cast<DWORD>(status)),
                              static_cast<DWORD>(status));
            failure_ = c.why;
            close();
            return s;
        }
        const std::size_t length =
            std::size_t{buffers[0].cbBuffer} + buffers[1].cbBuffer + buffers[2].cbBuffer;
        if (!c.waits.send_all(c.socket, std::span<const char>(record, length))) {
            Status s = c.wait_failed();
            failure_ = c.why;
            close();
            return s;
        }
        data = data.subspan(n);
    }
    return {};
}

Status TlsStream::receive(std::span<char> into, std::size_t& got, int timeout_ms,
                          const std::atomic<bool>& stop) {
    got = 0;
    if (!impl_) {
        failure_ = TlsFailure::kOs;
        return Status(ErrorKind::kNetwork, "tls receive: not connected", WSAENOTCONN);
    }
    failure_ = TlsFailure::kNone;
    Impl& c = *impl_;
    if (c.plain == 0 && !c.ended) {
        c.waits.reset(timeout_ms, stop);
        if (Status s = c.decrypt(); !s) {
            failure_ = c.why;
            close();
            return s;
        }
    }
    if (c.plain > 0) {
        got = c.take(into);
    }
    return {};
}

}  // namespace zr::platform
