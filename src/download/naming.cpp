#include "download/naming.h"

#include "platform/file_names.h"

namespace zr::download {

namespace {

bool separator(char c) {
    return c == '\\' || c == '/';
}

}  // namespace

std::size_t path_units(std::string_view path) {
    std::size_t units = 0;
    while (!path.empty()) {
        const std::size_t n = platform::utf8_sequence_length(path);
        units += n == 4 ? 2 : 1;
        path.remove_prefix(n == 0 ? 1 : n);
    }
    return units;
}

bool path_fits(std::string_view path) {
    return path_units(path) <= kMaxPathUnits;
}

bool names_folder(std::string_view local_path) {
    return !local_path.empty() && separator(local_path.back());
}

bool safe_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || !path_fits(name) ||
        !platform::valid_utf8(name) || platform::reserved_device_name(name)) {
        return false;
    }
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return false;
        }
        switch (c) {
            case '\\':
            case '/':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                return false;
            default:
                break;
        }
    }
    // Windows drops trailing dots and blanks, which would make two names one.
    return name.back() != '.' && name.back() != ' ';
}

std::optional<std::string> remote_file_name(const std::optional<std::string>& disposition,
                                            std::string_view target) {
    if (disposition && safe_file_name(*disposition)) {
        return *disposition;
    }
    target = target.substr(0, target.find_first_of("?#"));
    const std::size_t slash = target.rfind('/');
    const std::string_view last =
        slash == std::string_view::npos ? target : target.substr(slash + 1);
    if (safe_file_name(last)) {
        return std::string(last);
    }
    return std::nullopt;
}

std::optional<std::string> free_name(const std::string& path,
                                     const std::function<bool(const std::string&)>& taken) {
    std::size_t name_at = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (separator(path[i])) {
            name_at = i + 1;
        }
    }
    const std::string folder = path.substr(0, name_at);
    const std::string name = path.substr(name_at);
    const std::size_t dot = name.find('.');
    std::string stem = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);

    int first = 1;
    // "a(3)" counts on from 3; only one or two digits count as such a number.
    if (stem.size() >= 3 && stem.back() == ')') {
        const std::size_t open = stem.rfind('(');
        const std::size_t digits = open == std::string::npos ? 0 : stem.size() - open - 2;
        if (open != std::string::npos && (digits == 1 || digits == 2)) {
            int n = 0;
            bool all_digits = true;
            for (std::size_t i = open + 1; i + 1 < stem.size(); ++i) {
                all_digits = all_digits && stem[i] >= '0' && stem[i] <= '9';
                n = n * 10 + (stem[i] - '0');
            }
            if (all_digits) {
                first = n + 1;
                stem.resize(open);
            }
        }
    }
    for (int n = first; n <= kRenameTries; ++n) {
        std::string candidate = folder + stem + "(" + std::to_string(n) + ")" + ext;
        if (!path_fits(candidate)) {
            return std::nullopt;
        }
        if (!taken(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace zr::download
