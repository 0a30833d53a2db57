// Wake-ups of the file store's waiting gets. A get that finds nothing sleeps in poll() on its
// session's eventfd, and every way a message can arrive writes that eventfd:
//  - a put in this process writes the eventfd of every other session of the same database at
//    once (NotifyLocal);
//  - a put in another process rewrites one byte of "<database>.wake" after its commit, when a
//    session anywhere is waiting (a waiting get holds a shared lock on the file's first byte,
//    MarkWaiting; a put that finds none saves the write and its wake-up of every watcher); one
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

// Says (`on`) or unsays that a get of this session waits, on the session's own descriptor of the
// wake-up file. A waiter marks itself before its last look for a message, so that a put either
// sees the mark or committed before that look.
void MarkWaiting(int wake_fd, bool on);
// Whether any session (of any process) has marked itself waiting on this wake-up file; true
// when that cannot be told (the file system has no such locks).
bool AnyWaiting(int wake_fd);

}  // namespace zotmq::wake
