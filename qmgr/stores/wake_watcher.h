// Wake-ups of the file store's waiting gets. A get that finds nothing sleeps in poll() on its
// session's eventfd, and every way a message can arrive writes that eventfd:
//  - a put in this process writes the eventfd of every other session of the same database at
//    once (NotifyLocal);
//  - a put in another process rewrites one byte of "<database>.wake" after its commit; one
//    watcher thread per process watches those files with inotify (IN_MODIFY) and writes the
//    eventfds of the sessions concerned, so a waiter elsewhere wakes within a fraction of a
//    millisecond, and one inotify instance serves all sessions of a process (the per-user
//    instance limit is small);
//  - Interrupt() writes the eventfd too.
// The watcher thread runs while any session is registered: the first registration starts it,
// the last unregistration stops it (flag by eventfd, then join). A child made by fork() starts
// afresh. Every function is safe from any thread. Internal to the file store.
#pragma once

#include <cstdint>
#include <string>

namespace zotmq::wake {

// Makes a waiter on `fd` (an eventfd) readable / consumes what made it readable.
void Signal(int fd);
void Drain(int fd);

// Registers session eventfd `event_fd` for changes of `wake_path`; returns the registration's
// generation, for Unregister.
uint64_t Register(const std::string& wake_path, int event_fd);
// Undoes Register; a registration made before a fork (another generation) is ignored.
void Unregister(const std::string& wake_path, int event_fd, uint64_t generation);
// Wakes the sessions of this process on `wake_path`, except `except_fd`.
void NotifyLocal(const std::string& wake_path, int except_fd);
// How many batches of wake-file changes the watcher has passed on.
uint64_t Events();

}  // namespace zotmq::wake
