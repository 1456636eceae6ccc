// The simulator's parts: its model, the faults it puts in its uploads (read
// back through the library's own upload parsing), and the decoding of what a
// host sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "faults.h"
#include "handle/handle.h"
#include "line_pacer.h"
#include "model.h"
#include "pty_peer.h"
#include "receiver.h"
#include "upload/scan.h"

namespace kinetra::sim {
namespace {

using test::bytes;

// The wire frame is decoded by decode_frame, so the model sees exactly the struct the receiver
// would build; a failed decode is recorded, but f is still returned.
frame command(std::uint8_t cmd, const bytes &payload) {
    const bytes wire = test::make_frame(0x01, 0x01, cmd, payload);
    frame f;
    EXPECT_TRUE(decode_frame(wire.data(), wire.size(), f));
    return f;
}

// Each value becomes a 16-bit little-endian word, with negatives wrapping by two's complement:
// -200 becomes 0xFF38, sent as 38 FF, and -32768 becomes 00 80.
bytes words(std::initializer_list<int> values) {
    bytes out;
    for (const int v : values) {
        const auto w = static_cast<std::uint16_t>(v);
        out.push_back(static_cast<std::uint8_t>(w & 0xFF));
        out.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return out;
}

// ---- Model ----

TEST(SimModel, AxesTravelAtTheSpeedAndStopAtTheTarget) {
    // After 0.1 s, X stands at 100 and Y at -100, so axes travel 1000 units a second; Z reaches
    // its target of 50 early and stops there.
    platform_model m(1000);
    ASSERT_TRUE(m.apply(command(CMD_MOVE_XYZ_ABS, words({500, 0, 0, -200, 0, 0, 50, 0, 0}))));
    m.advance(0.1);
    EXPECT_EQ(m.position(0), 100);
    EXPECT_EQ(m.position(1), -100);
    EXPECT_EQ(m.position(2), 50);
    const upload_state moving = m.next_upload();
    // moving_bits has bit 0 for X, bit 1 for Y and bit 2 for Z; the counter grows by one with each
    // next_upload.
    EXPECT_EQ(moving.moving_bits, 0x03) << "Z has arrived, X and Y are on their way";
    m.advance(10);
    const upload_state there = m.next_upload();
    EXPECT_EQ(there.moving_bits, 0);
    EXPECT_EQ(there.position, (std::array<std::int16_t, 3>{500, -200, 50}));
    EXPECT_EQ(there.counter, moving.counter + 1);
}

TEST(SimModel, SingleAxisMoveSetsOnlyItsTarget) {
    platform_model m(1000);
    ASSERT_TRUE(m.apply(command(CMD_MOVE_XYZ_ABS, words({1, 0, 0, 2, 0, 0, 3, 0, 0}))));
    // The aux words 9 and 9 must not reach the targets; the -32768 move below checks the bottom of
    // the word.
    ASSERT_TRUE(m.apply(command(CMD_MOVE_Y, words({-7, 9, 9}))));
    EXPECT_EQ(m.target(0), 1);
    EXPECT_EQ(m.target(1), -7);
    EXPECT_EQ(m.target(2), 3);
    ASSERT_TRUE(m.apply(command(CMD_MOVE_Z, words({-32768, 0, 0}))));
    EXPECT_EQ(m.target(2), -32768);
}

TEST(SimModel, RelativeMoveAddsToTheTargetsAndStopsAtTheEndsOfTheWord) {
    platform_model m(1000);
    ASSERT_TRUE(m.apply(command(CMD_MOVE_XYZ_ABS, words({100, 0, 0, 32000, 0, 0, -32000, 0, 0}))));
    // Relative targets saturate at the ends of int16: 32000 + 1000 = 33000 clamps to 32767, -32000
    // - 1000 clamps to -32768, and 100 - 50 = 50.
    ASSERT_TRUE(m.apply(command(CMD_MOVE_XYZ_REL, words({-50, 0, 0, 1000, 0, 0, -1000, 0, 0}))));
    EXPECT_EQ(m.target(0), 50);
    EXPECT_EQ(m.target(1), 32767);
    EXPECT_EQ(m.target(2), -32768);
    m.advance(100);
    EXPECT_EQ(m.position(1), 32767);
    EXPECT_EQ(m.position(2), -32768);
}

// Each command is refused without touching the targets: 0xA6 is unknown, the X move carries 4
// bytes instead of 6, and the three-axis move carries 6 instead of 18.
TEST(SimModel, IgnoresUnknownCommandsAndWrongSizes) {
    platform_model m(1000);
    EXPECT_FALSE(m.apply(command(0xA6, words({5, 0, 0}))));
    EXPECT_FALSE(m.apply(command(CMD_MOVE_X, words({5, 0}))));
    EXPECT_FALSE(m.apply(command(CMD_MOVE_XYZ_ABS, words({5, 0, 0}))));
    EXPECT_EQ(m.target(0), 0);
}

// An axis's mechanical faults: where it ends after a move from rest at 0,
// and that it then says it has stopped.
struct mechanics_case {
    const char *what;
    // From the cases, {true, 0} stalls the axis, and {false, N} stops it N short of its target; a
    // target nearer than N leaves the axis where it started.
    axis_fault fault;
    int target;
    int ends_at;
};

const mechanics_case mechanics_cases[] = {
    {"no fault", {}, 500, 500},
    {"stalled", {true, 0}, 500, 0},
    {"stalled going down", {true, 0}, -500, 0},
    {"short going up", {false, 20}, 500, 480},
    {"short going down", {false, 20}, -500, -480},
    {"short of a target nearer than N", {false, 20}, 10, 0},
};

void PrintTo(const mechanics_case &c, std::ostream *os) { *os << c.what; }

class SimMechanics : public ::testing::TestWithParam<mechanics_case> {};

// The short first step sets the move going and the long second one lets it finish; even a stalled
// or short axis must clear its moving bit while keeping the commanded target.
TEST_P(SimMechanics, AxisEndsWhereItsFaultLeavesItAndStopsMoving) {
    const mechanics_case &c = GetParam();
    platform_model m(1000, {c.fault, axis_fault{}, axis_fault{}});
    ASSERT_TRUE(m.apply(command(CMD_MOVE_X, words({c.target, 0, 0}))));
    m.advance(0.01);
    m.advance(10);
    const upload_state there = m.next_upload();
    EXPECT_EQ(there.position[0], c.ends_at) << c.what;
    EXPECT_EQ(there.moving_bits, 0) << c.what << ": stopped, it must say so";
    EXPECT_EQ(m.target(0), c.target) << c.what << ": the commanded target is kept";
}

INSTANTIATE_TEST_SUITE_P(Sim, SimMechanics, ::testing::ValuesIn(mechanics_cases));

// ---- Upload frames and their faults, as the library reads them ----

upload_state sample_state() {
    // Moving bits 0x05 mark X and Z; the counter 0x01020304 reappears little-endian in the
    // upload's tail as 04 03 02 01.
    upload_state s;
    s.moving_bits = 0x05;
    s.position = {1000, -50, 7};
    s.counter = 0x01020304;
    return s;
}

struct parsed {
    std::int32_t result;
    std::string message;
    axis_upload record;
};

// The library's upload parser runs directly on a fresh handle with no port, and the handle's error
// text is captured so that the tests can check the message.
parsed parse(const bytes &wire) {
    axis_handle handle;
    parsed p{};
    p.result = parse_upload(handle, wire.data(), wire.size(), p.record);
    p.message = handle.error_text;
    return p;
}

TEST(SimUpload, FrameCarriesStatePositionsAndCounter) {
    fault_injector clean({}, 1);
    const bytes wire = clean.wire_for(sample_state());
    // Only the length, the first four bytes and the parsed fields are pinned here; the CRC is
    // checked by parse_upload accepting the frame.
    ASSERT_EQ(wire.size(), 19U);
    EXPECT_EQ(test::hex(bytes(wire.begin(), wire.begin() + 4)), "7A 01 0D F5");
    const parsed p = parse(wire);
    ASSERT_EQ(p.result, AXIS_OK);
    EXPECT_EQ(p.record.byte0, 0x05);
    EXPECT_EQ(std::int16_t{p.record.word1}, 1000);
    EXPECT_EQ(std::int16_t{p.record.word2}, -50);
    EXPECT_EQ(std::int16_t{p.record.word3}, 7);
    EXPECT_EQ(test::hex(bytes(p.record.tail, p.record.tail + 6)), "04 03 02 01 00 00");
}

struct fault_case {
    const char *name;
    fault_options options;
    std::int32_t result;
    const char *message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class SimFaults : public ::testing::TestWithParam<fault_case> {};

TEST_P(SimFaults, ReachTheHostAsTheLibrarysResult) {
    const fault_case &c = GetParam();
    // A fixed seed keeps runs repeatable, and fifty draws cover the varying noise lengths and
    // positions.
    fault_injector faults(c.options, 42);
    for (int i = 0; i < 50; ++i) { // every draw, whatever the noise
        const parsed p = parse(faults.wire_for(sample_state()));
        ASSERT_EQ(p.result, c.result) << i;
        EXPECT_EQ(p.message, c.message);
        if (c.result == AXIS_OK) {
            EXPECT_EQ(std::int16_t{p.record.word1}, 1000);
        }
    }
}

// The options are probabilities for noise, bad CRC, short payload and stray head, followed by the
// silent flag; 1 means every frame. With a stray head present, even a frame behind noise is not
// found.
const fault_case fault_cases[] = {
    {"None", {}, AXIS_OK, ""},
    {"Noise", {1, 0, 0, 0, false}, AXIS_OK, ""},
    {"BadCrc", {0, 1, 0, 0, false}, AXIS_E_FRAME, "CRC校验失败"},
    {"ShortPayload", {0, 0, 1, 0, false}, AXIS_E_FRAME, "载荷不足"},
    {"StrayHead", {0, 0, 0, 1, false}, AXIS_E_FRAME, "未找到上传帧"},
    {"StrayHeadHidesANoisyFrame", {1, 0, 0, 1, false}, AXIS_E_FRAME, "未找到上传帧"},
};

// Each instance is named after its case, not its index.
INSTANTIATE_TEST_SUITE_P(Sim, SimFaults, ::testing::ValuesIn(fault_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(SimFaults, SilentSendsNothing) {
    // Silent overrides every other fault, and turning it off resumes output from the same
    // injector.
    fault_injector faults({1, 1, 1, 1, true}, 3);
    EXPECT_TRUE(faults.wire_for(sample_state()).empty());
    faults.set_silent(false);
    EXPECT_FALSE(faults.wire_for(sample_state()).empty());
}

TEST(SimFaults, NoiseNeverHoldsAnUploadHead) {
    fault_injector faults({1, 0, 0, 0, false}, 9);
    std::size_t noise = 0;
    for (int i = 0; i < 500; ++i) {
        const bytes wire = faults.wire_for(sample_state());
        ASSERT_GT(wire.size(), 19U);
        ASSERT_LE(wire.size(), 19U + 8U);
        noise += wire.size() - 19;
        // The indices before the last 19 are the noise that comes before the frame; none of them
        // may be 0x7A or 0x7B.
        for (std::size_t b = 0; b + 19 < wire.size(); ++b) {
            ASSERT_NE(wire[b], 0x7A);
            ASSERT_NE(wire[b], 0x7B);
        }
    }
    // With 500 frames averaging about 4.5 noise bytes, about 2250 bytes are expected, so 1500 is a
    // loose lower bound.
    EXPECT_GT(noise, 500U * 3) << "one to eight bytes, about 4.5 on average";
}

TEST(SimFaults, JitterStaysWithinItsBoundsOnItsAxisOnly) {
    fault_options options;
    options.jitter = {0, 5, 0};
    fault_injector faults(options, 5);
    std::vector<int> seen;
    for (int i = 0; i < 300; ++i) {
        const parsed p = parse(faults.wire_for(sample_state()));
        ASSERT_EQ(p.result, AXIS_OK);
        EXPECT_EQ(std::int16_t{p.record.word1}, 1000);
        EXPECT_EQ(std::int16_t{p.record.word3}, 7);
        const std::int16_t y = p.record.word2;
        EXPECT_LE(std::abs(y - -50), 5);
        seen.push_back(y);
    }
    // After sorting, both extremes must appear in 300 draws, showing that the ±5 range is
    // inclusive at each end.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen.front(), -55);
    EXPECT_EQ(seen.back(), -45);
}

TEST(SimFaults, JitterLeavesTheOtherFaultsDrawsAsTheyWere) {
    const fault_options mixed{0.3, 0.2, 0.2, 0.2, false};
    fault_options with_jitter = mixed;
    // An all-zero jitter must leave the wire byte for byte identical, so setting jitter cannot
    // shift where the other faults draw from the random stream.
    with_jitter.jitter = {0, 0, 0};
    fault_injector a(mixed, 99);
    fault_injector b(with_jitter, 99);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(a.wire_for(sample_state()), b.wire_for(sample_state())) << i;
    }
}

TEST(SimFaults, TheSeedNamesTheStream) {
    const fault_options mixed{0.3, 0.2, 0.2, 0.2, false};
    fault_injector a(mixed, 1234);
    fault_injector b(mixed, 1234);
    fault_injector other(mixed, 1235);
    bool differs = false;
    for (int i = 0; i < 200; ++i) {
        const bytes from_a = a.wire_for(sample_state());
        ASSERT_EQ(from_a, b.wire_for(sample_state())) << i;
        differs = differs || from_a != other.wire_for(sample_state());
    }
    // Equal seeds must match on every frame, while the next seed must differ at least once in 200.
    EXPECT_TRUE(differs);
}

TEST(SimFaults, EachFaultComesWithItsProbability) {
    fault_injector faults({0, 0.25, 0, 0, false}, 77);
    int bad = 0;
    constexpr int frames = 4000;
    for (int i = 0; i < frames; ++i) {
        bad += parse(faults.wire_for(sample_state())).result == AXIS_E_FRAME ? 1 : 0;
    }
    // 1000 expected, standard deviation about 27.
    EXPECT_GT(bad, 850);
    EXPECT_LT(bad, 1150);
}

// ---- What the host sends ----

struct collected {
    std::vector<received_frame> frames;
    // The lambda captures this, so the collected object must outlive every feed call made with the
    // sink.
    command_receiver::frame_sink sink() {
        return [this](const received_frame &r) { frames.push_back(r); };
    }
};

TEST(SimReceiver, FindsFramesWhateverTheChunks) {
    const bytes stream =
        test::concat({test::make_frame(0x01, 0x01, 0xA1, words({1000, 200, 50})),
                      test::make_frame(0xFF, 0x01, 0xA5, words({1, 2, 3, 4, 5, 6, 7, 8, 9}))});
    // The chunk sizes are 1, 5 and the whole stream; the receiver carries partial frames across
    // feed calls, and each size must yield the same two frames with nothing left pending or
    // skipped.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, stream.size()}) {
        command_receiver r;
        collected out;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            r.feed(stream.data() + at, std::min(chunk, stream.size() - at), out.sink());
        }
        ASSERT_EQ(out.frames.size(), 2U) << chunk;
        EXPECT_TRUE(out.frames[0].crc_ok);
        EXPECT_EQ(describe(out.frames[0]),
                  "head 0x01 move X (0xA1) len 6 X[target 1000 aux1 200 aux2 50] CRC good");
        EXPECT_EQ(describe(out.frames[1]),
                  "head 0xFF move XYZ abs (0xA5) len 18 X[target 1 aux1 2 aux2 3] "
                  "Y[target 4 aux1 5 aux2 6] Z[target 7 aux1 8 aux2 9] CRC good");
        EXPECT_FALSE(r.pending());
        EXPECT_EQ(r.take_skipped(), 0U);
    }
}

TEST(SimReceiver, ReportsADamagedCommandAndSkipsNoise) {
    bytes damaged = test::make_frame(0x01, 0x01, 0xA2, words({-5, 0, 0}));
    damaged[5] = static_cast<std::uint8_t>(damaged[5] ^ 0x01); // target -5 becomes -6... or so
    // Noise holding a 0x01 in the tag's place, with a header that fits no
    // command: stepped over a byte at a time.
    const bytes noise = {0x10, 0x01, 0x02, 0x77, 0x00, 0x00, 0x00, 0x00};
    command_receiver r;
    collected out;
    const bytes stream =
        test::concat({noise, damaged, test::make_frame(0x01, 0x01, 0xA3, words({9, 0, 0}))});
    r.feed(stream.data(), stream.size(), out.sink());
    // The damaged frame still comes out with its header decoded and its CRC marked bad; only the
    // eight noise bytes count as skipped.
    ASSERT_EQ(out.frames.size(), 2U);
    EXPECT_FALSE(out.frames[0].crc_ok);
    EXPECT_NE(describe(out.frames[0]).find("move Y (0xA2) len 6"), std::string::npos);
    EXPECT_NE(describe(out.frames[0]).find(" CRC bad ("), std::string::npos);
    EXPECT_TRUE(out.frames[1].crc_ok);
    EXPECT_EQ(out.frames[1].decoded.cmd, CMD_MOVE_Z);
    EXPECT_EQ(r.take_skipped(), noise.size());
}

// A command the decoder does not know is still delivered when its CRC is good, with no payload
// breakdown in its description.
TEST(SimReceiver, UnknownCommandWithAGoodCrcIsReported) {
    command_receiver r;
    collected out;
    const bytes f = test::make_frame(0x01, 0x01, 0x42, {1, 2});
    r.feed(f.data(), f.size(), out.sink());
    ASSERT_EQ(out.frames.size(), 1U);
    EXPECT_EQ(describe(out.frames[0]), "head 0x01 unknown (0x42) len 2 CRC good");
}

TEST(SimReceiver, ResyncDropsAHeadThatNeverCompletes) {
    command_receiver r;
    collected out;
    // 0x01 then a length of 200: a frame that would need 206 bytes.
    const bytes stream =
        test::concat({{0x00, 0x01, 0xC8}, test::make_frame(0x01, 0x01, 0xA1, words({3, 0, 0}))});
    r.feed(stream.data(), stream.size(), out.sink());
    EXPECT_TRUE(out.frames.empty());
    // The receiver is left waiting for the long frame's remaining bytes; resync drops that head
    // and rescans what it holds, finding the real X move.
    EXPECT_TRUE(r.pending());
    r.resync(out.sink());
    ASSERT_EQ(out.frames.size(), 1U);
    EXPECT_EQ(out.frames[0].decoded.cmd, CMD_MOVE_X);
    EXPECT_FALSE(r.pending());
}

// ---- The line's timing ----

struct pacing_case {
    const char *name;
    // timing holds whether the line is paced, its chunk size and the latency before a short chunk
    // is released.
    line_timing timing;
    // Bytes of a queued 19-byte upload the host may have after `after` byte
    // times of the line, pairs of (byte times, ready).
    std::vector<std::pair<double, std::size_t>> ready;
};

constexpr std::chrono::microseconds us(long long n) { return std::chrono::microseconds{n}; }

// 19 = 4 × 4 + 3: the last three bytes form a short chunk, held until the latency has passed. In
// these cases 1000 µs falls between 11 and 12 byte times, and 2000 µs falls just under 23.1.
const pacing_case pacing_cases[] = {
    {"a byte at a time", {true, 1, us(0)}, {{0, 0}, {0.99, 0}, {1, 1}, {2.5, 2}, {19, 19}}},
    {"chunks of four", {true, 4, us(0)}, {{3.9, 0}, {4, 4}, {7, 4}, {8, 8}, {18.5, 16}, {19, 19}}},
    {"chunks of four, the short last one late",
     {true, 4, us(1000)},
     {{16, 16}, {19, 16}, {19 + 11, 16}, {19 + 12, 19}}},
    {"a chunk larger than the frame waits for the latency",
     {true, 64, us(2000)},
     {{19, 0}, {19 + 23.1, 19}}},
    {"unpaced: the whole frame at once", {false, 1, us(0)}, {{0, 19}}},
};

void PrintTo(const pacing_case &c, std::ostream *os) { *os << c.name; }

class LinePacing : public ::testing::TestWithParam<pacing_case> {};

TEST_P(LinePacing, HandsOverWhatHasCrossedTheLine) {
    const pacing_case &c = GetParam();
    line_pacer line(c.timing);
    const auto start = line_pacer::clock::now();
    line.queue(test::sample_upload(), start);
    for (const auto &[byte_times, want] : c.ready) {
        const auto at =
            start + std::chrono::duration_cast<line_pacer::clock::duration>(
                        byte_times * std::chrono::duration<double, std::nano>(byte_time));
        EXPECT_EQ(line.ready(at), want) << "after " << byte_times << " byte times";
    }
}

INSTANTIATE_TEST_SUITE_P(SimLine, LinePacing, ::testing::ValuesIn(pacing_cases),
                         [](const auto &param_info) {
                             return test::identifier(param_info.param.name);
                         });

TEST(SimLine, AFrameQueuedBehindAnotherWaitsForTheLineAndKeepsItsBytes) {
    line_pacer line({true, 1, us(0)});
    const auto start = line_pacer::clock::now();
    const test::bytes first = test::sample_upload();
    const test::bytes second(5, 0x55);
    line.queue(first, start);
    // The second frame starts crossing only when the first has finished at 19 byte times, so one
    // byte is ready at 20 and all five at 24; consume drops bytes that have been handed over, and
    // next_ready is empty once nothing is queued.
    line.queue(second, start); // the line is still busy with the first
    const auto byte = std::chrono::duration_cast<line_pacer::clock::duration>(byte_time);
    ASSERT_EQ(line.ready(start + 19 * byte), 19u);
    line.consume(19);
    EXPECT_EQ(line.ready(start + 19 * byte), 0u);
    ASSERT_EQ(line.next_ready(), start + 20 * byte);
    ASSERT_EQ(line.ready(start + 24 * byte), 5u);
    EXPECT_EQ(test::bytes(line.data(), line.data() + 5), second);
    line.consume(5);
    EXPECT_FALSE(line.next_ready().has_value());
}

} // namespace
} // namespace kinetra::sim
