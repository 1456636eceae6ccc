/*
 * Decides when a commanded move has arrived by polling uploads through a caller-supplied reader
 * and classifying each one for the watched axes. view turns one upload into moving, changed and
 * on-target flags by comparing it with the previous good upload and with the wait's first good
 * upload. wait_for_arrival loops on these flags until a settle streak completes, the silence or
 * start window runs out, or the time limit passes. check_targets must pass before view
 * dereferences an axis rule, and relative_targets turns offsets into absolute targets from an
 * upload read while the platform is at rest.
 */
#include "arrival.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace kinetra::profile {

namespace {

using clock = std::chrono::steady_clock;

double seconds_between(clock::time_point from, clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// What one upload says about the watched axes.
struct upload_view {
    bool moving = false;    // a moving bit is set, or a position changed
    bool on_target = false; // every axis within tolerance and not moving
    bool changed = false;   // some position differs from the wait's first upload
};

// Only axes with a target are examined, so with no targets on_target stays true and moving stays
// false. Without a moving bit in the profile, an axis counts as moving only when its position
// differs from the previous upload, so an axis without that bit never looks moving on the wait's
// first upload.
upload_view view(const platform_profile &p, const axis_targets &targets, const axis_upload &up,
                 const std::optional<axis_upload> &previous,
                 const std::optional<axis_upload> &first) {
    upload_view v;
    v.on_target = true;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (!targets[axis]) {
            continue;
        }
        // Dereferenced without a test because wait_for_arrival calls check_targets first, and that
        // throws for a target on an axis the profile lacks.
        const axis_rule &rule = *p.axes[axis];
        const std::int64_t at = raw_value(up, rule.position);
        const bool axis_moving = rule.moving
                                     ? bit_set(up, *rule.moving)
                                     : previous && raw_value(*previous, rule.position) != at;
        v.moving = v.moving || axis_moving;
        v.changed = v.changed || (first && raw_value(*first, rule.position) != at);
        // The tolerance is inclusive: with tolerance 5 and target 1000, readings of 995 and 1005
        // count as on target, but 1006 does not.
        v.on_target =
            v.on_target && !axis_moving && std::llabs(at - *targets[axis]) <= p.arrival.tolerance;
    }
    return v;
}

} // namespace

const char *reason_name(arrival_reason r) {
    switch (r) {
    case arrival_reason::arrived: return "arrived";
    case arrival_reason::timeout: return "timeout";
    case arrival_reason::no_start: return "no-start";
    case arrival_reason::not_settled: return "not-settled";
    default: return "silent";
    }
}

void check_targets(const platform_profile &p, const axis_targets &targets) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (targets[axis] && !p.axes[axis]) {
            throw profile_error(p.source + ": axes." + axis_name(axis) +
                                ": missing, and a wait on axis " + axis_name(axis) +
                                " needs its position");
        }
    }
}

arrival_result wait_for_arrival(const platform_profile &p, const axis_targets &targets,
                                const upload_reader &read, std::optional<double> timeout) {
    check_targets(p, targets);
    const arrival_rule &rule = p.arrival;
    const double limit = timeout.value_or(rule.timeout);
    const auto start = clock::now();
    auto last_good = start;
    std::optional<axis_upload> first;
    bool started = false;
    bool ever_on_target = false;
    bool last_moving = false;
    unsigned streak = 0;
    clock::time_point streak_start;
    arrival_result result;
    // finish stamps the reason and the elapsed time onto the shared result, which already holds
    // the last good upload and the upload count.
    const auto finish = [&](arrival_reason reason) {
        result.reason = reason;
        result.seconds = seconds_between(start, clock::now());
        return result;
    };
    for (;;) {
        // The limit is checked before each read. No good upload at all gives silent, and no
        // motion, change or on-target upload gives no_start; otherwise the reason is timeout if
        // the last good upload was moving, else not_settled.
        if (seconds_between(start, clock::now()) >= limit) {
            if (!first) {
                return finish(arrival_reason::silent);
            }
            if (!started && !ever_on_target) {
                return finish(arrival_reason::no_start);
            }
            return finish(last_moving ? arrival_reason::timeout : arrival_reason::not_settled);
        }
        axis_upload up{};
        const std::int32_t status = read(up);
        const auto now = clock::now();
        if (status == AXIS_OK) {
            // view gets the previous good upload (result.last, not yet overwritten) and the first
            // one, which is still empty on the first good upload, so that upload never counts as
            // changed.
            const upload_view v = view(p, targets, up, result.last, first);
            if (!first) {
                first = up;
            }
            last_good = now;
            result.last = up;
            ++result.uploads;
            last_moving = v.moving;
            // started latches: once any upload moves or differs from the first, later still
            // uploads cannot undo it.
            started = started || v.moving || v.changed;
            if (v.on_target) {
                ever_on_target = true;
                // streak counts consecutive on-target uploads and streak_start marks when the run
                // began. With settle_uploads 3 and settle_time 0.2, on-target uploads at 1.0, 1.1
                // and 1.2 s arrive on the third, while one off-target upload in between sets the
                // count back to 0.
                if (streak++ == 0) {
                    streak_start = now;
                }
                if (streak >= rule.settle_uploads &&
                    seconds_between(streak_start, now) >= rule.settle_time) {
                    return finish(arrival_reason::arrived);
                }
            } else {
                streak = 0;
            }
        } else if (seconds_between(last_good, now) > rule.silence) {
            return finish(arrival_reason::silent);
        }
        // This applies only once a good upload exists, so a platform that is silent from the start
        // is reported through silence or the time limit instead.
        if (first && !started && !ever_on_target &&
            seconds_between(start, now) > rule.start_window) {
            return finish(arrival_reason::no_start);
        }
    }
}

axis_targets relative_targets(const platform_profile &p, const axis_upload &before,
                              const std::array<std::int64_t, 3> &offsets) {
    if (!p.relative_targets_add) {
        throw profile_error(p.source + ": relative_targets_add: not true, so where a relative "
                                       "move ends is not known and it cannot be waited for");
    }
    axis_targets targets;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // A missing axis is simply left unwatched when its offset is 0; a nonzero offset on it
        // throws.
        if (!p.axes[axis]) {
            if (offsets[axis] != 0) {
                throw profile_error(p.source + ": axes." + axis_name(axis) +
                                    ": missing, and a wait on axis " + axis_name(axis) +
                                    " needs its position");
            }
            continue;
        }
        const axis_rule &rule = *p.axes[axis];
        // Rest can only be checked on axes that have a moving bit; an axis without one is taken as
        // it is.
        if (rule.moving && bit_set(before, *rule.moving)) {
            throw std::runtime_error(std::string("axis ") + axis_name(axis) +
                                     " is moving: a relative move is waited for from rest");
        }
        // Every described axis gets a target, even with offset 0, where the target is its current
        // position. The sum is clamped to the int16 range, so a position of 32000 plus an offset
        // of 1000 gives 32767.
        targets[axis] = std::clamp<std::int64_t>(raw_value(before, rule.position) + offsets[axis],
                                                 -32768, 32767);
    }
    return targets;
}

} // namespace kinetra::profile
