// The record of one download task: what to fetch, where to, and how. add_task() copies it, so the
// owner may change or drop it as soon as that returns. An https address is fetched over TLS with
// the same rules as http (time-outs, retries, continuations); the server's certificate is checked
// first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "download/delta_source.h"

namespace zr::download {

// Event codes of a task, in the order they come for one HTTP connection.
enum EventCode : std::int32_t {
    kEventSameNameUpload = 2,  // uploads only
    kEventSize = 3,  // the file's size; again when a continuation found a new file of another size
    kEventEndOfTask = 4,
    kEventConnectionStart = 5,
    kEventBlockStart = 6,
    kEventBlockSwitch = 7,
    kEventConnectionDone = 8,
    kEventConnectionFailed = 9,
    kEventData = 16,
    kEventBytesSent = 17,  // uploads only
    kEventSameName = 18,
};

// Results of the same-name event.
enum SameNameChoice : std::int32_t {
    kRenameAutomatically = 0,
    kGiveUp = 1,
    kHandlerRenamed = 2,
};

// (event code, connection handle or 0, first value, second value, task handle) -> result.
// Only the same-name events look at the result.
using EventHandler = std::int32_t (*)(std::int32_t code, std::uintptr_t connection,
                                      std::int32_t first, std::int32_t second, std::uintptr_t task);
// (connection handle, time text, message text, level 0..3, task handle); level 3 is an error.
using MessageHandler = void (*)(std::uintptr_t connection, const char* time, const char* message,
                                std::int32_t level, std::uintptr_t task);

inline constexpr std::int32_t kFlagDownload = 0x1000;
inline constexpr std::int32_t kFlagUpload = 0x2000;
inline constexpr std::int32_t kFlagAskOnRemoteExists = 0x10;

inline constexpr char kDefaultFtpUser[] = "anonymous";
inline constexpr char kDefaultFtpPassword[] = "guest@zelvar.test";  // 17 characters, FTP only
inline constexpr char kDefaultBinaryExtensions[] = ".exe|.rar|.zip|.gif|.jpg|.mp3|.rm";

struct TaskParam {
    std::int32_t flags = 1;
    std::string url;
    std::string localPath;  // at most 259 UTF-16 units once widened (MAX_PATH with its zero)
    std::string ftpUser = kDefaultFtpUser;
    std::string ftpPassword = kDefaultFtpPassword;
    std::int32_t connectionCount = 1;
    std::int32_t speedLimit = 0;  // bytes per second for the task; 0 = none
    std::int32_t connectTimeout = 20000;
    std::int32_t sendTimeout = 20000;
    std::int32_t receiveTimeout = 20000;
    std::int32_t stopWait = 1000;
    std::int32_t receiveChunk = 20480;  // at most 20480 count
    std::int32_t sendChunk = 1024;
    MessageHandler messageHandler = nullptr;
    EventHandler eventHandler = nullptr;
    std::string uploadName;
    std::int32_t ftpTransferType = 1;  // 1 binary, 2 text, 3 by extension
    std::string binaryExtensions = kDefaultBinaryExtensions;
    std::optional<std::string> proxy;    // absent or empty: direct, or as systemProxy says
    std::optional<std::string> referer;  // absent: derived from url; empty: an empty value
    // https only: base64 SHA-256 hashes of public keys (SPKI), separated by ';'; empty: none.
    // With pins, the server's verified chain must hold one of these keys.
    std::string tlsPins;
    // Without a proxy above: each request's proxy from the user's proxy configuration, asked afresh
    // for its address (download/system_proxy.h); false: direct.
    bool systemProxy = false;
    // The package kept from the last update, read so that only what changed is fetched
    // (delta_source.h); called once on the connection thread. Empty: the whole file.
    DeltaSourceMaker keptPackage;
};

// What the updater's own download asks of each connection: its time-outs and the size of each
// read. The benchmarks take the same, so that they measure what the product runs.
inline void use_updater_limits(TaskParam& param) {
    param.connectTimeout = 5000;
    param.sendTimeout = 5000;
    param.receiveTimeout = 10000;
    param.receiveChunk = 10240;
}

}  // namespace zr::download
