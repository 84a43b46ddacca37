// What tests/tls/tls_servers.py hands the TLS suites in their environment: the servers' ports,
// the pins of the test keys, the logs' folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace zr::test {

// The name the test certificates are made for; the servers' other name is zr-other.test.
inline constexpr char kTlsHost[] = "zr-tls.test";

inline std::string env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

inline std::uint16_t port_of(const std::string& server) {
    const std::string value = env("ZR_TLS_PORT_" + server);
    if (value.empty()) {
        ADD_FAILURE() << "ZR_TLS_PORT_" << server << " unset: run under tests/tls/tls_servers.py";
        return 1;
    }
    return static_cast<std::uint16_t>(std::stoi(value));
}

}  // namespace zr::test
