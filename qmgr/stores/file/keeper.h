// The process's keeper of kept transactions (connection.h): one thread that ends the kept
// transaction of a connection whose owner has left it idle for kKeptIdle, so that a unit of work
// whose program stops between two puts (to compute, to wait for input, or before its MQCMIT)
// never keeps other writers out for longer than that. The thread runs while any connection that
// has kept a transaction is open: the first one's Watch starts it, the last one's Forget stops it
// (flag, wake-up, join). It takes a connection only when its owner is not using it (a try-lock),
// and never waits for one. A child made by fork() starts afresh. Internal to the file store.
#pragma once

#include <chrono>

namespace zotmq::filestore {

class Connection;

// How long a kept transaction may sit idle before the keeper ends it.
inline constexpr std::chrono::milliseconds kKeptIdle{2};

namespace keeper {

// `c` has a kept transaction from now on: the keeper looks at it until Forget.
void Watch(Connection* c);
// `c` is closing: the keeper never touches it again once this returns.
void Forget(Connection* c);

}  // namespace keeper

}  // namespace zotmq::filestore
