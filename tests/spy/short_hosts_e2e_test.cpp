// Hosts that open the port, write one move and close at once, one after
// another: the way the kinetra tool or a script run per command uses a port.
// Every move must reach kinetra-sim, in order and promptly, whether the host
// opens the simulator's pty itself or kinetra-spy's in front of it, and each
// host's open and close must be in the log of whoever serves the pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <numeric>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "frames.h"
#include "kinetra.h"
#include "process.h"

namespace kinetra::e2e {
namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;
using wall = std::chrono::system_clock;

// What the bound allows: a loaded two-core machine can hold any process off
// the CPU for tens of milliseconds now and then, and such a stall delays a
// move or a few (back to back, one stall can delay a large share of a ~50 ms
// burst). So the median is held to the bound and the share within it only
// reported: a move the relay holds back comes with the next host (a pause
// away) or never, which the median and the worst allowed below both catch.
constexpr std::int64_t bound_ms = 20;
// Under a sanitizer every program runs several times slower: the figures are
// given, the bound is not held against them. Order, completeness and the log
// are checked all the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool timed = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool timed = false;
#else
constexpr bool timed = true;
#endif
#else
constexpr bool timed = true;
#endif
constexpr std::int64_t worst_allowed_ms = 1000;

enum class host_kind {
    library, // axis_init, one axis_x_move, axis_close: the kinetra tool's way
    raw,     // open(), write(), close(): no line settings touched at all
};

struct short_hosts_case {
    const char *name;
    bool through_spy;
    host_kind host;
    int hosts;
    int longest_pause_ms; // between hosts, drawn anew each time; 0: back to back
};

std::ostream &operator<<(std::ostream &out, const short_hosts_case &c) { return out << c.name; }

// When each host opened the port and wrote its move.
struct host_times {
    steady::time_point opening;
    steady::time_point writing;
    wall::time_point writing_wall;
};

std::int64_t mono_ns(steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Milliseconds since local midnight, as kinetra-sim stamps its log.
std::int64_t local_ms_of_day(wall::time_point t) {
    const std::time_t seconds = wall::to_time_t(t);
    std::tm local{};
    (void)::localtime_r(&seconds, &local);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) %
                    std::chrono::seconds{1};
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000LL + ms.count();
}

std::int64_t ms_between_times_of_day(std::int64_t from, std::int64_t to) {
    constexpr std::int64_t day = 86'400'000;
    return ((to - from) % day + day + day / 2) % day - day / 2; // across midnight too
}

bool one_host(const std::string &port, host_kind kind, int target, host_times &t) {
    const test::bytes move = test::make_frame(0x01, 0x01, 0xA1, test::words({target, 0, 0}));
    t.opening = steady::now();
    if (kind == host_kind::library) {
        axis_handle *h = axis_init(port.c_str(), 0x01, nullptr);
        if (h == nullptr) {
            return false;
        }
        t.writing = steady::now();
        t.writing_wall = wall::now();
        const int sent = axis_x_move(h, static_cast<std::int16_t>(target), 0, 0);
        axis_close(h);
        return sent == static_cast<int>(move.size());
    }
    const int fd = ::open(port.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    t.writing = steady::now();
    t.writing_wall = wall::now();
    const ssize_t sent = ::write(fd, move.data(), move.size());
    ::close(fd);
    return sent == static_cast<ssize_t>(move.size());
}

// "12:00:01.234 head 0x01 move X (0xA1) len 6 X[target 7 aux1 0 aux2 0] CRC good"
struct logged_move {
    std::int64_t ms_of_day;
    int target;
};

std::vector<logged_move> moves_in(const std::string &sim_log) {
    static const std::regex line(
        R"(^(\d\d):(\d\d):(\d\d)\.(\d\d\d) head 0x01 move X \(0xA1\) len 6 X\[target (-?\d+) .*CRC good)");
    std::vector<logged_move> out;
    std::istringstream in(sim_log);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line)) {
            const std::int64_t ms =
                ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 +
                std::stoll(m[4]);
            out.push_back({ms, std::stoi(m[5])});
        }
    }
    return out;
}

// The opens and closes a log shows, in its order: 'o' and 'c'.
std::string sessions_in(const std::vector<std::string> &notes, const std::string &opened,
                        const std::string &closed) {
    std::string out;
    for (const std::string &n : notes) {
        if (n.find(opened) != std::string::npos) {
            out += 'o';
        } else if (n.find(closed) != std::string::npos) {
            out += 'c';
        }
    }
    return out;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

std::string one_open_close_per_host(int hosts) {
    std::string out;
    for (int i = 0; i < hosts; ++i) {
        out += "oc";
    }
    return out;
}

// Latencies in ms: their median and worst, and the share within the bound.
struct latency_figures {
    double median = 0;
    double worst = 0;
    double within_bound = 0;
};

latency_figures figures_of(std::vector<double> ms) {
    latency_figures f;
    if (ms.empty()) {
        return f;
    }
    std::sort(ms.begin(), ms.end());
    f.median = ms[ms.size() / 2];
    f.worst = ms.back();
    f.within_bound =
        static_cast<double>(std::count_if(
            ms.begin(), ms.end(), [](double v) { return v <= static_cast<double>(bound_ms); })) /
        static_cast<double>(ms.size());
    return f;
}

void expect_prompt(const char *what, const std::vector<double> &ms) {
    const latency_figures f = figures_of(ms);
    std::cout << "  " << what << ": median " << f.median << " ms, worst " << f.worst << " ms, "
              << f.within_bound * 100 << " % within " << bound_ms << " ms (" << ms.size() << ")\n";
    if (timed) {
        EXPECT_LE(f.median, static_cast<double>(bound_ms)) << what;
        EXPECT_LE(f.worst, static_cast<double>(worst_allowed_ms)) << what;
    }
    EXPECT_GE(*std::min_element(ms.begin(), ms.end()), -1.0)
        << what << ": nothing is seen before it happens (1 ms for the log's rounding)";
}

std::string temp_json() { return "/tmp/kinetra-short-hosts-" + std::to_string(::getpid()); }

class ShortLivedHosts : public ::testing::TestWithParam<short_hosts_case> {};

TEST_P(ShortLivedHosts, EveryMoveReachesTheSimulatorInOrderAndPromptly) {
    const short_hosts_case &c = GetParam();
    const int hosts = timed ? c.hosts : c.hosts / 4; // a sanitizer's slower run, kept short
    background sim({sim_exe()});
    const std::string sim_port = sim.read_line();
    ASSERT_FALSE(sim_port.empty()) << sim.err();
    const std::string json_path = temp_json();
    std::optional<background> spy;
    std::string port = sim_port;
    if (c.through_spy) {
        spy.emplace(std::vector<std::string>{KINETRA_SPY_EXE, "--device", sim_port, "--json",
                                             json_path, "--log", "/dev/null"});
        port = spy->read_line();
        ASSERT_FALSE(port.empty());
    }

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::cout << "  " << hosts << " hosts, pauses up to " << c.longest_pause_ms << " ms, seed "
              << seed << "\n";
    std::uniform_int_distribution<int> pause_ms(0, c.longest_pause_ms);
    std::vector<host_times> times(static_cast<std::size_t>(hosts));
    for (int i = 0; i < hosts; ++i) {
        ASSERT_TRUE(one_host(port, c.host, i + 1, times[static_cast<std::size_t>(i)]))
            << "host " << i + 1 << ": " << std::strerror(errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    }
    // The last move has no next host to push it through.
    for (int i = 0; i < 300 && moves_in(sim.err()).size() < static_cast<std::size_t>(hosts); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    if (spy) {
        spy->send(SIGTERM);
        EXPECT_EQ(spy->wait(), 0);
    }
    sim.send(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);

    const std::vector<logged_move> moves = moves_in(sim.err());
    std::vector<int> targets;
    targets.reserve(moves.size());
    for (const logged_move &m : moves) {
        targets.push_back(m.target);
    }
    std::vector<int> expected(static_cast<std::size_t>(hosts));
    std::iota(expected.begin(), expected.end(), 1);
    ASSERT_EQ(targets, expected) << "every move, once, in order";

    std::vector<double> to_sim;
    for (std::size_t i = 0; i < moves.size(); ++i) {
        to_sim.push_back(static_cast<double>(
            ms_between_times_of_day(local_ms_of_day(times[i].writing_wall), moves[i].ms_of_day)));
    }
    expect_prompt("write to the simulator's log", to_sim);

    if (!c.through_spy) {
        EXPECT_EQ(sessions_in(lines_of(sim.err()), "host opened the port", "no host on the port"),
                  one_open_close_per_host(hosts));
        return;
    }
    std::vector<std::string> notes;
    std::vector<double> open_noted;
    std::vector<double> move_read;
    std::ifstream in(json_path);
    for (std::string text; std::getline(in, text);) {
        const json j = json::parse(text);
        if (j["kind"] == "note") {
            notes.push_back(j["text"]);
            if (notes.back() == "host opened the port" && open_noted.size() < times.size()) {
                open_noted.push_back(
                    static_cast<double>(j["mono_ns"].get<std::int64_t>() -
                                        mono_ns(times[open_noted.size()].opening)) /
                    1e6);
            }
        } else if (j["kind"] == "move" && move_read.size() < times.size()) {
            move_read.push_back(static_cast<double>(j["mono_ns"].get<std::int64_t>() -
                                                    mono_ns(times[move_read.size()].writing)) /
                                1e6);
        }
    }
    std::remove(json_path.c_str());
    EXPECT_EQ(sessions_in(notes, "host opened the port", "host closed the port"),
              one_open_close_per_host(hosts));
    EXPECT_EQ(move_read.size(), times.size());
    expect_prompt("write to the spy's read", move_read);
    expect_prompt("open to the spy's note of it", open_noted);
}

INSTANTIATE_TEST_SUITE_P(
    ThroughTheSpyAndDirect, ShortLivedHosts,
    ::testing::Values(
        short_hosts_case{"SpyLibraryHostsBackToBack", true, host_kind::library, 200, 0},
        short_hosts_case{"SpyLibraryHostsWithPauses", true, host_kind::library, 200, 200},
        short_hosts_case{"SpyRawHostsBackToBack", true, host_kind::raw, 200, 0},
        short_hosts_case{"SimLibraryHostsWithPauses", false, host_kind::library, 100, 200},
        short_hosts_case{"SimRawHostsBackToBack", false, host_kind::raw, 200, 0}),
    [](const ::testing::TestParamInfo<short_hosts_case> &param) {
        return std::string(param.param.name);
    });

} // namespace
} // namespace kinetra::e2e
