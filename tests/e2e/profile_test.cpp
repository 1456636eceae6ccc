// Platform profiles: the shipped one parses to what kinetra-sim sends, and
// every kind of mistake is reported with the file, the field and what is wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "profile.h"

namespace kinetra::profile {
namespace {

using json = nlohmann::json;

// Each call parses the installed file afresh, so every bad case spoils its own copy; a missing or
// malformed file throws from json::parse and fails the test itself rather than one case.
json good_profile() {
    std::ifstream in(KINETRA_SIM_PROFILE_FILE);
    return json::parse(in);
}

// Worked reading: byte0 0x02 sets only bit 1, which this profile reads as y_moving; tail bytes 04
// 03 02 01 read little-endian give frame 0x01020304 = 16909060.
TEST(Profile, TheSimulatorsProfileReadsItsUpload) {
    const platform_profile p = load_profile(KINETRA_SIM_PROFILE_FILE);
    EXPECT_EQ(p.name, "kinetra-sim");
    EXPECT_TRUE(p.relative_targets_add);
    // byte0 = Y moving; X at -300, Y at 1500, Z at 7; frame 0x01020304.
    const axis_upload up{0x02, -300, 1500, 7, {0x04, 0x03, 0x02, 0x01, 0, 0}};
    std::string seen;
    // Values are cast to long long so that to_string prints whole numbers; each entry is followed
    // by a space, which is why the expected string ends in one.
    for (const reading &r : readings(p, up)) {
        seen += r.name + "=" + std::to_string(static_cast<long long>(r.value)) + " ";
    }
    EXPECT_EQ(seen, "x=-300 x_moving=0 y=1500 y_moving=1 z=7 z_moving=0 frame=16909060 ");
}

// Only the name, the field count, settle_uploads and timeout are compared, so other differences
// between the built-in profile and the file pass unnoticed.
TEST(Profile, TheBuiltInProfileIsTheInstalledFile) {
    const platform_profile built_in = builtin_sim_profile();
    const platform_profile file = load_profile(KINETRA_SIM_PROFILE_FILE);
    EXPECT_EQ(built_in.name, file.name);
    EXPECT_EQ(built_in.fields.size(), file.fields.size());
    EXPECT_EQ(built_in.arrival.settle_uploads, file.arrival.settle_uploads);
    EXPECT_EQ(built_in.arrival.timeout, file.arrival.timeout);
}

TEST(Profile, ScaleSignAndWidthAreApplied) {
    json j = good_profile();
    j["axes"]["x"] = {
        {"position", {{"offset", 1}, {"type", "u16"}}}, {"scale", -0.5}, {"unit", "mm"}};
    j["fields"]["temp"] = {{"offset", 11}, {"type", "i8"}, {"scale", 0.1}, {"unit", "C"}};
    const platform_profile p = parse_profile(j.dump(), "scaled.json");
    const axis_upload up{0, -2, 0, 0, {0, 0, 0, 0, 0xF6, 0}}; // word1 0xFFFE, tail[4] = -10
    // values.back() being temp relies on the added field coming last among the readings.
    const auto values = readings(p, up);
    EXPECT_EQ(values.front().name, "x");
    EXPECT_DOUBLE_EQ(values.front().value, 65534 * -0.5);
    EXPECT_EQ(values.front().unit, "mm");
    EXPECT_DOUBLE_EQ(values.back().value, -1.0);
    EXPECT_EQ(values.back().unit, "C");
}

// spoil mutates a fresh good profile; message is matched exactly against what() after the
// file-name prefix.
struct bad_case {
    const char *what;
    std::function<void(json &)> spoil;
    const char *message; // after "bad.json: "
};

// Each case spoils one thing, so the exact message pins which check fired and the dotted path it
// reports; for example, an i16 at offset 12 needs bytes 12 and 13, past the 13 payload bytes.
const bad_case bad_cases[] = {
    {"not an object", [](json &j) { j = json::array(); }, "a profile is a JSON object"},
    {"unknown top-level key", [](json &j) { j["speed"] = 3; }, "speed: unknown field"},
    {"no name", [](json &j) { j.erase("name"); }, "name: missing"},
    {"empty name", [](json &j) { j["name"] = ""; }, "name: must not be empty"},
    {"no axes", [](json &j) { j["axes"] = json::object(); },
     "axes: must describe at least one of x, y, z"},
    {"a fourth axis", [](json &j) { j["axes"]["w"] = j["axes"]["x"]; }, "axes.w: unknown field"},
    {"position missing", [](json &j) { j["axes"]["y"].erase("position"); },
     "axes.y.position: missing"},
    {"offset past the payload", [](json &j) { j["axes"]["x"]["position"]["offset"] = 13; },
     "axes.x.position.offset: must be between 0 and 12"},
    {"value reaches past the payload", [](json &j) { j["axes"]["z"]["position"]["offset"] = 12; },
     "axes.z.position: reaches past the 13 payload bytes (offset 12 + 2 bytes)"},
    {"unknown type", [](json &j) { j["axes"]["x"]["position"]["type"] = "f32"; },
     "axes.x.position.type: must be one of u8, i8, u16, i16, u32, i32 (not \"f32\")"},
    {"offset as text", [](json &j) { j["axes"]["x"]["position"]["offset"] = "1"; },
     "axes.x.position.offset: must be a whole number"},
    {"zero scale", [](json &j) { j["axes"]["x"]["scale"] = 0; },
     "axes.x.scale: must be a number other than 0"},
    {"bit 8", [](json &j) { j["axes"]["y"]["moving"]["bit"] = 8; },
     "axes.y.moving.bit: must be between 0 and 7"},
    {"field name taken by an axis", [](json &j) { j["fields"]["x_moving"] = j["fields"]["frame"]; },
     "fields.x_moving: the name is taken by axis x"},
    {"field name with a space", [](json &j) { j["fields"]["my field"] = j["fields"]["frame"]; },
     "fields.my field: a name is letters, digits and _, not starting with a digit"},
    {"no arrival", [](json &j) { j.erase("arrival"); }, "arrival: missing"},
    {"no timeout", [](json &j) { j["arrival"].erase("timeout"); }, "arrival.timeout: missing"},
    {"zero timeout", [](json &j) { j["arrival"]["timeout"] = 0; },
     "arrival.timeout: must be a number above 0"},
    {"negative tolerance", [](json &j) { j["arrival"]["tolerance"] = -1; },
     "arrival.tolerance: must be between 0 and 65535"},
    {"no settle uploads", [](json &j) { j["arrival"]["settle_uploads"] = 0; },
     "arrival.settle_uploads: must be between 1 and 1000"},
    {"negative hold", [](json &j) { j["arrival"]["settle_time"] = -0.1; },
     "arrival.settle_time: must be 0 or more"},
    {"start window past the timeout", [](json &j) { j["arrival"]["start_window"] = 60; },
     "arrival.start_window: must not be longer than arrival.timeout"},
    {"misspelt rule", [](json &j) { j["arrival"]["setle_time"] = 1; },
     "arrival.setle_time: unknown field"},
    {"relative as text", [](json &j) { j["relative_targets_add"] = "yes"; },
     "relative_targets_add: must be true or false"},
};

class BadProfile : public testing::TestWithParam<bad_case> {};

// When parse_profile accepts the profile, FAIL() records the case's description; any exception
// other than profile_error escapes the catch and gtest reports it as a failure.
TEST_P(BadProfile, NamesTheFileTheFieldAndTheFault) {
    json j = good_profile();
    GetParam().spoil(j);
    try {
        (void)parse_profile(j.dump(), "bad.json");
        FAIL() << GetParam().what << ": accepted";
    } catch (const profile_error &e) {
        EXPECT_EQ(std::string(e.what()), std::string("bad.json: ") + GetParam().message);
    }
}

// No name generator is given, so the instances are numbered by their position in bad_cases.
INSTANTIATE_TEST_SUITE_P(Table, BadProfile, testing::ValuesIn(bad_cases));

TEST(Profile, TextThatIsNotJsonAndAMissingFile) {
    try {
        (void)parse_profile("{\"name\": ", "cut.json");
        FAIL() << "accepted";
    } catch (const profile_error &e) {
        // Only the prefix is pinned, since the JSON parser's own explanation follows it;
        // rfind(prefix, 0) == 0 is a starts-with test.
        EXPECT_EQ(std::string(e.what()).rfind("cut.json: not JSON: ", 0), 0U) << e.what();
    }
    try {
        (void)load_profile("/nonexistent/profile.json");
        FAIL() << "accepted";
    } catch (const profile_error &e) {
        EXPECT_STREQ(e.what(), "/nonexistent/profile.json: cannot be read");
    }
}

} // namespace
} // namespace kinetra::profile
