// The minisign texts: signature files, trusted-comment versions and public-key lists.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "install/package_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zr::install;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    MinisignSignature sig;
    if (parse_signature(text, sig).ok()) {
        FileVersion v{};
        (void)parse_version(sig.trusted_comment, v);
    }
    FileVersion v{};
    (void)parse_version(text, v);
    std::vector<PublicKey> keys;
    (void)parse_public_keys(text, keys);
    return 0;
}
