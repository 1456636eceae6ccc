// `kinetra move ... --wait` against kinetra-sim, with each of the simulator's
// faults making the wait end with its own reason and exit status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tool_runs.h"

namespace kinetra::e2e {
namespace {

using json = nlohmann::json;

// A profile file for one test: kinetra-sim's, changed by `edit`.
class profile_file {
  public:
    // Reads kinetra-sim's profile, lets `edit` change the parsed JSON, and writes the result to a
    // new temporary file that lives as long as this object does.
    template <typename Edit> explicit profile_file(Edit edit) {
        std::ifstream in(KINETRA_SIM_PROFILE_FILE);
        json j = json::parse(in);
        edit(j);
        // The process id keeps parallel test processes apart, and `next_` keeps files within one
        // process apart: for pid 4242, the second file built is kinetra-profile-4242-1.json.
        path_ = (std::filesystem::temp_directory_path() /
                 ("kinetra-profile-" + std::to_string(::getpid()) + "-" + std::to_string(next_++) +
                  ".json"))
                    .string();
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before any kinetra run reads it.
        std::ofstream(path_) << j.dump(2);
    }
    // Copying is deleted so that only one object ever removes a given path.
    ~profile_file() { std::filesystem::remove(path_); }
    profile_file(const profile_file &) = delete;
    profile_file &operator=(const profile_file &) = delete;
    const std::string &path() const { return path_; }

  private:
    // Shared by every profile_file and incremented once per construction.
    static inline int next_ = 0;
    std::string path_;
};

struct wait_case {
    const char *name;
    args sim;
    args move;     // after --port PORT
    int exit_code; // 0 arrived, 3 timeout, 4 no-start, 5 not-settled, 6 silent
    const char *reason;
    // An empty `last` always passes the check in the test body, because find("") returns 0.
    const char *last; // part of the last upload shown, or ""
};

// Each row starts kinetra-sim with `sim` and runs kinetra with `move` after the port, then expects
// the exit status, the reason and the upload text given.
const wait_case wait_cases[] = {
    {"arrives", {}, {"move", "x", "1500", "--wait"}, 0, "arrived", "x 1500 unit  y 0 unit"},
    {"arrives_abs",
     {},
     {"move-abs", "-700", "300", "20", "--wait"},
     0,
     "arrived",
     "x -700 unit  y 300 unit  z 20 unit"},
    {"arrives_rel_from_zero",
     {},
     {"move-rel", "40", "-40", "5", "--wait"},
     0,
     "arrived",
     "x 40 unit  y -40 unit  z 5 unit"},
    {"still_travelling",
     {"--speed", "200"},
     {"move", "y", "5000", "--wait", "--timeout", "1"},
     3,
     "timeout",
     "(moving)"},
    {"stalled_axis",
     {"--stall", "x"},
     {"move", "x", "1500", "--wait"},
     4,
     "no-start",
     "x 0 unit  y 0 unit"},
    {"stalled_axis_among_three",
     {"--stall", "z"},
     {"move-abs", "100", "100", "100", "--wait"},
     4,
     "no-start",
     ""},
    {"stops_short",
     {"--stop-short", "x:20"},
     {"move", "x", "1500", "--wait", "--timeout", "2"},
     5,
     "not-settled",
     "x 1480 unit  y"},
    {"jitters",
     {"--jitter", "z:50"},
     {"move", "z", "800", "--wait", "--timeout", "2"},
     5,
     "not-settled",
     ""},
    {"uploads_pause", {"--gap", "5"}, {"move", "x", "1500", "--wait"}, 6, "silent", "no upload"},
    {"never_sends", {"--silent"}, {"move", "x", "1500", "--wait"}, 6, "silent", "no upload"},
};

class WaitForArrival : public ::testing::TestWithParam<wait_case> {};

// The simulator is started with the case's fault, and its port is put in front of the move
// arguments.
TEST_P(WaitForArrival, EndsWithItsReasonAndExitStatus) {
    const wait_case &c = GetParam();
    sim_process sim(c.sim);
    args argv{"--port", sim.port()};
    argv.insert(argv.end(), c.move.begin(), c.move.end());
    const finished r = kinetra(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // A wait that arrives reports on stdout; any other ending reports on stderr.
    const std::string said = c.exit_code == 0 ? r.out : r.err;
    // For the reason "timeout", this looks for "timeout after ".
    EXPECT_NE(said.find(std::string(c.reason) + " after "), std::string::npos) << said;
    EXPECT_NE(said.find(c.last), std::string::npos) << said;
    // A successful wait must not end on an upload that still shows an axis moving.
    if (c.exit_code == 0) {
        EXPECT_EQ(said.find("(moving)"), std::string::npos) << said;
    }
}

// Each instance is named after its case, for example
// Sim/WaitForArrival.EndsWithItsReasonAndExitStatus/arrives.
INSTANTIATE_TEST_SUITE_P(Sim, WaitForArrival, ::testing::ValuesIn(wait_cases),
                         [](const auto &c) { return std::string(c.param.name); });

// Jitter of 3 on x stays within a tolerance of 6, so the wait arrives. The "jitters" case uses the
// default profile with z:50 and ends not-settled.
TEST(WaitForArrival, ToleranceAcceptsJitterWithinIt) {
    const profile_file loose([](json &j) { j["arrival"]["tolerance"] = 6; });
    sim_process sim({"--jitter", "x:3"});
    const finished r = kinetra({"--port", sim.port(), "move", "x", "1000", "--wait", "--profile",
                                loose.path(), "--timeout", "5"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("arrived after "), std::string::npos) << r.out;
}

// Both moves go to one simulator. The first has no timeout of its own, so it can hold for the full
// 1.5 s. The second has only 1 s, less than the hold time.
TEST(WaitForArrival, HoldTimeMustPassAtTheTarget) {
    // Three uploads at the target are not enough when it must hold for 1.5 s.
    const profile_file held([](json &j) { j["arrival"]["settle_time"] = 1.5; });
    sim_process sim;
    const finished hold =
        kinetra({"--port", sim.port(), "move", "x", "10", "--wait", "--profile", held.path()});
    // If the first move fails, the test stops here, before the second move's result could mislead.
    ASSERT_EQ(hold.exit_code, 0) << hold.err;
    const finished cut = kinetra({"--port", sim.port(), "move", "x", "20", "--wait", "--profile",
                                  held.path(), "--timeout", "1"});
    EXPECT_EQ(cut.exit_code, 5) << cut.out << cut.err;
    EXPECT_NE(cut.err.find("not-settled after "), std::string::npos) << cut.err;
}

// A wait that cannot be served is refused before anything reaches the platform.
struct refusal_case {
    const char *name;
    // Because this is a merge patch, a null value removes the key, as the axis_missing case relies
    // on.
    const char *profile_edit; // a JSON merge patch for the profile
    args move;
    const char *error; // after "kinetra: PROFILE: "
};

const refusal_case refusal_cases[] = {
    {"bad_field",
     R"({"arrival": {"timeout": "soon"}})",
     {"move", "x", "10", "--wait"},
     "arrival.timeout: must be a number"},
    {"axis_missing",
     R"({"axes": {"y": null}})",
     {"move", "y", "10", "--wait"},
     "axes.y: missing, and a wait on axis y needs its position; nothing sent"},
    {"relative_not_added",
     R"({"relative_targets_add": false})",
     {"move-rel", "10", "0", "0", "--wait"},
     "relative_targets_add: not true, so where a relative move ends is not known and move-rel "
     "cannot be waited for; nothing sent"},
};

class WaitRefused : public ::testing::TestWithParam<refusal_case> {};

TEST_P(WaitRefused, ExitsTwoNamingTheFieldAndSendsNothing) {
    const refusal_case &c = GetParam();
    const profile_file file([&](json &j) { j.merge_patch(json::parse(c.profile_edit)); });
    sim_process sim;
    args argv{"--port", sim.port()};
    argv.insert(argv.end(), c.move.begin(), c.move.end());
    argv.insert(argv.end(), {"--profile", file.path()});
    const finished r = kinetra(argv);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    // The whole of stderr is compared exactly, including the profile's path and the trailing
    // newline.
    EXPECT_EQ(r.err, "kinetra: " + file.path() + ": " + c.error + "\n");
    // The simulator's log is read once it has stopped. Any "move " line in it would mean a frame
    // reached the platform.
    const std::string log = sim.stop();
    EXPECT_EQ(log.find("move "), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Sim, WaitRefused, ::testing::ValuesIn(refusal_cases),
                         [](const auto &c) { return std::string(c.param.name); });

// The position is set first with raw words -250, 40, 7. The profile then scales x by 0.01 and
// calls its unit mm, so x reads as -250 × 0.01 = -2.5, while y and z keep the defaults.
TEST(NamedFields, ReadAndWatchShowTheProfilesValuesAndTheCsvHasEveryRead) {
    sim_process sim;
    ASSERT_EQ(kinetra({"--port", sim.port(), "move-abs", "-250", "40", "7", "--wait"}).exit_code,
              0);
    const profile_file mm([](json &j) {
        j["axes"]["x"]["scale"] = 0.01;
        j["axes"]["x"]["unit"] = "mm";
    });
    const finished text = kinetra({"--port", sim.port(), "read", "--profile", mm.path()});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    // rfind with position 0 matches only at the start, so this checks a prefix.
    EXPECT_EQ(text.out.rfind("x -2.5 mm  y 40 unit  z 7 unit  frame ", 0), 0U) << text.out;
    const finished js = kinetra({"--port", sim.port(), "read", "--json", "--profile", mm.path()});
    ASSERT_EQ(js.exit_code, 0) << js.err;
    const json object = json::parse(js.out);
    EXPECT_EQ(object["profile"], "kinetra-sim");
    EXPECT_DOUBLE_EQ(object["values"]["x"].get<double>(), -2.5);
    EXPECT_EQ(object["values"]["y_moving"], false);
    // The raw word stays unscaled; only `values` applies the profile.
    EXPECT_EQ(object["word1"], -250);

    const std::string csv = (std::filesystem::temp_directory_path() /
                             ("kinetra-watch-" + std::to_string(::getpid()) + ".csv"))
                                .string();
    const finished watch = kinetra(
        {"--port", sim.port(), "watch", "--count", "6", "--csv", csv, "--profile", mm.path()});
    ASSERT_EQ(watch.exit_code, 0) << watch.err;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);
    // The header lists the timestamp, the raw fields, then each named axis and its moving flag,
    // and the frame last.
    EXPECT_EQ(line, "time,seconds,byte0,word1,word2,word3,tail0,tail1,tail2,tail3,tail4,tail5,"
                    "x,x_moving,y,y_moving,z,z_moving,frame");
    int rows = 0;
    long last_frame = -1;
    while (std::getline(in, line)) {
        ++rows;
        // 2026-12-12T21:56:56.123Z,0.100,0,-250,40,7,F,0,0,0,0,0,-2.5,0,40,0,7,0,F
        EXPECT_EQ(line.size() > 25 ? line.substr(23, 2) : line, "Z,") << line;
        EXPECT_NE(line.find(",0,-250,40,7,"), std::string::npos) << line;
        EXPECT_NE(line.find(",-2.5,0,40,0,7,0,"), std::string::npos) << line;
        // The frame is the field after the last comma. It must strictly increase, and starting
        // from -1 lets a first frame of 0 pass.
        const long frame = std::stol(line.substr(line.rfind(',') + 1));
        EXPECT_GT(frame, last_frame) << line;
        last_frame = frame;
    }
    // `--count 6` must give exactly six data rows after the header.
    EXPECT_EQ(rows, 6);
    std::filesystem::remove(csv);
}

} // namespace
} // namespace kinetra::e2e
