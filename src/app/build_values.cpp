#include "app/build_values.h"

#include "zr_settings.h"

namespace zr::app {
namespace {

// A product that could never accept a package is not built: every trusted key must look like a
// minisign public key ("RW" and 54 more base64 characters).
constexpr bool valid_key_list(const char* keys) {
    int count = 0;
    int length = 0;
    bool in_key = false;
    for (const char* p = keys;; ++p) {
        const char c = *p;
        if (c == ';' || c == '\0') {
            if (in_key) {
                if (length != 56) {
                    return false;
                }
                ++count;
            }
            if (c == '\0') {
                return count > 0;
            }
            in_key = false;
            length = 0;
            continue;
        }
        if (c == ' ') {
            if (in_key && length != 56) {
                return false;
            }
            continue;
        }
        const bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!b64 || (length == 0 && c != 'R') || (length == 1 && c != 'W')) {
            return false;
        }
        in_key = true;
        ++length;
    }
}
static_assert(valid_key_list(settings::kTrustedKeys),
              "ZR_TRUSTED_KEYS must hold one or more minisign public keys separated by ';'");

}  // namespace

const BuildValues& build_values() {
    static const BuildValues values{
        .updater_version = settings::kUpdaterVersion,
        .link = {.province = settings::kMakerProvince,
                 .city = settings::kMakerCity,
                 .studio = settings::kMakerStudio,
                 .web_host = settings::kMakerWebHost,
                 .page_host = settings::kDownloadPageHost},
        .package = {.url = settings::kServerUrl, .tls_pins = settings::kTlsPins},
        .installation = {.trusted_keys = settings::kTrustedKeys,
                         .keep_previous = settings::kKeepPrevious},
    };
    return values;
}

}  // namespace zr::app
