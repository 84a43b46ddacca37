// Addresses and what is built from them: the request may never get a line that nobody wrote
// (from the task's address or a redirect's location), the log never an address's secrets, and a
// name from the network may never leave its folder.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "download/http.h"
#include "download/naming.h"
#include "download/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto url = zr::download::parse_url(input)) {
        if (url->host.empty() || url->port == 0 || url->target.empty() ||
            url->target.front() != '/' || url->target.size() > zr::download::kMaxTarget) {
            std::abort();
        }
        zr::download::Request request;
        request.host_part = url->host_part;
        request.target = url->target;
        request.referer = "r";
        const std::string bytes = zr::download::build_request(request);
        // Exactly nine lines and the empty line: nothing injected.
        std::size_t lines = 0;
        for (std::size_t at = bytes.find("\r\n"); at != std::string::npos;
             at = bytes.find("\r\n", at + 2)) {
            ++lines;
        }
        if (lines != 9 || bytes.find('\n') != bytes.find("\r\n") + 1 ||
            bytes.find("\r\n\r\n") != bytes.size() - 4) {
            std::abort();
        }
        // A tunnel's request: its two lines and the empty line, the authority with its port.
        const std::string connect =
            zr::download::build_connect(zr::download::authority(url->host, url->port));
        std::size_t connect_lines = 0;
        for (std::size_t at = connect.find("\r\n"); at != std::string::npos;
             at = connect.find("\r\n", at + 2)) {
            ++connect_lines;
        }
        if (connect_lines != 4 || connect.find('\n') != connect.find("\r\n") + 1 ||
            connect.find("\r\n\r\n") != connect.size() - 4) {
            std::abort();
        }
    }
    // As a redirect's location: wherever it leads, the next request is ours line by line.
    auto at = zr::download::parse_url("https://h.example:8443/soft/a.zip?v=1");
    std::string referer = "https://h.example:8443/soft";
    if (zr::download::follow_location(*at, referer, input).ok()) {
        if (at->target.empty() || at->target.front() != '/' ||
            at->target.size() > zr::download::kMaxTarget ||
            at->scheme != zr::download::Scheme::kHttps || !zr::download::plain_text(referer) ||
            !zr::download::plain_text(at->host_part)) {
            std::abort();
        }
        zr::download::Request request;
        request.host_part = at->host_part;
        request.target = at->target;
        request.referer = referer;
        const std::string bytes = zr::download::build_request(request);
        if (bytes.find("\r\n\r\n") != bytes.size() - 4 ||
            std::count(bytes.begin(), bytes.end(), '\n') != 9) {
            std::abort();
        }
    }
    // What the log shows of it: never a query, a fragment, nor what stood before an '@' of the
    // authority.
    const std::string logged = zr::download::address_for_log(input);
    const std::size_t query = logged.find('?');
    if (logged.find('#') != std::string::npos ||
        (query != std::string::npos && logged.substr(query) != "?\xE2\x80\xA6") ||
        logged.size() > input.size() + 3) {
        std::abort();
    }
    if (const std::size_t sep = logged.find("://");
        sep != std::string::npos && sep > 0 &&
        std::all_of(logged.begin(), logged.begin() + static_cast<long>(sep),
                    [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; })) {
        const std::size_t slash = logged.find('/', sep + 3);
        if (logged.substr(sep + 3, slash == std::string::npos ? std::string::npos : slash - sep - 3)
                .find('@') != std::string::npos) {
            std::abort();
        }
    }
    const auto name = zr::download::remote_file_name(std::string(input), input);
    if (name && (!zr::download::safe_file_name(*name) ||
                 name->find_first_of("\\/:") != std::string::npos || *name == "..")) {
        std::abort();
    }
    return 0;
}
