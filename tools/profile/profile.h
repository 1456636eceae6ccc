// A platform profile: what the 13 bytes of a platform's upload mean (which
// value is each axis's position, in what unit, which bit says it is moving,
// names for other values) and when a move counts as arrived. Written by the
// user from the platform's manual as a small JSON file
// (share/profiles/kinetra-profile.schema.json describes it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <kinetra.h>

namespace kinetra::profile {

inline constexpr std::size_t payload_size = 13;

enum class value_type { u8, i8, u16, i16, u32, i32 };

// A little-endian integer at a payload offset.
struct value_at {
    std::size_t offset = 0;
    value_type type = value_type::u8;
};

struct bit_at {
    std::size_t offset = 0;
    unsigned bit = 0;
};

struct axis_rule {
    value_at position;
    double scale = 1;
    std::string unit;
    std::optional<bit_at> moving; // none: moving while the position changes
};

struct named_field {
    std::string name;
    value_at at;
    double scale = 1;
    std::string unit;
};

struct arrival_rule {
    std::int64_t tolerance = 0; // raw counts, the units of a move's target
    unsigned settle_uploads = 3;
    double settle_time = 0; // seconds
    double start_window = 1;
    double timeout = 30;
    double silence = 2;
};

struct platform_profile {
    std::string name;
    std::string source;                           // the file it came from, or "built-in"
    std::array<std::optional<axis_rule>, 3> axes; // x, y, z
    std::vector<named_field> fields;
    arrival_rule arrival;
    bool relative_targets_add = false;
};

// A profile that cannot be used. The text names the file, the field and what
// is wrong: "my.json: arrival.timeout: must be a number above 0".
class profile_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses a profile's text; `source` names it in errors.
platform_profile parse_profile(const std::string &text, const std::string &source);
// Reads and parses a file.
platform_profile load_profile(const std::string &path);
// The profile of kinetra-sim, as installed in share/kinetra/profiles/.
platform_profile builtin_sim_profile();

// The raw value at `at` in an upload.
std::int64_t raw_value(const axis_upload &up, const value_at &at);
bool bit_set(const axis_upload &up, const bit_at &at);

// One named value of an upload, scaled.
struct reading {
    std::string name; // "x", "x_moving", or a field's name
    double value = 0;
    std::string unit;
    bool is_flag = false;
};

// The axes' positions and moving flags, then the named fields, in order.
std::vector<reading> readings(const platform_profile &p, const axis_upload &up);

// "x", "y", "z".
const char *axis_name(std::size_t axis);

} // namespace kinetra::profile
