#include "ui/update_window_task.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "download/download.h"
#include "platform/program.h"
#include "platform/proxy.h"
#include "platform/run_log.h"
#include "state/update_state.h"

namespace zr::ui {
namespace {

std::optional<download::ProxyChoice> chosen;  // UI thread only

// UI thread: the record is written here, right before the service copies it.
void add_with(download::ProxyChoice choice) {
    download::TaskParam& param = state::task_record();
    if (choice.proxy.empty()) {
        param.proxy.reset();
    } else {
        param.proxy = choice.proxy;
    }
    runlog::write("proxy: " + download::describe(choice));
    chosen = std::move(choice);
    // A task that can't start raises no event: the bar stays at 0 and nothing is installed.
    if (download::add_task(state::download_object(), param)) {
        runlog::write("download of " + param.url + " to " + param.localPath + " started");
    } else {
        runlog::write("the download could not be started: the address or the package path (" +
                      param.localPath + ") is not usable");
    }
}

void add_on_ui_thread(download::ProxyChoice& choice) {
    platform::call_on_ui_thread(
        [](void* context) { add_with(std::move(*static_cast<download::ProxyChoice*>(context))); },
        &choice);
}

void look_up_then_add(const std::string& url, const platform::UserProxySettings& settings,
                      const Status& read) noexcept {
    try {
        download::ProxyLookup lookup;
        lookup.status =
            platform::look_up_proxy(url, settings, download::kProxyLookupLimitMs, lookup.answer);
        download::ProxyChoice choice = download::choose_proxy(url, settings, read, &lookup);
        add_on_ui_thread(choice);
    } catch (...) {
        // Out of memory on the way: the static settings still give the task its proxy.
        try {
            download::ProxyChoice choice = download::choose_proxy(url, settings, read, nullptr);
            add_on_ui_thread(choice);
        } catch (...) {
        }
    }
}

}  // namespace

void start_download_task() {
    if (!state::download_allowed()) {
        runlog::write("no download: the run directory can't take the package");
        return;  // the windows show the failure
    }
    platform::UserProxySettings settings;
    const Status read = platform::read_user_proxy_settings(settings);
    const std::string url = state::task_record().url;
    if (read.ok() && download::wants_lookup(settings)) {
        try {
            std::thread(look_up_then_add, url, settings, read).detach();
            return;
        } catch (const std::system_error&) {
            // No thread for the look-up: the static settings hold.
        }
    }
    add_with(download::choose_proxy(url, settings, read, nullptr));
}

const std::optional<download::ProxyChoice>& proxy_choice() {
    return chosen;
}

}  // namespace zr::ui
