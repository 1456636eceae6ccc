/*
 * Keeps its own descriptor on the pty's slave and watches the slave's device file with inotify for
 * opens and closes. take() drains the event queue and turns a running count of open descriptors
 * into arrived and left changes, reported only when the count crosses zero. If the slave cannot be
 * opened or watched, both descriptors end up closed and ok() is false, so callers fall back to the
 * master's hang-ups.
 */
#include "host_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

namespace kinetra::sim {

host_watch::host_watch(int master) {
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        return;
    }
    // Opened before the watch is added, so this open makes no event and is never counted as a
    // host.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    inotify_ = slave_ >= 0 ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
    if (inotify_ >= 0 && ::inotify_add_watch(inotify_, name, IN_OPEN | IN_CLOSE) < 0) {
        ::close(inotify_);
        inotify_ = -1;
    }
    // Without a watch the own descriptor is closed too, so the destructor can test inotify_ alone
    // for both.
    if (inotify_ < 0 && slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
}

host_watch::~host_watch() {
    if (inotify_ >= 0) {
        ::close(inotify_);
        ::close(slave_);
    }
}

void host_watch::count(int delta, std::vector<host_change> &changes) {
    const bool was = present();
    // Clamped at zero: a close whose open came before the watch cannot drive the count below zero.
    hosts_ = std::max(0, hosts_ + delta);
    if (present() != was) {
        changes.push_back(present() ? host_change::arrived : host_change::left);
    }
}

std::vector<host_change> host_watch::take() {
    std::vector<host_change> changes;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        // The descriptor is non-blocking, so an empty queue ends the loop with EAGAIN instead of
        // waiting.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return changes;
        }
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
            // Each record is the fixed header plus its variable-length name, so the next event
            // starts len bytes past the header.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if ((e->mask & IN_Q_OVERFLOW) != 0) {
                // Events were dropped (the queue holds thousands): every host
                // that was there is taken to have left.
                count(-hosts_, changes);
            } else if ((e->mask & IN_OPEN) != 0) {
                count(+1, changes);
            } else if ((e->mask & IN_CLOSE) != 0) {
                count(-1, changes);
            }
        }
    }
}

void host_watch::discard_unread() const {
    if (slave_ >= 0) {
        (void)::tcflush(slave_, TCIFLUSH);
    }
}

} // namespace kinetra::sim
