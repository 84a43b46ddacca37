// TLS on OpenSSL for the native builds. OpenSSL reads and writes through a BIO of ours that
// calls the Socket, so its waits keep the 10 ms steps against the stop flag. The trusted roots
// are OpenSSL's default verify paths (the system's bundle, or SSL_CERT_FILE / SSL_CERT_DIR).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/tls.h"
#include "platform/tls_wait.h"

namespace zr::platform {

namespace {

using tls_detail::Clock;
using tls_detail::failed;
using tls_detail::Waits;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// One client context for the process: TLS 1.2 or newer, peers verified against the default
// roots. Thread-safe once made; null if OpenSSL cannot make it.
SSL_CTX* client_context() {
    static const std::unique_ptr<SSL_CTX, CtxFree> context = [] {
        std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
        if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
            return std::unique_ptr<SSL_CTX, CtxFree>();
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
        return ctx;
    }();
    return context.get();
}

std::string openssl_error() {
    char text[256] = "";
    const unsigned long code = ERR_peek_last_error();
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    return text;
}

}  // namespace

struct TlsStream::Impl {
    std::string host;  // for messages
    Socket socket;
    std::unique_ptr<SSL, SslFree> ssl;
    Waits waits;
    bool eof = false;  // the socket ended
};

namespace {

using Impl = TlsStream::Impl;

int bio_write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    auto* impl = static_cast<Impl*>(BIO_get_data(bio));
    if (!impl->waits.send_all(impl->socket, std::span(data, static_cast<std::size_t>(length)))) {
        return -1;
    }
    return length;
}

int bio_read(BIO* bio, char* into, int length) {
    BIO_clear_retry_flags(bio);
    auto* impl = static_cast<Impl*>(BIO_get_data(bio));
    if (impl->eof) {
        return 0;
    }
    std::size_t got = 0;
    if (!impl->waits.receive(impl->socket, std::span(into, static_cast<std::size_t>(length)),
                             got)) {
        return -1;
    }
    if (got == 0) {
        impl->eof = true;
    }
    return static_cast<int>(got);
}

long bio_ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;  // every write is sent whole before it returns
        case BIO_CTRL_EOF:
            return static_cast<Impl*>(BIO_get_data(bio))->eof ? 1 : 0;
        default:
            return 0;
    }
}

BIO_METHOD* socket_bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zr socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
        }
        return m;
    }();
    return method;
}

TlsFailure verify_failure(long result) {
    switch (result) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return TlsFailure::kNameMismatch;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return TlsFailure::kExpired;
        case X509_V_ERR_INVALID_PURPOSE:
            return TlsFailure::kUsage;
        default:
            return TlsFailure::kUntrustedChain;
    }
}

bool version_refused(unsigned long code) {
    if (ERR_GET_LIB(code) != ERR_LIB_SSL) {
        return false;
    }
    switch (ERR_GET_REASON(code)) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_VERSION_TOO_LOW:
            return true;
        default:
            return false;
    }
}

bool spki_hash(X509* cert, SpkiPin& out) {
    X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
    const int length = key != nullptr ? i2d_X509_PUBKEY(key, nullptr) : -1;
    if (length <= 0) {
        return false;
    }
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_X509_PUBKEY(key, &cursor) != length) {
        return false;
    }
    unsigned int size = 0;
    return EVP_Digest(der.data(), der.size(), out.data(), &size, EVP_sha256(), nullptr) == 1 &&
           size == out.size();
}

}  // namespace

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
    return SSL_version(impl_->ssl.get()) == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2";
}

Status TlsStream::start(Socket socket, const std::string& host, std::span<const SpkiPin> pins,
                        int timeout_ms, const std::atomic<bool>& stop) {
    close();
    auto fail = [&](TlsFailure why, const std::string& detail, std::uint32_t code = 0) {
        return failed(why, host, detail, code);
    };
    SSL_CTX* context = client_context();
    BIO_METHOD* method = socket_bio_method();
    if (context == nullptr || method == nullptr) {
        return fail(TlsFailure::kOs, "OpenSSL cannot start: " + openssl_error());
    }
    auto impl = std::make_unique<Impl>();
    impl->host = host;
    impl->socket = std::move(socket);
    impl->ssl.reset(SSL_new(context));
    BIO* bio = BIO_new(method);
    if (!impl->ssl || bio == nullptr) {
        BIO_free(bio);
        return fail(TlsFailure::kOs, "OpenSSL cannot start: " + openssl_error());
    }
    BIO_set_data(bio, impl.get());
    BIO_set_init(bio, 1);
    SSL* ssl = impl->ssl.get();
    SSL_set_bio(ssl, bio, bio);
    SSL_set_read_ahead(ssl, 1);

    // The name (or the address) that the certificate must carry, checked by the verification.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const bool address = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    const std::string name = tls_detail::certificate_name(host);
    if (!address && (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
                     SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)) {
        return fail(TlsFailure::kOs, "bad host name");
    }

    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    impl->waits.reset(timeout_ms, stop, deadline);
    ERR_clear_error();
    if (SSL_connect(ssl) != 1) {
        const unsigned long code = ERR_peek_error();
        const long verified = SSL_get_verify_result(ssl);
        if (impl->waits.why != TlsFailure::kNone) {
            return impl->waits.failure(host);
        }
        if (verified != X509_V_OK) {
            return fail(verify_failure(verified), X509_verify_cert_error_string(verified));
        }
        if (version_refused(code)) {
            return fail(TlsFailure::kProtocolVersion, openssl_error());
        }
        if (impl->eof) {
            return fail(TlsFailure::kHandshake, "the server closed the connection");
        }
        return fail(TlsFailure::kHandshake, openssl_error());
    }

    // The handshake verified the peer; we look again rather than trust that it did.
    if (SSL_version(ssl) < TLS1_2_VERSION) {
        return fail(TlsFailure::kProtocolVersion, SSL_get_version(ssl));
    }
    const long verified = SSL_get_verify_result(ssl);
    if (SSL_get0_peer_certificate(ssl) == nullptr || verified != X509_V_OK) {
        return fail(verify_failure(verified), X509_verify_cert_error_string(verified));
    }
    if (!pins.empty()) {
        bool pinned = false;
        STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
        for (int i = 0; chain != nullptr && i < sk_X509_num(chain) && !pinned; ++i) {
            SpkiPin hash{};
            if (spki_hash(sk_X509_value(chain, i), hash)) {
                pinned = std::find(pins.begin(), pins.end(), hash) != pins.end();
            }
        }
        if (!pinned) {
            return fail(TlsFailure::kPin, "");
        }
    }
    impl_ = std::move(impl);
    return {};
}

Status TlsStream::send_all(std::span<const char> data, int timeout_ms,
                           const std::atomic<bool>& stop) {
    if (!impl_) {
        return Status(ErrorKind::kNetwork, "tls send: not connected");
    }
    impl_->waits.reset(timeout_ms, stop);
    while (!data.empty()) {
        const int ask = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
        ERR_clear_error();
        const int n = SSL_write(impl_->ssl.get(), data.data(), ask);
        if (n <= 0) {
            Status why = impl_->waits.why != TlsFailure::kNone
                             ? impl_->waits.failure(impl_->host)
                             : failed(TlsFailure::kProtocol, impl_->host, openssl_error());
            close();
            return why;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Status TlsStream::receive(std::span<char> into, std::size_t& got, int timeout_ms,
                          const std::atomic<bool>& stop) {
    got = 0;
    if (!impl_) {
        return Status(ErrorKind::kNetwork, "tls receive: not connected");
    }
    impl_->waits.reset(timeout_ms, stop);
    const int ask = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
    ERR_clear_error();
    const int n = SSL_read(impl_->ssl.get(), into.data(), ask);
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        return {};
    }
    const int error = SSL_get_error(impl_->ssl.get(), n);
    if (error == SSL_ERROR_ZERO_RETURN) {
        return {};  // close_notify: a clean end
    }
    // OpenSSL takes any failed read as the end of the connection, so every failure ends it.
    Status why;
    if (impl_->waits.why != TlsFailure::kNone) {
        why = impl_->waits.failure(impl_->host);
    } else if (impl_->eof) {
        why = failed(TlsFailure::kTruncated, impl_->host, "");
    } else {
        why = failed(TlsFailure::kProtocol, impl_->host, openssl_error());
    }
    close();
    return why;
}

}  // namespace zr::platform
