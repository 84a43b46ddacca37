// The update window's download side: where the package comes from, the handler that the
// download service calls, and the two decisions the window makes of its own (the bar position and
// the completion test).
#pragma once

#include <cstdint>
#include <string>

#include "download/delta_source.h"

namespace zr::ui {

inline constexpr char kPackageName[] = "zrvideo.zip";

// Where the package comes from, as the build names it.
struct PackageSource {
    std::string url;       // the whole URL, http:// or https://
    std::string tls_pins;  // base64 SHA-256 hashes of public keys, separated by ';'; may be empty
    // Reads the package that the last update kept, so that only what changed is fetched; empty
    // when the build keeps none.
    download::DeltaSourceMaker kept_package = {};
};

// What the update window's creation handler fetches; start-up gives it before the windows open.
// UI thread.
void set_package_source(PackageSource source);

// Set as the task record's eventHandler; called on the download service's threads. Stores
// the package size on the size event and, on the end-of-task event, hands a whole package to the
// installation thread (state/installation_thread.h). Always 0, which also asks for automatic
// renaming on a same-name event.
std::int32_t on_download_event(std::int32_t code, std::uintptr_t connection, std::int32_t first,
                               std::int32_t second, std::uintptr_t task) noexcept;

// The position of "进度条1" for `bytes` of a package of `package_size` bytes, in percent with
// halves rounded up; 0 while the size is unknown (0.0).
int progress_position(std::int32_t bytes, double package_size);

// The package has arrived whole: its size is known and no fewer bytes have been received.
bool package_complete(double package_size, std::int32_t bytes);

}  // namespace zr::ui
