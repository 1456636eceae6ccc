// Waiting for a move to arrive, under a profile's arrival rule. The wait reads
// uploads until every axis it watches has been at its target (within the
// tolerance, its moving bit clear) for the rule's consecutive uploads and
// hold time, and ends with one of five reasons.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <kinetra.h>

#include "profile.h"

namespace kinetra::profile {

enum class arrival_reason {
    arrived,     // at the target and settled
    timeout,     // still travelling when the time ran out
    no_start,    // never moved and not at the target within the start window
    not_settled, // stopped off target, or never held the target, when the time ran out
    silent,      // no good upload for longer than the rule allows
};

// "arrived", "timeout", "no-start", "not-settled", "silent".
const char *reason_name(arrival_reason r);

// Raw targets, one per axis; the axes without one are not watched.
using axis_targets = std::array<std::optional<std::int64_t>, 3>;

struct arrival_result {
    arrival_reason reason = arrival_reason::timeout;
    std::optional<axis_upload> last; // the last good upload seen
    double seconds = 0;              // from the start of the wait to its end
    unsigned uploads = 0;            // good uploads read
};

// Reads one upload: AXIS_OK and a filled record, or a failure.
using upload_reader = std::function<std::int32_t(axis_upload &)>;

// Checks that the profile describes every watched axis; the error names it.
void check_targets(const platform_profile &p, const axis_targets &targets);

// Waits from now. `timeout` overrides the rule's when given.
arrival_result wait_for_arrival(const platform_profile &p, const axis_targets &targets,
                                const upload_reader &read, std::optional<double> timeout = {});

// The targets of a relative move whose offsets are `offsets`, from an upload
// read just before it: the platform must be at rest, and the profile must say
// that the platform adds relative targets to its current ones.
axis_targets relative_targets(const platform_profile &p, const axis_upload &before,
                              const std::array<std::int64_t, 3> &offsets);

} // namespace kinetra::profile
