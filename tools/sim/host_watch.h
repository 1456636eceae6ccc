// Sees each host come and go on a pseudo-terminal whose master the platform's
// side holds, as it happens. The master alone only tells whether some host
// has the slave open now (it reports a hang-up while none has), so a host
// that opens the port, writes and closes between two looks would go unseen
// and its bytes would wait unread. The kernel reports every open and close of
// the slave's device file (inotify), in order, however quick the host.
//
// The watch keeps a descriptor of its own on the slave, opened before it
// starts watching: the master then never reports a hang-up and can be
// polled whether or not a host is there, bytes a host wrote before closing
// are read like any others, and what no host read can be dropped without
// another open of the slave that would look like a host.
#pragma once

#include <vector>

namespace kinetra::sim {

enum class host_change : unsigned char { arrived, left };

class host_watch {
  public:
    // Watches the slave of the pty whose master is `master` (not owned).
    explicit host_watch(int master);
    ~host_watch();
    host_watch(const host_watch &) = delete;
    host_watch &operator=(const host_watch &) = delete;

    // False when the kernel would not watch the slave: look at the master's
    // hang-ups instead.
    bool ok() const { return inotify_ >= 0; }
    // Poll it for POLLIN, after the master in the same poll(): a host's open
    // is reported before anything it writes reaches the master.
    int fd() const { return inotify_; }

    // The port's changes since the last call, in the order they happened: it
    // arrives when the first host opens it and leaves when the last closes.
    std::vector<host_change> take();
    bool present() const { return hosts_ > 0; }

    // Drops the slave's input queue: bytes written to the master that no host
    // read, which would otherwise wait for the next host.
    void discard_unread() const;

  private:
    void count(int delta, std::vector<host_change> &changes);

    int slave_ = -1;
    int inotify_ = -1;
    int hosts_ = 0;
};

} // namespace kinetra::sim
