// Recovery from a lost connection or queue handle, in one place: a connection/queue-handle
// pair that knows who owns it, the one reconnect that every path uses, the small state
// machine that decides, call by call, whether to go on, reconnect and repeat, or give up, what
// becomes of a unit of work before a reconnect and of a handle after a give-up, and the
// listener's back-off between refused receives.
//
// Sending (one piece at a time), receiving (one receive, all its segments) and the listener
// use it; the rule for what a reconnect keeps and ends is PlanReconnect's table below.
#pragma once

#include <chrono>

#include "driver/delivery.h"

class ZOTComMQConnexion;
class ZOTComMessage;

namespace zotdrv {

struct ReceivedForm;

// ---------------------------------------------------------------------------------------------
// When a link is lost
// ---------------------------------------------------------------------------------------------

// A put repeats only after the connection itself is gone: 2018, as the put's fixed rule has
// it, and 2009, which is how a link really lost answers. A put's 2019 gives up.
bool IsConnexionLost(long reason);
// A get also reconnects after 2019 (its fixed rule; the queue is reopened in any case), and
// after 2009 for the same reason as a put.
bool IsHandleLost(long reason);

// ---------------------------------------------------------------------------------------------
// One operation's recovery: pure logic
// ---------------------------------------------------------------------------------------------

// One put (of one plain piece, or of a whole segmented message, its segments included) or one
// get (of a whole receive, its segments included): a lost link is reconnected once and the
// operation repeated once, never more. The caller reports each call's
// failures, does what the answer says, and on Repeat issues the call again: sending and
// receiving loop on Failed, so that "once" is decided here alone.
//
//   state     the call failed                         answer          next state
//   Trying    link lost, outside a message            Repeat          Retried
//   Trying    link lost, inside a message             GiveUp (put)    Ended
//                                                     Abandon (get)   Ended
//   Trying    otherwise                               GiveUp          Ended
//   Retried   anyhow                                  GiveUp          Ended
//   Ended     anyhow                                  GiveUp          Ended
//
// A call that works changes nothing: the segments after a repeated get are got in state
// Retried, and a failure among them gives up.
// "Inside a message": segments of a logical message are already through. Its rest cannot be
// got in order on a new connection: a get backs out what it holds, which puts the message
// back on the queue whole, and reconnects, so that the next receive starts on working handles
// and gets all of it (Abandon). A segmented send puts its segments in a unit of work, which
// it backs out before the reconnect, and repeats the whole message from its first segment
// under a new one; it is inside a message, and gives up on the spot, only when segments are
// out that it no longer holds to put again.
class Recovery {
public:
    enum class Verb { Put, Get };
    enum class Answer { Repeat, Abandon, GiveUp };
    enum class State { Trying, Retried, Ended };

    explicit Recovery(Verb verb) : _Verb(verb) {}

    Answer Failed(long reason, bool insideMessage);
    State Now() const { return _State; }

private:
    Verb _Verb;
    State _State = State::Trying;
};

// What a get's unit of work becomes before a reconnect, which may end the old connection (and
// MQDISC commits): a message begun goes back whole (BackOut); segments skipped outside any
// message stay taken (Commit), or every receive would meet them again.
enum class UnitOfWork { Commit, BackOut };
UnitOfWork BeforeReconnect(bool insideMessage);

// The listener's pauses after receives that were refused without waiting (queue manager down,
// connection refused), which would otherwise be repeated at once, in a loop that burns a core
// and floods the trace: the first pause is short, each further refusal doubles it up to a
// limit, and a receive that works ends the pauses.
class Backoff {
public:
    static constexpr std::chrono::milliseconds kFirst{50};
    static constexpr std::chrono::milliseconds kLongest{2000};

    // How long to pause after one more refused receive.
    std::chrono::milliseconds Refused();
    // A receive worked (a message, or a wait that found none).
    void Worked() { _Pause = std::chrono::milliseconds{0}; }

private:
    std::chrono::milliseconds _Pause{0};
};

// ---------------------------------------------------------------------------------------------
// Who owns a pair, and what a reconnect keeps and ends: pure logic
// ---------------------------------------------------------------------------------------------

enum class LinkOwner {
    Connexion,  // the connection object (ZOTComMQConnexion): its _HConn and its queue handle cache
    Listener,   // the listener's own pair, kept across its receives, never in the cache
    Borrowed,   // a caller's pair lent for one receive (GetThrComMessage): left as it was
};

// What the reconnect's connect answered. MQ hands a thread that still holds a live connection
// that same connection again (2002): then nothing was replaced.
enum class Reconnected { Refused, Same, New };

// What becomes of one pair of handles. Keep: left to its owner (the pair the operation had)
// or adopted by the owner (the pair the reconnect made). Close: the queue handle is closed,
// the connection stays. End: the queue handle is closed and the connection ended.
enum class Fate { Keep, Close, End };

// What becomes of the queue handle cache. Leave: untouched. Update: the reopened handle
// replaces the one given up under the queue's name (a failed reopen leaves no entry). Renew:
// every entry belongs to the replaced connection and is forgotten, then as Update.
enum class CacheStep { Leave, Update, Renew };

struct ReconnectPlan {
    Fate Old;        // the pair the operation had: now, right after the reopen
    Fate Fresh;      // the pair the reconnect made: Close and End when the operation ends
    CacheStep Cache;
};

//   owner      connect   old     fresh   cache
//   Connexion  New       end     keep    renew
//   Connexion  Same      close   keep    update
//   Listener   New       end     keep    leave
//   Listener   Same      close   keep    leave
//   Borrowed   New       keep    end     leave
//   Borrowed   Same      keep    close   leave
//   any        Refused   keep    close   leave
// Exactly one of the two pairs is kept, so every handle given up is closed (and its connection
// ended if it was replaced) exactly once.
ReconnectPlan PlanReconnect(LinkOwner owner, Reconnected connect);

// ---------------------------------------------------------------------------------------------
// The pair and its reconnect: the I/O
// ---------------------------------------------------------------------------------------------

// A connection handle and a queue handle, as one operation uses them, on behalf of their
// owner. `hconn` and `hobj` are the owner's variables: a Connexion or Listener link writes the
// handles of a reconnect back into them, a Borrowed link never does. Whatever the operation
// made and nobody adopted is ended when the link goes. Lives on the thread that made the
// connection and for one operation only.
class Link {
public:
    Link(ZOTComMQConnexion& connexion, LinkOwner owner, long* hconn, long* hobj);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The handles the operation's calls go out on now.
    long Hconn() const { return _Hconn; }
    long Hobj() const { return _Hobj; }
    LinkOwner Owner() const { return _Owner; }

    // Connects again, compares the new connection with the old, reopens `queueName`, and ends
    // and caches exactly what PlanReconnect says. The calls that follow go out on the new
    // handles. Writes the connect's and the open's own trace lines and, between them,
    // `retrying` when given.
    Reconnected Reconnect(char* queueName, const char* retrying = nullptr);

    // After a put was given up. Inside a segmented message the queue handle is left inside
    // that unfinished logical message, which the next message put through it would continue:
    // the cache gets a fresh handle on the same connection (or, when none can be opened, no
    // entry) and the old one is closed. Connexion links only.
    void GaveUpPut(char* queueName, bool insideMessage);

    // The unit of work on the link's connection now. Commit is false when MQ did not commit
    // (the messages are back on the queue then, or go back when the broken connection ends).
    // Each writes MQ's reason to the trace when it fails.
    bool Commit();
    void BackOut();

    // Receives the next message for this host on this link (the connection object's
    // receive); `refused`, when given, says whether it failed for a reason other than finding
    // no message within the wait. The caller owns the result; with Settle::Later a message
    // comes with its unit of work open on Hconn(), for the caller to Commit or BackOut.
    // `form`, when given, is filled with what the receive saw of the message it returns.
    ZOTComMessage* Receive(char* queueName, int waitMs, bool* refused = nullptr,
                           Settle settle = Settle::Now, ReceivedForm* form = nullptr);

private:
    // A fresh handle for the queue on the same connection in place of this link's, which is
    // closed.
    void ReplaceQueueHandle(char* queueName);

    ZOTComMQConnexion& _Connexion;
    LinkOwner _Owner;
    long* _OwnerHconn;
    long* _OwnerHobj;
    long _Hconn;
    long _Hobj;
    // What becomes of the link's pair when the operation ends: the pair a reconnect made and
    // nobody adopted.
    Fate _AtEnd = Fate::Keep;
};

// Closes `hobj` (when not 0) and disconnects `hconn`, ignoring what MQ answers: both belong to
// a connection that is being given up, which may no longer answer at all.
void EndConnexion(long hconn, long hobj);
// Closes queue handle `hobj` on `hconn` (when not 0), ignoring what MQ answers.
void CloseQueueHandle(long hconn, long hobj);

}  // namespace zotdrv
