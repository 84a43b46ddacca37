#include "install/entry_names.h"

#include <algorithm>

#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/text_encoding.h"

namespace zr::install {
namespace {

bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

Status refuse(const std::string& name, const char* why) {
    return Status(ErrorKind::kFormat, "name \"" + name + "\": " + why);
}

}  // namespace

Status entry_components(const ZipEntry& entry, std::vector<std::string>& components) {
    components.clear();
    const std::string& stored = entry.stored_name;
    if (stored.size() > kMaxNameBytes) {
        return Status(ErrorKind::kLimit, "name \"" + stored + "\": longer than 259 bytes");
    }
    std::string name;
    if (entry.utf8_name() || ascii(stored)) {
        if (!platform::valid_utf8(stored)) {
            return refuse(stored, "flagged as UTF-8 but is not");
        }
        name = stored;
    } else if (!platform::gbk_to_utf8(stored, name)) {
        return refuse(stored, "not valid GBK");
    }
    if (name.empty()) {
        return refuse(name, "empty");
    }
    if (name[0] == '/' || name[0] == '\\') {
        return refuse(name, "absolute path");
    }
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            return refuse(name, "control character");
        }
        if (c == ':') {
            return refuse(name, "\":\" (drive or alternate data stream)");
        }
        if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') {
            return refuse(name, "character that Windows does not allow in names");
        }
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
        const std::string_view part = std::string_view(name).substr(start, end - start);
        const bool last = end == name.size();
        if (part.empty()) {
            // Only a trailing separator (a folder entry) leaves an empty part.
            if (!last || start == 0) {
                return refuse(name, "empty path component");
            }
        } else if (part == ".") {
            // bsdtar writes "./" before every name; it means nothing.
        } else if (part == "..") {
            return refuse(name, "\"..\" component");
        } else if (part.back() == '.' || part.back() == ' ') {
            return refuse(name, "component ending in a dot or a blank");
        } else if (platform::reserved_device_name(part)) {
            return refuse(name, "reserved device name");
        } else {
            components.emplace_back(part);
        }
        start = end + 1;
    }
    if (components.empty() && !entry.is_folder()) {
        return refuse(name, "no file name");
    }
    return {};
}

std::string join_components(const std::vector<std::string>& components) {
    std::string out;
    for (const auto& c : components) {
        if (!out.empty()) {
            out += platform::kSeparator;
        }
        out += c;
    }
    return out;
}

}  // namespace zr::install
