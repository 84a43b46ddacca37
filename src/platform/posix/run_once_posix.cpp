#include <map>
#include <mutex>

#include "platform/run_once.h"

namespace zr::platform {
namespace {

// Native builds have no logon to run anything at: the list lives as long as the process.
std::mutex list_mutex;
std::map<std::string, std::string> list;

}  // namespace

Status set_run_once(const std::string& name, const std::string& command_line) {
    std::lock_guard lock(list_mutex);
    list[name] = command_line;
    return {};
}

Status remove_run_once(const std::string& name) {
    std::lock_guard lock(list_mutex);
    list.erase(name);
    return {};
}

std::optional<std::string> run_once(const std::string& name) {
    std::lock_guard lock(list_mutex);
    const auto it = list.find(name);
    if (it == list.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace zr::platform
