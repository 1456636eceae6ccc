/*
 * Parses and checks platform profiles from JSON and decodes upload payloads with them. checker
 * carries the source name into every error and offers typed, range-checked accessors.
 * parse_profile walks the root, the axes, the optional fields and the arrival rule, and rejects
 * unknown keys and missing ones at each level with a dotted path. raw_value, bit_set and readings
 * then read little-endian values at the checked offsets, and they produce the named, scaled
 * readings whose names parse_fields keeps free of clashes.
 */
#include "profile.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include <nlohmann/json.hpp>

#include "builtin_profiles.h"

namespace kinetra::profile {

namespace {

using json = nlohmann::json;

// Says where in which file what is wrong.
class checker {
  public:
    explicit checker(std::string source) : source_(std::move(source)) {}

    // Messages take the form "source: path: what", and the path part is dropped when the field is
    // empty, as it is for whole-document errors.
    [[noreturn]] void fail(const std::string &field, const std::string &what) const {
        throw profile_error(source_ + ": " + (field.empty() ? "" : field + ": ") + what);
    }

    // parent.at throws a library error rather than a profile_error when the key is absent, so
    // callers establish presence first through require or contains.
    const json &object(const json &parent, const std::string &key, const std::string &path,
                       std::initializer_list<const char *> known) const {
        const json &v = parent.at(key);
        if (!v.is_object()) {
            fail(path, "must be an object");
        }
        only_known(v, path, known);
        return v;
    }

    // Each key not in the list fails with its dotted path, for example "axes.x.speed: unknown
    // field".
    void only_known(const json &v, const std::string &path,
                    std::initializer_list<const char *> known) const {
        for (const auto &item : v.items()) {
            bool found = false;
            for (const char *k : known) {
                found = found || item.key() == k;
            }
            if (!found) {
                fail(join(path, item.key()), "unknown field");
            }
        }
    }

    static std::string join(const std::string &path, const std::string &key) {
        return path.empty() ? key : path + "." + key;
    }

    // is_number_integer accepts both signed and unsigned JSON integers. Unsigned values are also
    // compared as unsigned, so a value beyond the int64 range is judged by its real size and not
    // by its conversion to int64.
    std::int64_t integer(const json &parent, const std::string &key, const std::string &path,
                         std::int64_t lowest, std::int64_t highest) const {
        const json &v = parent.at(key);
        const std::string where = join(path, key);
        if (!v.is_number_integer()) {
            fail(where, "must be a whole number");
        }
        const auto n = v.get<std::int64_t>();
        if (n < lowest || n > highest ||
            (v.is_number_unsigned() &&
             v.get<std::uint64_t>() > static_cast<std::uint64_t>(highest))) {
            fail(where,
                 "must be between " + std::to_string(lowest) + " and " + std::to_string(highest));
        }
        return n;
    }

    // Accepts integers as well as floating values. above_zero chooses between a strict lower bound
    // and allowing 0; NaN and infinities always fail.
    double number(const json &parent, const std::string &key, const std::string &path,
                  bool above_zero) const {
        const json &v = parent.at(key);
        const std::string where = join(path, key);
        if (!v.is_number()) {
            fail(where, "must be a number");
        }
        const auto d = v.get<double>();
        if (!std::isfinite(d) || (above_zero ? d <= 0 : d < 0)) {
            fail(where, above_zero ? "must be a number above 0" : "must be 0 or more");
        }
        return d;
    }

    std::string text(const json &parent, const std::string &key, const std::string &path) const {
        const json &v = parent.at(key);
        if (!v.is_string()) {
            fail(join(path, key), "must be a string");
        }
        return v.get<std::string>();
    }

    // No return is needed after the loop because fail is noreturn and throws for any name that is
    // not listed.
    value_type type(const json &parent, const std::string &path) const {
        static const std::pair<const char *, value_type> names[] = {
            {"u8", value_type::u8},   {"i8", value_type::i8},   {"u16", value_type::u16},
            {"i16", value_type::i16}, {"u32", value_type::u32}, {"i32", value_type::i32}};
        const std::string name = text(parent, "type", path);
        for (const auto &[n, t] : names) {
            if (name == n) {
                return t;
            }
        }
        fail(join(path, "type"),
             "must be one of u8, i8, u16, i16, u32, i32 (not \"" + name + "\")");
    }

    void require(const json &v, const std::string &path,
                 std::initializer_list<const char *> keys) const {
        for (const char *k : keys) {
            if (!v.contains(k)) {
                fail(join(path, k), "missing");
            }
        }
    }

  private:
    std::string source_;
};

std::size_t size_of(value_type t) {
    switch (t) {
    case value_type::u8:
    case value_type::i8: return 1;
    case value_type::u16:
    case value_type::i16: return 2;
    default: return 4;
    }
}

// Offset and type are validated so that the whole value fits in the payload. For example, an i16
// at the last offset (payload_size - 1) would need one byte beyond it and is rejected, while a u8
// at that offset is accepted.
value_at parse_value(const checker &c, const json &v, const std::string &path) {
    if (!v.is_object()) {
        c.fail(path, "must be an object with offset and type");
    }
    // scale and unit are allowed here because named fields use them; parse_axis rejects them on an
    // axis position.
    c.only_known(v, path, {"offset", "type", "scale", "unit"});
    c.require(v, path, {"offset", "type"});
    value_at at;
    at.offset = static_cast<std::size_t>(c.integer(v, "offset", path, 0, payload_size - 1));
    at.type = c.type(v, path);
    if (at.offset + size_of(at.type) > payload_size) {
        c.fail(path, "reaches past the 13 payload bytes (offset " + std::to_string(at.offset) +
                         " + " + std::to_string(size_of(at.type)) + " bytes)");
    }
    return at;
}

// An absent scale means 1. Negative scales are allowed, but 0 and non-finite values are rejected.
double scale_of(const checker &c, const json &v, const std::string &path) {
    if (!v.contains("scale")) {
        return 1;
    }
    const json &s = v.at("scale");
    if (!s.is_number() || !std::isfinite(s.get<double>()) || s.get<double>() == 0) {
        c.fail(checker::join(path, "scale"), "must be a number other than 0");
    }
    return s.get<double>();
}

axis_rule parse_axis(const checker &c, const json &axes, const std::string &name) {
    const std::string path = "axes." + name;
    // Reached only for names that axes contains, so object's at() finds the key.
    const json &v = c.object(axes, name, path, {"position", "scale", "unit", "moving"});
    c.require(v, path, {"position"});
    const json &position = v.at("position");
    axis_rule rule;
    rule.position = parse_value(c, position, path + ".position");
    if (position.contains("scale") || position.contains("unit")) {
        c.fail(path + ".position", "scale and unit belong to the axis, not its position");
    }
    rule.scale = scale_of(c, v, path);
    rule.unit = v.contains("unit") ? c.text(v, "unit", path) : "";
    if (v.contains("moving")) {
        const json &m = c.object(v, "moving", path + ".moving", {"offset", "bit"});
        c.require(m, path + ".moving", {"offset", "bit"});
        // The offset of a moving bit has the same range as a value offset, and the bit index 0..7
        // selects a bit within that single byte.
        rule.moving = bit_at{
            static_cast<std::size_t>(c.integer(m, "offset", path + ".moving", 0, payload_size - 1)),
            static_cast<unsigned>(c.integer(m, "bit", path + ".moving", 0, 7))};
    }
    return rule;
}

arrival_rule parse_arrival(const checker &c, const json &root) {
    const json &v = c.object(
        root, "arrival", "arrival",
        {"tolerance", "settle_uploads", "settle_time", "start_window", "timeout", "silence"});
    c.require(v, "arrival", {"tolerance", "timeout"});
    arrival_rule a;
    // Only tolerance and timeout are required; the other settings keep arrival_rule's defaults
    // unless they are given.
    a.tolerance = c.integer(v, "tolerance", "arrival", 0, 65535);
    a.timeout = c.number(v, "timeout", "arrival", true);
    if (v.contains("settle_uploads")) {
        a.settle_uploads =
            static_cast<unsigned>(c.integer(v, "settle_uploads", "arrival", 1, 1000));
    }
    if (v.contains("settle_time")) {
        a.settle_time = c.number(v, "settle_time", "arrival", false);
    }
    if (v.contains("start_window")) {
        a.start_window = c.number(v, "start_window", "arrival", true);
    }
    if (v.contains("silence")) {
        a.silence = c.number(v, "silence", "arrival", true);
    }
    // The comparison uses the default start_window when the key is absent, so a short timeout can
    // fail here even if start_window is never written.
    if (a.start_window > a.timeout) {
        c.fail("arrival.start_window", "must not be longer than arrival.timeout");
    }
    return a;
}

// Letters and digits as judged by isalnum in the current locale, plus underscore, with a leading
// digit rejected; the empty name fails.
bool is_identifier(const std::string &name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) != 0) {
        return false;
    }
    for (const char ch : name) {
        if (std::isalnum(static_cast<unsigned char>(ch)) == 0 && ch != '_') {
            return false;
        }
    }
    return true;
}

void parse_fields(const checker &c, const json &root, platform_profile &p) {
    const json &v = root.at("fields");
    if (!v.is_object()) {
        c.fail("fields", "must be an object of named values");
    }
    // Fields are appended in the order nlohmann::json iterates the object, which for the default
    // json type is sorted by key, not the order in the file.
    for (const auto &item : v.items()) {
        const std::string path = "fields." + item.key();
        if (!is_identifier(item.key())) {
            c.fail(path, "a name is letters, digits and _, not starting with a digit");
        }
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const std::string taken = axis_name(axis);
            // readings() emits "x" and "x_moving" style names for the axes, so a field with such a
            // name would produce a duplicate reading.
            if (item.key() == taken || item.key() == taken + "_moving") {
                c.fail(path, "the name is taken by axis " + taken);
            }
        }
        named_field f;
        f.name = item.key();
        f.at = parse_value(c, item.value(), path);
        f.scale = scale_of(c, item.value(), path);
        f.unit = item.value().contains("unit") ? c.text(item.value(), "unit", path) : "";
        p.fields.push_back(std::move(f));
    }
}

} // namespace

// Any index outside 0..2 yields "?" instead of reading past the table.
const char *axis_name(std::size_t axis) {
    static const char *const names[] = {"x", "y", "z"};
    return axis < 3 ? names[axis] : "?";
}

// The steps run in a fixed order (root keys, name, axes, fields, arrival, then
// relative_targets_add), which decides which error is reported when a profile has several
// problems. Any JSON syntax error is turned into a profile_error.
platform_profile parse_profile(const std::string &text, const std::string &source) {
    const checker c(source);
    json root;
    try {
        root = json::parse(text);
    } catch (const json::parse_error &e) {
        c.fail("", std::string("not JSON: ") + e.what());
    }
    if (!root.is_object()) {
        c.fail("", "a profile is a JSON object");
    }
    c.only_known(
        root, "",
        {"$schema", "name", "description", "axes", "fields", "arrival", "relative_targets_add"});
    c.require(root, "", {"name", "axes", "arrival"});
    platform_profile p;
    p.source = source;
    p.name = c.text(root, "name", "");
    if (p.name.empty()) {
        c.fail("name", "must not be empty");
    }
    if (root.contains("description")) {
        (void)c.text(root, "description", "");
    }
    const json &axes = c.object(root, "axes", "axes", {"x", "y", "z"});
    // The object is empty only when none of x, y and z is present, because any other key has
    // already failed in object().
    if (axes.empty()) {
        c.fail("axes", "must describe at least one of x, y, z");
    }
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (axes.contains(axis_name(axis))) {
            p.axes[axis] = parse_axis(c, axes, axis_name(axis));
        }
    }
    if (root.contains("fields")) {
        parse_fields(c, root, p);
    }
    p.arrival = parse_arrival(c, root);
    if (root.contains("relative_targets_add")) {
        // Only a JSON boolean is accepted; a value such as 1 or "true" fails. When the key is
        // absent, the platform_profile default is kept.
        if (!root.at("relative_targets_add").is_boolean()) {
            c.fail("relative_targets_add", "must be true or false");
        }
        p.relative_targets_add = root.at("relative_targets_add").get<bool>();
    }
    return p;
}

platform_profile load_profile(const std::string &path) {
    // The whole file is read in binary mode, and the path becomes the source named in every error.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw profile_error(path + ": cannot be read");
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse_profile(text.str(), path);
}

platform_profile builtin_sim_profile() {
    // The embedded profile is parsed again on each call, so it goes through the same checks as a
    // file.
    return parse_profile(builtin::kinetra_sim_json, "built-in kinetra-sim profile");
}

// Bytes are assembled little-endian up to the type's width, and the signed types are sign-extended
// through the cast. For example, bytes FE FF give -2 as i16 but 65534 as u16, and u32 values fit
// in int64 unchanged. The loop bound stops at the payload end even for a value_at that was never
// checked.
std::int64_t raw_value(const axis_upload &up, const value_at &at) {
    std::uint8_t bytes[payload_size];
    static_assert(sizeof(axis_upload) == payload_size);
    std::memcpy(bytes, &up, payload_size);
    std::uint32_t u = 0;
    const std::size_t n = size_of(at.type);
    for (std::size_t i = 0; i < n && at.offset + i < payload_size; ++i) {
        u |= static_cast<std::uint32_t>(bytes[at.offset + i]) << (8 * i);
    }
    switch (at.type) {
    case value_type::i8: return static_cast<std::int8_t>(u);
    case value_type::i16: return static_cast<std::int16_t>(u);
    case value_type::i32: return static_cast<std::int32_t>(u);
    default: return u;
    }
}

// The byte is read as u8 and shifted, so bit 0 is the lowest bit of that byte.
bool bit_set(const axis_upload &up, const bit_at &at) {
    return ((raw_value(up, {at.offset, value_type::u8}) >> at.bit) & 1) != 0;
}

// The output order is each present axis in x, y, z order, followed by its moving flag when it has
// one, and then the fields. Moving flags are 1.0 or 0.0, have no unit and are marked by a true
// last member, while positions are scaled by their axis scale.
std::vector<reading> readings(const platform_profile &p, const axis_upload &up) {
    std::vector<reading> out;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (const auto &a = p.axes[axis]) {
            out.push_back({axis_name(axis),
                           static_cast<double>(raw_value(up, a->position)) * a->scale, a->unit,
                           false});
            if (a->moving) {
                out.push_back({std::string(axis_name(axis)) + "_moving",
                               bit_set(up, *a->moving) ? 1.0 : 0.0, "", true});
            }
        }
    }
    for (const auto &f : p.fields) {
        out.push_back({f.name, static_cast<double>(raw_value(up, f.at)) * f.scale, f.unit, false});
    }
    return out;
}

} // namespace kinetra::profile
