/*
 * Turns error values into text: message() starts from to_string()'s fixed name for the kind and
 * appends the detail and OS code where they are set.
 */
#include "platform/error.h"

namespace zr {

const char* to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::kNone:
            return "ok";
        case ErrorKind::kIo:
            return "i/o error";
        case ErrorKind::kNetwork:
            return "network error";
        case ErrorKind::kProtocol:
            return "protocol error";
        case ErrorKind::kFormat:
            return "malformed input";
        case ErrorKind::kSignature:
            return "signature rejected";
        case ErrorKind::kVersion:
            return "version rejected";
        case ErrorKind::kUnsupported:
            return "unsupported";
        case ErrorKind::kLimit:
            return "limit reached";
        case ErrorKind::kCancelled:
            return "cancelled";
    }
    // Reached only by a value outside the enumerators, since each of those returns above.
    return "unknown error";
}

// kIo with detail "a.zip" and code 5 gives "i/o error: a.zip (os error 5)"; a default Status gives
// just "ok".
std::string Status::message() const {
    std::string text = to_string(error_.kind);
    if (!error_.detail.empty()) {
        text += ": ";
        text += error_.detail;
    }
    if (error_.os_code != 0) {
        text += " (os error " + std::to_string(error_.os_code) + ")";
    }
    return text;
}

}  // namespace zr
