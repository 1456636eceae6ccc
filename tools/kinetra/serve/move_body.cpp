/*
 * Checks a move request body field by field and turns it into a move_request plus a wait flag, or
 * into the first field that was wrong. parse_move reads the JSON without exceptions and takes the
 * top-level wait. It then picks the single-axis form when "axis" is present and the three-axis
 * form when "mode" is. Each form refuses unknown keys before reading its own fields. Helpers
 * report a bad field by throwing refused, which parse_move alone catches and returns as a
 * body_error, so the first failure ends the parse.
 */
#include "move_body.h"

#include <cstdint>
#include <initializer_list>

#include <nlohmann/json.hpp>

namespace kinetra::serve {

namespace {

using json = nlohmann::json;
using kinetra::tool::move_request;

// Thrown only inside this file, to leave the parse at the first bad field.
struct refused {
    body_error error;
};

[[noreturn]] void refuse(const std::string &field, const std::string &message) {
    throw refused{{field, message}};
}

// Builds the dotted path used in messages: prefix "x" and key "target" give "x.target", and an
// empty prefix gives the key alone.
std::string joined(const std::string &prefix, const std::string &key) {
    return prefix.empty() ? key : prefix + "." + key;
}

// Refuses the first key not in the known list, reported with its full path, so an "extra" key
// inside "y" becomes "y.extra".
void only_fields(const json &object, const std::string &prefix,
                 std::initializer_list<const char *> known) {
    for (const auto &item : object.items()) {
        bool found = false;
        for (const char *k : known) {
            found = found || item.key() == k;
        }
        if (!found) {
            refuse(joined(prefix, item.key()), "unknown field " + joined(prefix, item.key()));
        }
    }
}

// An integer field within [low, high]; `fallback` when absent, or refused
// when there is no fallback.
std::int32_t integer(const json &object, const std::string &prefix, const char *key,
                     std::int32_t low, std::int32_t high, const std::int32_t *fallback) {
    const std::string field = joined(prefix, key);
    const auto it = object.find(key);
    if (it == object.end()) {
        if (fallback == nullptr) {
            refuse(field, "missing field " + field);
        }
        return *fallback;
    }
    if (!it->is_number_integer()) {
        refuse(field, field + " must be an integer");
    }
    // Unsigned JSON numbers can only exceed the range, so they are compared against high alone;
    // signed ones are checked at both ends as int64. For aux1, 65535 passes as unsigned, -1 passes
    // as signed, and 70000 fails.
    const bool in_range = it->is_number_unsigned()
                              ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                              : it->get<std::int64_t>() >= low && it->get<std::int64_t>() <= high;
    if (!in_range) {
        refuse(field,
               field + " must be within " + std::to_string(low) + ".." + std::to_string(high));
    }
    // Both bounds are int32, so a value that passed the range check fits here.
    return static_cast<std::int32_t>(it->get<std::int64_t>());
}

axis_motion motion(const json &object, const std::string &prefix) {
    // A named zero, so that aux words default through the fallback pointer.
    constexpr std::int32_t zero = 0;
    const std::int32_t target = integer(object, prefix, "target", -32768, 32767, nullptr);
    const std::int32_t aux1 = integer(object, prefix, "aux1", -32768, 65535, &zero);
    const std::int32_t aux2 = integer(object, prefix, "aux2", -32768, 65535, &zero);
    // Narrowing keeps the low 16 bits: an aux of -1 becomes 65535, the same word as 65535 given
    // directly.
    return {static_cast<std::int16_t>(target), static_cast<std::uint16_t>(aux1),
            static_cast<std::uint16_t>(aux2)};
}

// Each axis of the three-axis form must be present and an object; the caller checks its keys.
const json &member_object(const json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        refuse(key, std::string("missing field ") + key);
    }
    if (!it->is_object()) {
        refuse(key, std::string(key) + " must be an object with a target");
    }
    return *it;
}

// The result of find is not compared with end: each caller runs only after parse_move has seen
// this key with contains().
std::string text(const json &object, const char *key) {
    const auto it = object.find(key);
    if (!it->is_string()) {
        refuse(key, std::string(key) + " must be a string");
    }
    return it->get<std::string>();
}

move_request single_axis(const json &body) {
    only_fields(body, "", {"axis", "target", "aux1", "aux2", "wait"});
    const std::string axis = text(body, "axis");
    if (axis != "x" && axis != "y" && axis != "z") {
        refuse("axis", "axis must be \"x\", \"y\" or \"z\"");
    }
    move_request m;
    m.what = move_request::kind::single;
    m.axis = axis[0];
    // axis is 'x', 'y' or 'z', so axis - 'x' is 0, 1 or 2; the other two entries of axes keep
    // their defaults.
    m.axes[static_cast<std::size_t>(m.axis - 'x')] = motion(body, "");
    return m;
}

move_request three_axes(const json &body) {
    only_fields(body, "", {"mode", "x", "y", "z", "wait"});
    const std::string mode = text(body, "mode");
    if (mode != "abs" && mode != "rel") {
        refuse("mode", "mode must be \"abs\" or \"rel\"");
    }
    move_request m;
    m.what = mode == "abs" ? move_request::kind::absolute : move_request::kind::relative;
    const char *names[] = {"x", "y", "z"};
    for (std::size_t i = 0; i < 3; ++i) {
        const json &axis = member_object(body, names[i]);
        only_fields(axis, names[i], {"target", "aux1", "aux2"});
        m.axes[i] = motion(axis, names[i]);
    }
    return m;
}

} // namespace

std::variant<move_body, body_error> parse_move(const std::string &body) {
    // With allow_exceptions set to false, malformed text yields a discarded value instead of
    // throwing.
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        return body_error{"", "the body is not JSON"};
    }
    if (!parsed.is_object()) {
        return body_error{"", "the body must be a JSON object"};
    }
    try {
        move_body result;
        // wait is read here for both forms; each form's only_fields list still names it, so it is
        // not refused as unknown.
        if (const auto wait = parsed.find("wait"); wait != parsed.end()) {
            if (!wait->is_boolean()) {
                refuse("wait", "wait must be true or false");
            }
            result.wait = wait->get<bool>();
        }
        // axis is tested first, so a body carrying both axis and mode takes the single form, where
        // only_fields refuses mode as unknown.
        if (parsed.contains("axis")) {
            result.request = single_axis(parsed);
        } else if (parsed.contains("mode")) {
            result.request = three_axes(parsed);
        } else {
            refuse("axis", "missing field axis (one axis) or mode (three axes)");
        }
        return result;
    } catch (const refused &r) {
        return r.error;
    }
}

} // namespace kinetra::serve
