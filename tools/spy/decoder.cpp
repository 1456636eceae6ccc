/*
 * Runs the spy's decoding on a thread of its own. Each call from the relay wraps a chunk, note,
 * count or end of stream as an item and appends it to a shared queue under the lock. run() swaps
 * the whole queue out and passes each item to the parser for its direction or to a sink, without
 * holding the lock. stop() lets run() empty the queue before the thread is joined.
 */
#include "decoder.h"

#include <chrono>
#include <utility>

#ifndef _WIN32
#include <csignal>

#include <pthread.h>
#endif

namespace kinetra::spy {

namespace {

// While the line is busy the decoder looks for work this often; after this
// many looks in a row find none it sleeps until woken.
constexpr std::chrono::milliseconds look_every{2};
// With a 2 ms look, 50 idle looks mean about 100 ms without work before the thread sleeps and
// needs a notify to wake.
constexpr int idle_looks_before_sleep = 50;

} // namespace

decoder::~decoder() { stop(); }

void decoder::start(event_sink events, note_sink notes, unforwarded_sink unforwarded) {
    // An empty events sink is replaced by one that does nothing, because the parsers are always
    // given it; the other two sinks are checked before each call instead.
    events_ = events ? std::move(events) : [](const wire_event &) {};
    notes_ = std::move(notes);
    unforwarded_ = std::move(unforwarded);
    stopping_ = false;
#ifndef _WIN32
    // Signals are for the relay's thread, whose poll() they interrupt: the
    // new thread starts with all of them blocked.
    sigset_t all;
    // A new thread inherits its creator's signal mask, so every signal is blocked just around the
    // thread's creation and the caller's own mask is restored right after.
    sigset_t before;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &before);
    thread_ = std::thread([this] { run(); });
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
#else
    thread_ = std::thread([this] { run(); });
#endif
}

void decoder::stop() {
    // Not started, or already joined: nothing to do, which lets the destructor call stop() again
    // after an explicit stop().
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void decoder::hand_over(item &&i) {
    bool wake = false;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        queue_.push_back(std::move(i));
        // Only a decoder in its untimed wait needs a notify; while it is on its 2 ms timer, the
        // new item is found at the next look without any system call.
        wake = sleeping_;
        sleeping_ = false;
    }
    if (wake) {
        work_.notify_one();
    }
}

void decoder::read(direction dir, const stamp &when, const std::uint8_t *bytes, std::size_t n) {
    hand_over({item_kind::read, dir, when, {bytes, bytes + n}, {}, 0});
}

void decoder::note(const stamp &when, std::string text) {
    hand_over({item_kind::note, direction::to_platform, when, {}, std::move(text), 0});
}

void decoder::unforwarded(direction dir, std::uint64_t n) {
    hand_over({item_kind::unforwarded, dir, {}, {}, {}, n});
}

void decoder::quiet(direction dir) { hand_over({item_kind::quiet, dir, {}, {}, {}, 0}); }

void decoder::finish() { hand_over({item_kind::finish, direction::to_platform, {}, {}, {}, 0}); }

void decoder::run() {
    std::vector<item> batch;
    int idle_looks = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        if (queue_.empty() && !stopping_) {
            if (idle_looks < idle_looks_before_sleep) {
                ++idle_looks;
                work_.wait_for(hold, look_every);
            } else {
                sleeping_ = true;
                work_.wait(hold, [this] { return !queue_.empty() || stopping_; });
                sleeping_ = false;
            }
            continue;
        }
        // stopping_ is acted on only once the queue is empty, so items handed over before stop()
        // are still passed on.
        if (queue_.empty()) {
            return; // stopping, and everything is passed on
        }
        idle_looks = 0;
        // Swapping takes the whole queue in constant time and gives queue_ the emptied storage of
        // the last batch, so its capacity is reused.
        batch.swap(queue_);
        // The sinks run without the lock, so a slow log write never holds up the relay's
        // hand_over.
        hold.unlock();
        for (const item &i : batch) {
            pass_on(i);
        }
        batch.clear();
        hold.lock();
    }
}

void decoder::pass_on(const item &i) {
    switch (i.kind) {
    case item_kind::read:
        parser(i.dir).feed(i.bytes.data(), i.bytes.size(), i.when, events_);
        break;
    case item_kind::note:
        if (notes_) {
            notes_(i.when, i.text);
        }
        break;
    case item_kind::unforwarded:
        if (unforwarded_) {
            unforwarded_(i.dir, i.count);
        }
        break;
    // A direction gone quiet ends only its own parser's partial frame; finish ends both.
    case item_kind::quiet: parser(i.dir).finish(events_); break;
    case item_kind::finish:
        to_platform_.finish(events_);
        to_host_.finish(events_);
        break;
    }
}

} // namespace kinetra::spy
