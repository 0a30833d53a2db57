// Recovery from a lost connection or queue handle, in one place: a connection/queue-handle
// pair that knows who owns it, the one reconnect that every path uses, and the small state
// machine that decides, call by call, whether to go on, reconnect and repeat, or give up.
//
// Sending (one piece at a time), receiving (one receive, all its segments) and the listener
// use it; the rule for what a reconnect keeps and ends is PlanReconnect's table below.
#pragma once

class ZOTComMQConnexion;
class ZOTComMessage;

namespace zotdrv {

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

// One put (of one piece) or one get (of a whole receive, its segments included): a lost link
// is reconnected once and the call repeated once, never more. The caller reports each call's
// failures and does what the answer says.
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
// put or got in order on a new connection, so a put gives up on the spot; a get reconnects,
// so that the next receive starts on working handles, and drops what it assembled (Abandon).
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

// ---------------------------------------------------------------------------------------------
// Who owns a pair, and what a reconnect keeps and ends: pure logic
// ---------------------------------------------------------------------------------------------

enum class LinkOwner {
    Object,    // the connection object's _HConn with its queue handle cache
    Listener,  // the listener's own pair, kept across its receives, never in the cache
    Borrowed,  // a caller's pair lent for one receive (GetThrComMessage): left as it was
};

// What the reconnect's connect answered. MQ hands a thread that still holds a live connection
// that same connection again (2002): then nothing was replaced.
enum class Reconnected { Refused, Same, New };

struct ReconnectPlan {
    bool ForgetCache;     // the cached handles belong to the replaced connection
    bool Remember;        // the reopened handle goes into the cache
    bool Adopt;           // the owner's variables take the new handles
    bool EndOld;          // the old handle is closed and the old connection ended, now
    bool CloseOld;        // the old handle is closed, now; its connection stays
    bool EndFresh;        // the new connection (and its handle) is ended when the operation ends
    bool CloseFresh;      // the reopened handle is closed when the operation ends
};

//   owner     connect   forget remember adopt  end old  close old  end fresh  close fresh
//   Object    New       yes    yes      yes    yes      -          -          -
//   Object    Same      -      yes      yes    -        yes        -          -
//   Listener  New       -      -        yes    yes      -          -          -
//   Listener  Same      -      -        yes    -        yes        -          -
//   Borrowed  New       -      -        -      -        -          yes        -
//   Borrowed  Same      -      -        -      -        -          -          yes
//   any       Refused   -      -        -      -        -          -          yes
// Every handle given up is closed (and its connection ended if it was replaced) exactly once.
ReconnectPlan PlanReconnect(LinkOwner owner, Reconnected connect);

// ---------------------------------------------------------------------------------------------
// The pair and its reconnect: the I/O
// ---------------------------------------------------------------------------------------------

// A connection handle and a queue handle, as one operation uses them, on behalf of their
// owner. `hconn` and `hobj` are the owner's variables: an Object or Listener link writes the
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

    // Connects again, compares the new connection with the old, forgets or keeps the cache,
    // reopens `queueName` and ends exactly what was replaced (PlanReconnect). The calls that
    // follow go out on the new handles. Writes the connect's and the open's own trace lines
    // and, between them, `retrying` when given.
    Reconnected Reconnect(char* queueName, const char* retrying = nullptr);

    // A put given up inside a segmented message leaves the queue handle inside that
    // unfinished logical message, which the next message put through it would continue: the
    // cache gets a fresh handle on the same connection and the old one is closed. Object
    // links only.
    void ReplaceObject(char* queueName);

    // Receives the next message for this host on this link (the connection object's
    // receive); `refused`, when given, says whether it failed for a reason other than finding
    // no message within the wait. The caller owns the result.
    ZOTComMessage* Receive(char* queueName, int waitMs, bool* refused = nullptr);

private:
    ZOTComMQConnexion& _Connexion;
    LinkOwner _Owner;
    long* _OwnerHconn;
    long* _OwnerHobj;
    long _Hconn;
    long _Hobj;
    bool _EndFresh = false;
    bool _CloseFresh = false;
};

// Closes `hobj` (when not 0) and disconnects `hconn`, ignoring what MQ answers: both belong to
// a connection that is being given up, which may no longer answer at all.
void EndConnexion(long hconn, long hobj);
// Closes `hobj` on `hconn` (when not 0), ignoring what MQ answers.
void CloseObject(long hconn, long hobj);

}  // namespace zotdrv
