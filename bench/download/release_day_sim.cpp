// A million users on release day, on paper: clients that start within the first hour against an
// origin of fixed capacity, with the retry policy of src/download/retry_policy.h (the figures the
// service runs with) against the policy before it. Prints one table.
//
//   release_day_sim [clients] [slots] [seconds per download] [restart at s] [Retry-After s]
//
// The model, stated so that the figures can be judged:
// - The origin serves at most `slots` downloads at once, each for `seconds per download`; so it
//   completes at most slots / seconds downloads a second: its capacity. A request that finds no
//   free slot is answered 503 (with Retry-After when one is given, 0: without).
// - Clients start evenly spread over the first hour.
// - At `restart at` the edge restarts: every download under way drops at once, and is continued
//   (its remaining part takes its share of the time).
// - Old policy: a 503 ends the download (the bar stays at 0, nothing installed) until the user
//   starts the application, and with it the updater, again: after 10 to 60 minutes, evenly drawn.
//   A drop is retried 5000 ms later, exactly.
// - New policy: a 503 is waited for (Retry-After clamped, else the back-off); a drop is retried
//   after the drawn retry wait. Every wait counts against the 999 retries.
// - Load: requests that reach the origin per second, over its capacity (completions a second).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "download/retry_policy.h"

namespace {

using zr::download::policy::busy_wait_ms;
using zr::download::policy::kRetries;
using zr::download::policy::retry_wait_ms;

struct Model {
    int clients = 1'000'000;
    int slots = 10'000;
    double download_s = 60;
    double restart_at_s = 1200;
    int retry_after_s = 120;  // 0: the origin names no time
};

enum class Policy { kOld, kNew };

struct Event {
    double t;
    int client;
    std::uint32_t generation;  // a completion of a download that has dropped since is stale
    bool completion;
    bool operator>(const Event& o) const { return t > o.t; }
};

struct Client {
    double left_s = 0;  // of its download, once started
    double started_s = 0;
    std::uint32_t generation = 0;
    int retries = 0;
    int backoffs = 0;
    bool transferring = false;
    bool done = false;
};

struct Result {
    double peak_load = 0;  // requests a second over completions a second
    double busy_per_completed = 0;
    std::optional<double> t99_s;
    int completed = 0;
    int gave_up = 0;  // 999 retries used
};

Result simulate(const Model& m, Policy policy, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    std::vector<Client> clients(static_cast<std::size_t>(m.clients));
    std::uniform_real_distribution<double> start(0, 3600);
    std::uniform_real_distribution<double> user_again(600, 3600);
    for (int i = 0; i < m.clients; ++i) {
        clients[static_cast<std::size_t>(i)].left_s = m.download_s;
        events.push(Event{start(random), i, 0, false});
    }
    std::vector<int> transferring;  // clients holding a slot
    transferring.reserve(static_cast<std::size_t>(m.slots));
    std::vector<std::int64_t> requests_per_s;
    std::int64_t busy_answers = 0;
    bool restarted = false;
    Result r;
    const double capacity_per_s = m.slots / m.download_s;
    const int needed = m.clients - m.clients / 100;

    auto retry_after_drop = [&](int i, double now) {
        Client& c = clients[static_cast<std::size_t>(i)];
        const double wait = policy == Policy::kOld ? 5.0 : retry_wait_ms(random()) / 1000.0;
        if (policy == Policy::kNew && ++c.retries > kRetries) {
            ++r.gave_up;
            return;
        }
        events.push(Event{now + wait, i, c.generation, false});
    };

    while (!events.empty()) {
        const Event e = events.top();
        events.pop();
        if (!restarted && e.t >= m.restart_at_s) {
            // Every download under way drops at the same moment.
            restarted = true;
            for (int i : transferring) {
                Client& c = clients[static_cast<std::size_t>(i)];
                c.left_s -= m.restart_at_s - c.started_s;
                c.transferring = false;
                ++c.generation;
                retry_after_drop(i, m.restart_at_s);
            }
            transferring.clear();
        }
        Client& c = clients[static_cast<std::size_t>(e.client)];
        if (e.completion) {
            if (e.generation != c.generation || !c.transferring) {
                continue;
            }
            c.transferring = false;
            c.done = true;
            transferring.erase(std::find(transferring.begin(), transferring.end(), e.client));
            if (++r.completed == needed) {
                r.t99_s = e.t;
            }
            continue;
        }
        if (c.done || c.transferring) {
            continue;
        }
        const auto second = static_cast<std::size_t>(e.t);
        if (requests_per_s.size() <= second) {
            requests_per_s.resize(second + 1, 0);
        }
        ++requests_per_s[second];
        if (static_cast<int>(transferring.size()) < m.slots) {
            c.transferring = true;
            c.started_s = e.t;
            c.backoffs = policy == Policy::kNew ? 0 : c.backoffs;
            transferring.push_back(e.client);
            events.push(Event{e.t + c.left_s, e.client, c.generation, true});
            continue;
        }
        ++busy_answers;
        if (policy == Policy::kOld) {
            // The download failed; the next run of the updater starts it again from nothing.
            c.left_s = m.download_s;
            events.push(Event{e.t + user_again(random), e.client, c.generation, false});
            continue;
        }
        if (++c.retries > kRetries) {
            ++r.gave_up;
            continue;
        }
        std::optional<std::int64_t> asked;
        if (m.retry_after_s > 0) {
            asked = static_cast<std::int64_t>(m.retry_after_s) * 1000;
        } else {
            ++c.backoffs;
        }
        const int wait = busy_wait_ms(asked, asked ? 0 : c.backoffs - 1, random());
        events.push(Event{e.t + wait / 1000.0, e.client, c.generation, false});
    }
    const std::int64_t peak = *std::max_element(requests_per_s.begin(), requests_per_s.end());
    r.peak_load = static_cast<double>(peak) / capacity_per_s;
    r.busy_per_completed = r.completed > 0 ? static_cast<double>(busy_answers) / r.completed : 0;
    return r;
}

void print(const char* name, const Result& r) {
    std::printf(
        "%-44s %10.1f %12.2f %16s %10d %8d\n", name, r.peak_load, r.busy_per_completed,
        r.t99_s ? (std::to_string(static_cast<int>(*r.t99_s / 60)) + " min").c_str() : "never",
        r.completed, r.gave_up);
}

}  // namespace

int main(int argc, char** argv) {
    Model m;
    if (argc > 1) {
        m.clients = std::atoi(argv[1]);
    }
    if (argc > 2) {
        m.slots = std::atoi(argv[2]);
    }
    if (argc > 3) {
        m.download_s = std::atof(argv[3]);
    }
    if (argc > 4) {
        m.restart_at_s = std::atof(argv[4]);
    }
    if (argc > 5) {
        m.retry_after_s = std::atoi(argv[5]);
    }
    std::printf(
        "%d clients starting within the first hour; an origin of %d downloads at once, "
        "%.0f s each (%.0f a second); every download under way drops at %.0f s\n\n",
        m.clients, m.slots, m.download_s, m.slots / m.download_s, m.restart_at_s);
    std::printf("%-44s %10s %12s %16s %10s %8s\n", "policy", "peak/cap", "503s/done",
                "99% have it at", "completed", "gave up");
    print("old: 503 fails, the user tries again later", simulate(m, Policy::kOld, 1));
    Model with = m;
    if (with.retry_after_s <= 0) {
        with.retry_after_s = 120;
    }
    const std::string named = "new, Retry-After: " + std::to_string(with.retry_after_s);
    print(named.c_str(), simulate(with, Policy::kNew, 1));
    Model without = m;
    without.retry_after_s = 0;
    print("new, no Retry-After: back-off", simulate(without, Policy::kNew, 1));
    return 0;
}
