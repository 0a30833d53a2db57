// Sending: a framework message goes to a queue for a host, piece by piece, as plain
// persistent MQ messages or as the segments of one logical message under one unit of work,
// with one reconnect and repeat when the connection is lost: of the piece for a plain
// message, of the whole logical message for a segmented one.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "driver/ZOTComMQConnexion.h"
#include "driver/addressing.h"
#include "driver/link.h"
#include "driver/results.h"
#include "platform/mqi.h"

namespace zotdrv {

namespace {

// The pieces of a segmented message handed out so far, each in a block of its own, kept so
// that the whole message can be put again under a new unit of work after a lost connection
// (the queue manager backed the first one out), since a framework message cannot be read
// twice. Past kMost pieces nothing is kept and the pieces share one buffer: what a send holds
// stays bounded whatever the message's size, and a lost connection then ends the send, which
// leaves nothing on the queue either.
class KeptPieces {
public:
    // 12.8 MB: an 8 MiB message is repeated whole, a 100 MiB one holds no more than this.
    static constexpr std::size_t kMost = 256;

    // Where NextChunk writes the next piece: a block of its own while pieces are kept, else
    // `spare`.
    char* Room(char* spare);
    // What NextChunk did with the room: a piece of `length` bytes, or nothing (`more` false).
    void Took(bool more, long length);
    // Every piece handed out is still here.
    bool Complete() const { return _Complete; }
    std::size_t Count() const { return _Blocks.size(); }
    char* Piece(std::size_t i, long* length) const {
        *length = _Lengths[i];
        return _Blocks[i].get();
    }

private:
    void Drop();

    std::vector<std::unique_ptr<char[]>> _Blocks;
    std::vector<long> _Lengths;
    bool _Complete = true;
};

char* KeptPieces::Room(char* spare) {
    if (_Complete && _Blocks.size() < kMost) {
        char* block = new (std::nothrow) char[kPieceSize];
        if (block != nullptr) {
            _Blocks.emplace_back(block);
            _Lengths.push_back(0);
            return block;
        }
    }
    Drop();
    return spare;
}

void KeptPieces::Took(bool more, long length) {
    if (!_Complete) {
        return;
    }
    if (more) {
        _Lengths.back() = length;
    } else {
        _Blocks.pop_back();
        _Lengths.pop_back();
    }
}

void KeptPieces::Drop() {
    _Complete = false;
    _Blocks.clear();
    _Blocks.shrink_to_fit();
    _Lengths.clear();
}

}  // namespace

// One send, step by step: the descriptors, then piece after piece from the message, each put
// with whatever Recovery allows, the closing segment that a segmented message may still lack,
// the end of a segmented message's unit of work, and the end of the send. A piece given up
// ends the send; inside a segmented message it also replaces the queue handle, which is left
// inside the unfinished logical message.
class Sending {
public:
    Sending(ZOTComMQConnexion& connexion, ZOTComMessage& message, char* queueName)
        : _Connexion(connexion), _Message(message), _QueueName(queueName) {}
    ~Sending() {
        if (_Buffer != nullptr) {
            _Connexion._ChunkBuffers.Give(_Buffer);
        }
    }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

    // 1 when every piece went out (and, for a segmented message, was committed), E_FAIL
    // otherwise.
    int Run(const char* host);

private:
    // Retry: the same plain piece again, on the renewed connection.
    enum class Put { Done, GaveUp, Again, Retry };

    // Set up once: every put of this send, a repeated one included, gets the descriptors as
    // the previous put left them; only MsgFlags changes between the segments. False when the
    // send cannot begin.
    bool Prepare(const char* host);
    // Every piece the message hands out; false when one was given up, or when the whole
    // message is to go again (_Again).
    bool PutPieces();
    // A new unit of work on the renewed connection: the message from its first segment.
    void BeginAgain();
    // The next piece into _Piece and _Length: a kept one when the message goes again, else
    // the message's next. False when the message has none.
    bool NextPiece();
    // A segmented message whose pieces ran out without the empty closing piece would never be
    // complete, and a receiver waiting for all its segments would never get it.
    bool CloseMessage();
    // One piece: the put, and on a lost connection whatever Recovery allows.
    Put PutPiece();
    // A put that failed with _Reason (`repeat`: it repeated one that met a lost connection):
    // said, then repeated, the message begun again, or given up, as `recovery` allows.
    Put Failed(Link& link, Recovery& recovery, bool repeat);
    // A segmented message's segments are put without waiting for each answer
    // (MQPMO_ASYNC_RESPONSE): before the commit, MQSTAT tells whether every one was put, a
    // failure being the last put's own. False when one was not (the message may go again).
    bool Settled();
    // Backs the unit of work out, and forgets what MQSTAT would tell of its puts.
    void BackOut(Link& link);
    // A segmented message's unit of work after its pieces: committed when all of them went
    // out, else backed out, so that no receiver ever sees a part of it. False when the
    // message is not on the queue.
    bool EndUnitOfWork(bool sent);
    // A handle given up inside a segmented message, `hobj`, is replaced after the unit of work.
    void LeaveInside(long hobj) { _LeftInside = hobj; }
    bool LengthFits() const;

    ZOTComMQConnexion& _Connexion;
    ZOTComMessage& _Message;
    char* _QueueName;

    MQMD _Md = MQMD_DEFAULT;
    MQPMO _Pmo = MQPMO_DEFAULT;
    MQLONG _CompCode = MQCC_OK;
    MQLONG _Reason = MQRC_NONE;
    char* _Buffer = nullptr;
    char* _Piece = nullptr;
    long _Length = 0;
    int _Counter = 0;
    // A segmented message: its segments go under syncpoint, and the whole of it is one
    // operation for Recovery, repeated once from its first segment after a lost connection.
    bool _Whole = false;
    Recovery _Recovery{Recovery::Verb::Put};
    KeptPieces _Kept;
    // The next kept piece to put again, while the whole message goes again.
    std::size_t _Replay = 0;
    // The unit of work was backed out and the connection renewed: the message goes again.
    bool _Again = false;
    // The next put repeats one that met a lost connection.
    bool _Repeating = false;
    // Segments of this message in the current unit of work.
    int _SegmentsOut = 0;
    long _LeftInside = 0;
};

int Sending::Run(const char* host) {
    if (!Prepare(host)) {
        return kEFailAsInt;
    }
    bool sent = PutPieces() && CloseMessage() && Settled();
    while (_Again) {
        BeginAgain();
        sent = PutPieces() && CloseMessage() && Settled();
    }
    if (_Whole) {
        sent = EndUnitOfWork(sent);
    }
    if (_LeftInside != 0) {
        Link(_Connexion, LinkOwner::Connexion, &_Connexion._HConn, &_LeftInside)
            .GaveUpPut(_QueueName, true);
    }
    _Connexion._ChunkBuffers.Give(_Buffer);
    _Buffer = nullptr;
    ZOTComUtil::debug("<- ZOTComMQConnexion::PutComMessage \n");
    return sent ? 1 : kEFailAsInt;
}

bool Sending::Prepare(const char* host) {
    char hostCopy[kHostCopySize];
    FillHostCopy(host, hostCopy);
    _Md.MsgType = MQMT_DATAGRAM;
    _Whole = _Message.IsSplitted() != 0;
    if (_Whole) {
        // The unit of work is the answer that counts: each segment's put need not wait for
        // its own, and MQSTAT tells the failures before the commit (Settled).
        _Pmo.Options = MQPMO_LOGICAL_ORDER | MQPMO_SYNCPOINT | MQPMO_ASYNC_RESPONSE;
        _Md.Version = MQMD_VERSION_2;
        _Pmo.Version = MQPMO_VERSION_2;
    } else {
        _Md.Persistence = MQPER_PERSISTENT;
    }
    std::memcpy(_Md.Format, MQFMT_NONE, sizeof _Md.Format);
    FillMsgId(hostCopy, _Md.MsgId);
    MsgIdText spare;
    ZOTComUtil::debug("MQPUT msgId is <%s> \n", ShowMsgId(_Md.MsgId, spare));
    std::memcpy(_Md.CorrelId, MQCI_NONE, sizeof _Md.CorrelId);

    _Buffer = _Connexion._ChunkBuffers.Take();
    if (_Buffer == nullptr) {
        ZOTComUtil::trace(
            "ZOTComMQConnexion::PutComMessage failed because no chunk buffer could be allocated\n");
        return false;
    }
    return true;
}

bool Sending::PutPieces() {
    if (!NextPiece()) {
        return true;
    }
    bool sent = true;
    // A piece given up leaves its reason behind, and the loop ends after one more NextChunk.
    while (_Reason == MQRC_NONE && _Md.MsgFlags != MQMF_LAST_SEGMENT) {
        if (!LengthFits()) {
            if (_SegmentsOut > 0) {
                LeaveInside(_Connexion.GetQueueHandle(_Connexion._HConn, _QueueName));
            }
            return false;
        }
        ++_Counter;
        ZOTComUtil::debug("%d Putting message with size : %d\n", _Counter,
                          static_cast<int>(_Length));
        if (_Whole) {
            _Md.MsgFlags = MQMF_SEGMENT;
            if (_Counter > 1 && _Length == 0) {
                _Md.MsgFlags = MQMF_LAST_SEGMENT;
            }
        }
        switch (PutPiece()) {
            case Put::Done:
                _SegmentsOut += _Whole ? 1 : 0;
                break;
            case Put::GaveUp:
            case Put::Retry:  // PutPiece repeats a piece itself
                sent = false;
                break;
            case Put::Again:
                return false;
        }
        if (!NextPiece()) {
            break;
        }
    }
    return sent;
}

void Sending::BeginAgain() {
    _Again = false;
    _Replay = 0;
    _Counter = 0;
    _SegmentsOut = 0;
    _Reason = MQRC_NONE;
    _Md.MsgFlags = MQMF_NONE;
}

bool Sending::NextPiece() {
    if (_Replay < _Kept.Count()) {
        _Piece = _Kept.Piece(_Replay++, &_Length);
        return true;
    }
    if (!_Whole) {
        _Piece = _Buffer;
        return _Message.NextChunk(_Piece, &_Length) >= 0;
    }
    _Piece = _Kept.Room(_Buffer);
    const bool more = _Message.NextChunk(_Piece, &_Length) >= 0;
    _Kept.Took(more, _Length);
    _Replay = _Kept.Count();
    return more;
}

bool Sending::CloseMessage() {
    if (_SegmentsOut == 0 || _Md.MsgFlags == MQMF_LAST_SEGMENT) {
        return true;
    }
    ++_Counter;
    _Length = 0;
    ZOTComUtil::debug("%d Putting message with size : %d\n", _Counter, 0);
    _Md.MsgFlags = MQMF_LAST_SEGMENT;
    return PutPiece() == Put::Done;
}

Sending::Put Sending::PutPiece() {
    long hobj = _Connexion.GetQueueHandle(_Connexion._HConn, _QueueName);
    Link link(_Connexion, LinkOwner::Connexion, &_Connexion._HConn, &hobj);
    // A plain piece is an operation of its own; a segmented message is one operation.
    Recovery single(Recovery::Verb::Put);
    Recovery& recovery = _Whole ? _Recovery : single;
    for (;;) {
        MQPUT(static_cast<MQHCONN>(link.Hconn()), static_cast<MQHOBJ>(link.Hobj()), &_Md, &_Pmo,
              static_cast<MQLONG>(_Length), _Piece, &_CompCode, &_Reason);
        const bool repeat = _Repeating;
        _Repeating = false;
        if (repeat) {
            ZOTComUtil::trace("Retrying MQPUT\n");  // follows the repeated put
        }
        if (_Reason == MQRC_NONE) {
            return Put::Done;
        }
        const Put next = Failed(link, recovery, repeat);
        if (next != Put::Retry) {
            return next;
        }
    }
}

Sending::Put Sending::Failed(Link& link, Recovery& recovery, bool repeat) {
    // A first failure is reported on the spot and again when it is given up; a repeat's
    // only when it is given up.
    if (!repeat) {
        ZOTComUtil::trace("MQPUT ended with reason code %ld\n", static_cast<long>(_Reason));
        ZOTComUtil::trace("ZOTComMQConnexion::PutComMessage failed\n");
    }
    // Segments already out can go again only when every one of them is still at hand.
    const bool insideMessage = _SegmentsOut > 0 && !_Kept.Complete();
    if (recovery.Failed(_Reason, insideMessage) == Recovery::Answer::Repeat) {
        ZOTComUtil::trace(_Reason == MQRC_HCONN_ERROR ? "MQRC_HCONN_ERROR \n"
                                                      : "MQRC_CONNECTION_BROKEN \n");
        // The segments out are in a unit of work that a reconnect would commit, ending the
        // old connection, or keep, getting the same one back: either way they must go first.
        const bool again = _SegmentsOut > 0;
        if (again) {
            BackOut(link);
        }
        (void)link.Reconnect(_QueueName);
        _Repeating = true;
        if (!again) {
            return Put::Retry;
        }
        _Again = true;
        return Put::Again;
    }
    ZOTComUtil::trace("MQPUT ended with reason code %ld\n", static_cast<long>(_Reason));
    ZOTComUtil::trace("ZOTComMQConnexion::PutComMessage failed\n");
    ZOTComUtil::trace("giving up MQPUT\n");
    if (_SegmentsOut > 0) {
        LeaveInside(link.Hobj());
    }
    return Put::GaveUp;
}

bool Sending::Settled() {
    if (!_Whole || _SegmentsOut == 0) {
        return true;
    }
    long hobj = _Connexion.GetQueueHandle(_Connexion._HConn, _QueueName);
    Link link(_Connexion, LinkOwner::Connexion, &_Connexion._HConn, &hobj);
    MQSTS status = {MQSTS_DEFAULT};
    MQSTAT(static_cast<MQHCONN>(link.Hconn()), MQSTAT_TYPE_ASYNC_ERROR, &status, &_CompCode, &_Reason);
    if (_Reason == MQRC_NONE) {
        _Reason = status.Reason;  // the first of the puts that failed, if one did
    }
    return _Reason == MQRC_NONE || Failed(link, _Recovery, false) == Put::Done;
}

void Sending::BackOut(Link& link) {
    link.BackOut();
    // What the backed-out puts came to is of no use to the next unit of work, which must not
    // take their failures for its own.
    MQSTS status = {MQSTS_DEFAULT};
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQSTAT(static_cast<MQHCONN>(link.Hconn()), MQSTAT_TYPE_ASYNC_ERROR, &status, &compCode, &reason);
}

bool Sending::EndUnitOfWork(bool sent) {
    if (_SegmentsOut == 0) {
        return sent;
    }
    long hobj = 0;
    Link link(_Connexion, LinkOwner::Connexion, &_Connexion._HConn, &hobj);
    if (sent) {
        return link.Commit();
    }
    BackOut(link);
    return false;
}

bool Sending::LengthFits() const {
    if (_Length >= 0 && _Length <= kPieceSize) {
        return true;
    }
    ZOTComUtil::trace(
        "ZOTComMQConnexion::PutComMessage failed because a piece of %ld bytes does not fit the buffer\n",
        _Length);
    return false;
}

}  // namespace zotdrv

int ZOTComMQConnexion::PutComMessage(ZOTComMessage& message, char* queueName, char* host,
                                     char* /*reserved*/) {
    ZOTComUtil::debug("\n-> ZOTComMQConnexion::PutComMessage \n");
    if (host == nullptr) {
        ZOTComUtil::trace("ZOTComMQConnexion::PutComMessage failed because host is NULL\n");
        ZOTComUtil::COMM_OUT("PutComMessage", "ZOTComMQConnexion", 0);
        return zotdrv::kEFailAsInt;
    }
    return zotdrv::Sending(*this, message, queueName).Run(host);
}
