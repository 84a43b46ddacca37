// Owners for the handles of SChannel (SSPI) and of crypt32's certificate checks, on the one owner
// template of unique_handle.h. Only the TLS backend includes this.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
// SCH_CREDENTIALS (the form that can ask for TLS 1.3) comes with SCHANNEL_USE_BLACKLISTS and
// needs UNICODE_STRING from subauth.h.
#ifndef SCHANNEL_USE_BLACKLISTS
#define SCHANNEL_USE_BLACKLISTS
#endif
// CERT_CHAIN_PARA with its URL retrieval time-out.
#ifndef CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#endif
// In this order, each a block of its own: each needs what the ones before it declare.
#include <windows.h>

#include <wincrypt.h>

#include <subauth.h>

#include <security.h>

#include <schannel.h>

#include "platform/win32/system_library.h"
#include "platform/win32/unique_handle.h"

namespace zr::win32 {

// secur32 and crypt32 are loaded at the first https connection, not with the program: the user
// would wait for them before the notice window (Wine's secur32 starts every security package as
// it loads). Null when the system has no such DLL; then no TLS connection can be made.
inline const SecurityFunctionTableW* sspi() {
    static const SecurityFunctionTableW* table = [] {
        const auto init =
            system_function<INIT_SECURITY_INTERFACE_W>(L"secur32.dll", "InitSecurityInterfaceW");
        return init != nullptr ? init() : nullptr;
    }();
    return table;
}

struct Crypt32 {
    decltype(&::CertGetCertificateChain) get_chain;
    decltype(&::CertVerifyCertificateChainPolicy) verify_chain_policy;
    decltype(&::CertFreeCertificateChain) free_chain;
    decltype(&::CertFreeCertificateContext) free_certificate;
    decltype(&::CertVerifyTimeValidity) verify_time;
    decltype(&::CertGetEnhancedKeyUsage) enhanced_key_usage;
    decltype(&::CryptEncodeObjectEx) encode_object;
    decltype(&::CryptHashCertificate2) hash_certificate;
};

inline const Crypt32* crypt32() {
    static const Crypt32 api = [] {
        const HMODULE dll = system_library(L"crypt32.dll");
        return Crypt32{
            library_function<decltype(Crypt32::get_chain)>(dll, "CertGetCertificateChain"),
            library_function<decltype(Crypt32::verify_chain_policy)>(
                dll, "CertVerifyCertificateChainPolicy"),
            library_function<decltype(Crypt32::free_chain)>(dll, "CertFreeCertificateChain"),
            library_function<decltype(Crypt32::free_certificate)>(dll,
                                                                  "CertFreeCertificateContext"),
            library_function<decltype(Crypt32::verify_time)>(dll, "CertVerifyTimeValidity"),
            library_function<decltype(Crypt32::enhanced_key_usage)>(dll, "CertGetEnhancedKeyUsage"),
            library_function<decltype(Crypt32::encode_object)>(dll, "CryptEncodeObjectEx"),
            library_function<decltype(Crypt32::hash_certificate)>(dll, "CryptHashCertificate2"),
        };
    }();
    const bool complete = api.get_chain && api.verify_chain_policy && api.free_chain &&
                          api.free_certificate && api.verify_time && api.enhanced_key_usage &&
                          api.encode_object && api.hash_certificate;
    return complete ? &api : nullptr;
}

// Credentials and security contexts are two words, not a pointer; both words at -1 (what
// SecInvalidateHandle writes) mean none.
struct SspiHandle {
    SecHandle value{static_cast<ULONG_PTR>(-1), static_cast<ULONG_PTR>(-1)};
    friend bool operator==(const SspiHandle& a, const SspiHandle& b) {
        return a.value.dwLower == b.value.dwLower && a.value.dwUpper == b.value.dwUpper;
    }
};

struct CredentialsTraits {
    using Type = SspiHandle;
    static Type invalid() { return {}; }
    static void close(Type h) { sspi()->FreeCredentialsHandle(&h.value); }
};
struct SecurityContextTraits {
    using Type = SspiHandle;
    static Type invalid() { return {}; }
    static void close(Type h) { sspi()->DeleteSecurityContext(&h.value); }
};
struct ContextBufferTraits {  // what SSPI allocates for us (ISC_REQ_ALLOCATE_MEMORY)
    using Type = void*;
    static Type invalid() { return nullptr; }
    static void close(Type p) { sspi()->FreeContextBuffer(p); }
};
struct CertContextTraits {
    using Type = PCCERT_CONTEXT;
    static Type invalid() { return nullptr; }
    static void close(Type c) { crypt32()->free_certificate(c); }
};
struct CertChainTraits {
    using Type = PCCERT_CHAIN_CONTEXT;
    static Type invalid() { return nullptr; }
    static void close(Type c) { crypt32()->free_chain(c); }
};
struct LocalMemoryTraits {  // what crypt32 allocates with CRYPT_ENCODE_ALLOC_FLAG
    using Type = void*;
    static Type invalid() { return nullptr; }
    static void close(Type p) { ::LocalFree(p); }
};

using Credentials = UniqueHandle<CredentialsTraits>;
using SecurityContext = UniqueHandle<SecurityContextTraits>;
using ContextBuffer = UniqueHandle<ContextBufferTraits>;
using CertContext = UniqueHandle<CertContextTraits>;
using CertChain = UniqueHandle<CertChainTraits>;
using LocalMemory = UniqueHandle<LocalMemoryTraits>;

}  // namespace zr::win32
