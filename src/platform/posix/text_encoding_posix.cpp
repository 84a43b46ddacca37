#include <iconv.h>

#include <cerrno>

#include "platform/text_encoding.h"

namespace zr::platform {

bool gbk_to_utf8(std::string_view gbk, std::string& utf8) {
    utf8.clear();
    if (gbk.empty()) {
        return true;
    }
    // CP936 is what Windows means by GBK (it also maps 0x80 to the euro sign).
    iconv_t cd = ::iconv_open("UTF-8", "CP936");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    std::string in(gbk);
    std::string out(in.size() * 3 + 4, '\0');
    char* inp = in.data();
    std::size_t inleft = in.size();
    char* outp = out.data();
    std::size_t outleft = out.size();
    const std::size_t rc = ::iconv(cd, &inp, &inleft, &outp, &outleft);
    ::iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1) || inleft != 0) {
        return false;
    }
    out.resize(out.size() - outleft);
    utf8 = std::move(out);
    return true;
}

}  // namespace zr::platform
