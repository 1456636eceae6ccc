/*
 * Implements the lanes that move bytes between the device and the host's side in one direction
 * each. Bytes go straight through when nothing is held for the receiving side, up to queue_limit
 * are held otherwise, and the rest are counted as not forwarded. Every chunk read is stamped and
 * handed to the decoder after it is forwarded. lose() and settle() mark the start and end of each
 * run of dropped bytes with one note each. run() starts the decoder before relay_loop and stops it
 * afterwards.
 */
#include "relay.h"

#include <algorithm>

#include "os_error.h"
#include "relay_io.h"

namespace kinetra::spy {

relay::relay(side_handle device, side_handle host, bool host_is_pty, const relay_options &options)
    : device_(device), host_(host), host_is_pty_(host_is_pty),
      options_(options), to_platform_{direction::to_platform, host, device, {}, 0, 0, false},
      to_host_{direction::to_host, device, host, {}, 0, 0, false} {
    // Watching starts in the constructor, so no open of the pty's slave is missed before run().
    watch_host();
}

int relay::run(const std::atomic<bool> &stop) {
    // The sinks are copied into the decoder here, so on_event and the other setters must be called
    // before run().
    decoder_.start(events_, notes_, unforwarded_);
    const int code = relay_loop(stop);
    decoder_.stop();
    return code;
}

void relay::note(const std::string &text) { decoder_.note(stamp_now(), text); }

// Reads all `l.from` has to give now; each read is one stamped chunk. False
// when that side failed (hung up).
bool relay::drain(lane &l, bool forward_bytes) {
    std::uint8_t bytes[4096];
    for (;;) {
        const io::result r = io::read_now(l.from, bytes, sizeof bytes);
        // A read of zero bytes ends the drain: either nothing more for now (ok) or a failed side
        // (not ok).
        if (r.count == 0) {
            return r.ok;
        }
        const stamp when = stamp_now();
        // Bytes are forwarded before they are handed to the decoder, so decoding never delays
        // their passage.
        if (forward_bytes) {
            forward(l, bytes, r.count);
        } else {
            lose(l, r.count, "no host has the port");
        }
        // Reading restarts the quiet timer that resync_quiet and poll_timeout_ms check.
        l.last_read_ns = when.mono_ns;
        l.unsettled = true;
        decoder_.read(l.dir, when, bytes, r.count);
    }
}

void relay::forward(lane &l, const std::uint8_t *bytes, std::size_t n) {
    // Bytes are written straight through only when nothing is held; otherwise new bytes queue
    // behind the held ones, which keeps their order.
    if (l.pending.empty()) {
        while (n > 0) {
            const io::result w = io::write_now(l.to, bytes, n);
            if (!w.ok) {
                lose(l, n, kinetra::tool::last_os_error().c_str());
                return;
            }
            // A write of zero bytes means the side takes nothing more now; the rest is held.
            if (w.count == 0) {
                break;
            }
            bytes += w.count;
            n -= w.count;
        }
    }
    // Example: with a limit of 65536 and 65000 bytes held, room is 536; of a 4096-byte chunk, 536
    // bytes are kept and 3560 are counted as lost.
    const std::size_t room =
        options_.queue_limit > l.pending.size() ? options_.queue_limit - l.pending.size() : 0;
    const std::size_t kept = std::min(n, room);
    l.pending.insert(l.pending.end(), bytes, bytes + kept);
    if (kept < n) {
        lose(l, n - kept, "its buffer is full (is it reading?)");
    }
}

void relay::flush_pending(lane &l) {
    std::size_t sent = 0;
    while (sent < l.pending.size()) {
        const io::result w = io::write_now(l.to, l.pending.data() + sent, l.pending.size() - sent);
        if (!w.ok) {
            lose(l, l.pending.size() - sent, kinetra::tool::last_os_error().c_str());
            sent = l.pending.size();
        } else if (w.count == 0) {
            break;
        } else {
            sent += w.count;
        }
    }
    // On a write error, sent was set to the full size, so every byte held is erased.
    l.pending.erase(l.pending.begin(), l.pending.begin() + static_cast<std::ptrdiff_t>(sent));
    if (l.pending.empty()) {
        settle(l);
    }
}

void relay::lose(lane &l, std::size_t n, const char *why) {
    // Only the first loss of a run gets a note; later losses just add to the count until settle().
    if (l.dropping == 0) {
        note(std::string("cannot forward ") + direction_name(l.dir) + ": " + why +
             "; counting the bytes not forwarded");
    }
    l.dropping += n;
    decoder_.unforwarded(l.dir, n);
}

void relay::settle(lane &l) {
    if (l.dropping > 0) {
        note(std::string("forwarding ") + direction_name(l.dir) +
             " again: " + std::to_string(l.dropping) + " byte(s) could not be forwarded");
        l.dropping = 0;
    }
}

void relay::host_arrived() {
    host_present_ = true;
    note("host opened the port");
    // Bytes dropped while no host had the port are reported once a host is back.
    settle(to_host_);
}

void relay::host_left() {
    (void)drain(to_platform_, true); // a host that leaves may have written last words
    host_present_ = false;
    note("host closed the port");
    if (!to_host_.pending.empty()) {
        // Bytes held for a host that left are counted as lost, not kept for the next host.
        lose(to_host_, to_host_.pending.size(), "the host closed the port");
        to_host_.pending.clear();
    }
    if (host_is_pty_) {
        // Nothing stale for the next host: what the spy wrote and the host did
        // not read.
        discard_host_side();
    }
}

void relay::resync_quiet(lane &l, std::int64_t now_ns) {
    // Example: with quiet_ns at 100 ms and the last read at 1.00 s, a check at 1.10 s tells the
    // decoder once that this direction went quiet.
    if (l.unsettled && now_ns - l.last_read_ns >= options_.quiet_ns) {
        decoder_.quiet(l.dir);
        l.unsettled = false;
    }
}

void relay::finish() { decoder_.finish(); }

int relay::poll_timeout_ms() const {
    // Without a host there is nothing to poll on its side: unless its comings
    // are reported, look again soon.
    std::int64_t wait_ns = host_present_ || host_watched_ ? 100'000'000 : 10'000'000;
    const std::int64_t now = stamp_now().mono_ns;
    for (const lane *l : {&to_platform_, &to_host_}) {
        if (l->unsettled) {
            wait_ns = std::min(wait_ns, l->last_read_ns + options_.quiet_ns - now);
        }
    }
    // Adding 1 ms rounds up, so poll does not return just before the quiet deadline; for example,
    // 99.5 ms becomes 100 ms, and a deadline already passed gives 1 ms.
    return static_cast<int>(std::max<std::int64_t>(wait_ns, 0) / 1'000'000 + 1);
}

// The device hung up: the host is told the same way, by its side closing.
int relay::hang_up_host() {
    (void)drain(to_host_, host_present_);
    note("the platform's port hung up (adapter unplugged?): hanging up the host's side");
    finish();
    close_host();
    return 1;
}

// What a stop leaves: every byte still held is counted as not forwarded.
void relay::wind_down() {
    flush_pending(to_platform_);
    if (host_present_) {
        flush_pending(to_host_);
    }
    for (lane *l : {&to_platform_, &to_host_}) {
        if (!l->pending.empty()) {
            lose(*l, l->pending.size(), "the spy is stopping");
        }
    }
    // The decoder gets its final item here, so partial frames are ended before run() stops the
    // decoder.
    finish();
}

} // namespace kinetra::spy
