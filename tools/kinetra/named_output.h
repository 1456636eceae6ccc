// An upload shown under a platform profile: named, scaled values for a
// person, in JSON and as CSV rows.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include <kinetra.h>

#include "json_text.h"
#include "profile.h"

namespace kinetra::tool {

// "x 1500 mm (moving)  y 0 mm  z 0 mm  frame 42".
std::string named_text(const profile::platform_profile &p, const axis_upload &up);

// {"x":1500,"x_moving":true,...,"frame":42}
json_value named_object(const profile::platform_profile &p, const axis_upload &up);

// Every upload as a CSV row: its UTC time, the seconds since the file was
// opened, the raw bytes, and the profile's values when there is one.
class csv_recorder {
  public:
    // Opens (truncates) the file; `ok()` says whether that worked.
    csv_recorder(const std::string &path, const profile::platform_profile *p);
    ~csv_recorder();
    csv_recorder(const csv_recorder &) = delete;
    csv_recorder &operator=(const csv_recorder &) = delete;

    bool ok() const { return file_ != nullptr; }
    // Writes one row; false when the write failed.
    bool record(const axis_upload &up);

  private:
    std::FILE *file_ = nullptr;
    const profile::platform_profile *profile_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace kinetra::tool
