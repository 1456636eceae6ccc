/*
 * Turns an upload into named, scaled values under a platform profile: one line of text, a JSON
 * object, or rows in a CSV file. All three walk `profile::readings` in the same order. Flag
 * readings become booleans in JSON and a " (moving)" suffix in text. `csv_recorder` writes its
 * header when constructed, and `record` then appends one flushed row per upload; `record` expects
 * a file that opened, as `ok()` reports.
 */
#include "named_output.h"

#include <ctime>

namespace kinetra::tool {

namespace {

std::string number(double v) {
    char text[32];
    // Up to ten significant digits, with no trailing zeros: 1500 gives "1500" and 0.25 gives
    // "0.25".
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// "2026-12-12T21:56:56.123Z"
std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The part below a whole second, from 0 to 999, taken as the remainder of the time since the
    // epoch.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now.time_since_epoch() % std::chrono::seconds{1})
                            .count();
    std::tm utc{};
#ifdef _WIN32
    (void)::gmtime_s(&utc, &seconds);
#else
    (void)::gmtime_r(&seconds, &utc);
#endif
    char text[40];
    // `strftime` returns the 19 characters it wrote, so the milliseconds and "Z" are written right
    // after them.
    const std::size_t used = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + used, sizeof text - used, ".%03dZ", static_cast<int>(millis));
    return text;
}

} // namespace

std::string named_text(const profile::platform_profile &p, const axis_upload &up) {
    std::string text;
    for (const profile::reading &r : profile::readings(p, up)) {
        if (r.is_flag) {
            // A flag adds to the reading before it instead of starting a new field, as in "x 1500
            // mm (moving)".
            text += r.value != 0 ? " (moving)" : "";
            continue;
        }
        text += (text.empty() ? "" : "  ") + r.name + " " + number(r.value) +
                (r.unit.empty() ? "" : " " + r.unit);
    }
    return text;
}

json_value named_object(const profile::platform_profile &p, const axis_upload &up) {
    json_value object = json_value::object();
    for (const profile::reading &r : profile::readings(p, up)) {
        if (r.is_flag) {
            object[r.name] = r.value != 0;
        } else {
            object[r.name] = r.value;
        }
    }
    return object;
}

csv_recorder::csv_recorder(const std::string &path, const profile::platform_profile *p)
    : file_(std::fopen(path.c_str(), "w")), profile_(p), start_(std::chrono::steady_clock::now()) {
    if (file_ == nullptr) {
        return;
    }
    std::string header = "time,seconds,byte0,word1,word2,word3,tail0,tail1,tail2,tail3,tail4,tail5";
    if (profile_ != nullptr) {
        // The names come from an empty upload, so the rows match them only while `readings` gives
        // the same names in the same order for every upload.
        for (const profile::reading &r : profile::readings(*profile_, axis_upload{})) {
            header += "," + r.name;
        }
    }
    std::fprintf(file_, "%s\n", header.c_str());
}

csv_recorder::~csv_recorder() {
    if (file_ != nullptr) {
        (void)std::fclose(file_);
    }
}

bool csv_recorder::record(const axis_upload &up) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string row = utc_now();
    char raw[96];
    std::snprintf(raw, sizeof raw, ",%.3f,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d", seconds, up.byte0,
                  up.word1, up.word2, up.word3, up.tail[0], up.tail[1], up.tail[2], up.tail[3],
                  up.tail[4], up.tail[5]);
    row += raw;
    if (profile_ != nullptr) {
        for (const profile::reading &r : profile::readings(*profile_, up)) {
            row += ',';
            // Flags are written as numbers here, not as true or false.
            row += number(r.value);
        }
    }
    // Flushed a row at a time: a watch ends with Ctrl-C.
    return std::fprintf(file_, "%s\n", row.c_str()) > 0 && std::fflush(file_) == 0;
}

} // namespace kinetra::tool
