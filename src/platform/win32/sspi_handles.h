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

#include "platform/win32/unique_handle.h"

namespace zr::win32 {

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
    static void close(Type h) { ::FreeCredentialsHandle(&h.value); }
};
struct SecurityContextTraits {
    using Type = SspiHandle;
    static Type invalid() { return {}; }
    static void close(Type h) { ::DeleteSecurityContext(&h.value); }
};
struct ContextBufferTraits {  // what SSPI allocates for us (ISC_REQ_ALLOCATE_MEMORY)
    using Type = void*;
    static Type invalid() { return nullptr; }
    static void close(Type p) { ::FreeContextBuffer(p); }
};
struct CertContextTraits {
    using Type = PCCERT_CONTEXT;
    static Type invalid() { return nullptr; }
    static void close(Type c) { ::CertFreeCertificateContext(c); }
};
struct CertChainTraits {
    using Type = PCCERT_CHAIN_CONTEXT;
    static Type invalid() { return nullptr; }
    static void close(Type c) { ::CertFreeCertificateChain(c); }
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
