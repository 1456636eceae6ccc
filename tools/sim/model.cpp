/*
 * Encodes uploads and applies move commands for the simulated platform. apply() checks a frame's
 * payload size against the command table, sets targets, then aim() works out each axis's stop
 * point from its faults. advance() moves positions toward the stop points, and next_upload()
 * reports the rounded positions and moving bits.
 */
#include "model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kinetra::sim {

const char *command_name(std::uint8_t cmd) {
    switch (cmd) {
    case CMD_MOVE_X: return "move X";
    case CMD_MOVE_Y: return "move Y";
    case CMD_MOVE_Z: return "move Z";
    case CMD_MOVE_XYZ_REL: return "move XYZ rel";
    case CMD_MOVE_XYZ_ABS: return "move XYZ abs";
    default: return "unknown";
    }
}

std::size_t command_payload_size(std::uint8_t cmd) {
    switch (cmd) {
    case CMD_MOVE_X:
    case CMD_MOVE_Y:
    // One axis's three 16-bit words take 6 bytes; the XYZ moves carry three axes, 18 bytes.
    case CMD_MOVE_Z: return 6;
    case CMD_MOVE_XYZ_REL:
    case CMD_MOVE_XYZ_ABS: return 18;
    default: return 0;
    }
}

namespace {

std::uint16_t word_at(const payload_bytes &payload, std::size_t offset) {
    // Little-endian: bytes 0x34, 0x12 give 0x1234.
    return static_cast<std::uint16_t>(payload.bytes[offset] | (payload.bytes[offset + 1] << 8));
}

std::int16_t clamp_to_word(std::int32_t value) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(
        value, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
}

void put_word(std::uint8_t *out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value & 0xFF);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

} // namespace

axis_words words_at(const payload_bytes &payload, std::size_t index) {
    // Axis 2 starts at byte 12; only the target word is read as signed.
    const std::size_t base = index * 6;
    return {static_cast<std::int16_t>(word_at(payload, base)), word_at(payload, base + 2),
            word_at(payload, base + 4)};
}

std::array<std::uint8_t, upload_payload_size> upload_payload(const upload_state &state) {
    std::array<std::uint8_t, upload_payload_size> out{};
    out[0] = state.moving_bits;
    for (std::size_t axis = 0; axis < axis_count; ++axis) {
        // X goes in bytes 1 and 2, Y in 3 and 4, Z in 5 and 6.
        put_word(&out[1 + 2 * axis], static_cast<std::uint16_t>(state.position[axis]));
    }
    for (std::size_t i = 0; i < 4; ++i) {
        // The counter goes in bytes 7 to 10, low byte first.
        out[7 + i] = static_cast<std::uint8_t>((state.counter >> (8 * i)) & 0xFF);
    }
    return out; // bytes 11 and 12 stay zero
}

frame upload_frame(const upload_state &state) {
    frame f;
    f.head = HEAD_UPLOAD_A;
    f.tag = FRAME_TAG;
    f.len = static_cast<std::uint8_t>(upload_payload_size);
    f.cmd = FRAME_UPLOAD;
    const auto payload = upload_payload(state);
    std::copy(payload.begin(), payload.end(), f.payload.bytes.begin());
    f.payload.size = payload.size();
    return f;
}

bool platform_model::apply(const frame &f) {
    const std::size_t expected = command_payload_size(f.cmd);
    // Unknown commands (expected 0) and wrong sizes return before any target changes.
    if (expected == 0 || f.payload.size != expected) {
        return false;
    }
    switch (f.cmd) {
    case CMD_MOVE_X:
    case CMD_MOVE_Y:
    case CMD_MOVE_Z:
        // The axis is the offset from CMD_MOVE_X (0xA3 gives 2, Z); the payload holds one axis, so
        // index 0.
        target_[static_cast<std::size_t>(f.cmd - CMD_MOVE_X)] = words_at(f.payload, 0).target;
        aim(static_cast<std::size_t>(f.cmd - CMD_MOVE_X));
        return true;
    case CMD_MOVE_XYZ_ABS:
        for (std::size_t axis = 0; axis < axis_count; ++axis) {
            target_[axis] = words_at(f.payload, axis).target;
        }
        break;
    // Only CMD_MOVE_XYZ_REL gets here. The sum is taken in 32 bits, then clamped: 32000 + 1000
    // gives 32767.
    default: // CMD_MOVE_XYZ_REL: an offset from the current targets
        for (std::size_t axis = 0; axis < axis_count; ++axis) {
            target_[axis] = clamp_to_word(std::int32_t{target_[axis]} +
                                          std::int32_t{words_at(f.payload, axis).target});
        }
        break;
    }
    // All three axes are re-aimed, even those whose target did not change.
    for (std::size_t axis = 0; axis < axis_count; ++axis) {
        aim(axis);
    }
    return true;
}

void platform_model::aim(std::size_t axis) {
    // Starts from the current rounded position, so a move given mid-travel aims from where the
    // axis is now.
    const std::int32_t from = position(axis);
    const std::int32_t to = target_[axis];
    const axis_fault &fault = faults_[axis];
    if (fault.stall) {
        stop_[axis] = static_cast<std::int16_t>(from);
    } else if (std::abs(to - from) <= fault.short_by) {
        stop_[axis] = static_cast<std::int16_t>(from);
    } else {
        // It stops on the near side: 0 to 100 with short_by 5 stops at 95, and 100 to 0 stops at
        // 5.
        stop_[axis] = clamp_to_word(to > from ? to - fault.short_by : to + fault.short_by);
    }
}

void platform_model::advance(double seconds) {
    // Negative time counts as none. The min and max keep each axis from overshooting its stop.
    const double step = speed_ * std::max(seconds, 0.0);
    for (std::size_t axis = 0; axis < axis_count; ++axis) {
        const double goal = stop_[axis];
        double &at = position_[axis];
        at = at < goal ? std::min(at + step, goal) : std::max(at - step, goal);
    }
}

std::int16_t platform_model::position(std::size_t axis) const {
    // Kept as a double so fractional travel adds up between calls; it is rounded, then clamped.
    return clamp_to_word(static_cast<std::int32_t>(std::lround(position_[axis])));
}

upload_state platform_model::next_upload() {
    upload_state state;
    for (std::size_t axis = 0; axis < axis_count; ++axis) {
        state.position[axis] = position(axis);
        if (moving(axis)) {
            state.moving_bits = static_cast<std::uint8_t>(state.moving_bits | (1U << axis));
        }
    }
    // The first upload carries 0; the 32-bit count wraps after 2^32 uploads.
    state.counter = uploads_++;
    return state;
}

} // namespace kinetra::sim
