// PENDING: placeholder until the download service lands; it starts no task.
#include "download/download.h"

namespace zr::download {
namespace detail {
struct Slot {};
}  // namespace detail

Download::Download() : slot_(std::make_shared<detail::Slot>()) {}
Download::~Download() = default;
bool add_task(Download&, const TaskParam&) { return false; }
std::int32_t bytes_done(const Download&) { return 0; }
void tear_down(Download&) {}

}  // namespace zr::download
