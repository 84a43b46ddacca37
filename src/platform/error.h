// One error value for every layer: what kind of failure, the OS error captured at the failing
// call, and the detail (which entry, which offset) that a tool turns into a sentence.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zr {

enum class ErrorKind : std::uint8_t {
    kNone,
    kIo,           // a file, mapping or directory call failed
    kNetwork,      // resolve, connect, send or receive failed
    kProtocol,     // the peer said something we do not accept
    kFormat,       // input bytes are malformed (archive, signature, header)
    kSignature,    // the package is not signed by a trusted key
    kVersion,      // the package would roll the application back
    kUnsupported,  // well-formed but outside what we handle
    kLimit,        // a hard maximum was reached
    kCancelled,    // stopped on request
};

const char* to_string(ErrorKind kind);

struct Error {
    ErrorKind kind = ErrorKind::kNone;
    std::uint32_t os_code = 0;  // GetLastError() or errno at the failing call, 0 when none
    std::string detail;
};

// Ok, or one Error. Cheap to return; callers must look at it.
class [[nodiscard]] Status {
  public:
    Status() = default;
    Status(ErrorKind kind, std::string detail, std::uint32_t os_code = 0)
        : error_{kind, os_code, std::move(detail)} {}
    explicit Status(Error error) : error_(std::move(error)) {}

    bool ok() const { return error_.kind == ErrorKind::kNone; }
    const Error& error() const { return error_; }
    ErrorKind kind() const { return error_.kind; }

    // "kind: detail (os error N)", for tools and test messages.
    std::string message() const;

  private:
    Error error_;
};

}  // namespace zr
