// Receiving: the next message addressed to this host, taken off a queue with a wait and
// rebuilt from its segments, with one reconnect and retry when the connection or the queue
// handle is lost.
//
// Every get is under syncpoint. A receive that fails part way ends its unit of work with
// MQBACK, so that a logical message is either handed over or left whole on the queue for the
// next receive, never lost in part. One that has its message commits it before it returns
// (at-most-once delivery), or leaves the unit of work open for its caller, who commits once
// the application is done with the message (at-least-once, driver/delivery.h).
#include <atomic>
#include <cstring>
#include <new>

#include "driver/ZOTComMQConnexion.h"
#include "driver/addressing.h"
#include "driver/backout.h"
#include "driver/delivery.h"
#include "driver/link.h"
#include "driver/reassembly.h"
#include "driver/returning.h"
#include "platform/mqi.h"

namespace {

// Wait for a message, take the segments of a logical message in order, and only once all
// of them are on the queue; hold what is taken until the receive commits.
constexpr MQLONG kGetOptions =
    MQGMO_WAIT | MQGMO_SYNCPOINT | MQGMO_LOGICAL_ORDER | MQGMO_ALL_SEGMENTS_AVAILABLE;
static_assert(kGetOptions == 294913 + MQGMO_SYNCPOINT);

// MQ's own limit on a message's length: a longer claim is not believed.
constexpr long kLongestMessage = 104857600;
// A message that does not fit is got again into a buffer of its size; it may have been
// replaced by a still longer one in between, but not for ever.
constexpr int kRegrowLimit = 3;

// The entry line, and the exit line that repeats it, "->" included: the system's fixed text.
constexpr char kEntryLine[] = "\n-> ZOTComMQConnexion::GetComMessage \n";
constexpr char kGivingUp[] = "giving up MQGET \n";

}  // namespace

namespace zotdrv {

// One receive, step by step, on the handles of one link: take a segment (or a message) off
// the queue, fit it into the message being reassembled, and once the receive has its result,
// commit the unit of work and hand the result over; when a get fails, recover as Recovery
// says, or give up and back out what was taken.
class Receiving {
public:
    Receiving(ZOTComMQConnexion& connexion, Link& link, char* queueName, int waitMs,
              bool* refused, Settle settle, ReceivedForm* form)
        : _Connexion(connexion),
          _Link(link),
          _QueueName(queueName),
          _WaitMs(waitMs),
          _Refused(refused != nullptr ? refused : &_RefusedHere),
          _Settle(settle),
          _Form(form) {}
    ~Receiving() {
        delete _Assembling;
        delete _Result;
    }
    Receiving(const Receiving&) = delete;
    Receiving& operator=(const Receiving&) = delete;

    ZOTComMessage* Run();

    // Ends the unit of work once the result is in the factory's hands; false when MQ did not
    // commit it (the messages are back on the queue then, or go back when the broken
    // connection ends).
    bool Commit();
    // Puts what this receive holds back on the queue, in its place.
    void BackOut();

private:
    // The descriptors, built once: every get after the first is issued with them as MQ left
    // them, which keeps MsgId and lets MQ follow the logical message. False when the receive
    // cannot begin.
    bool Prepare();
    // One get; true when it brought a message or segment.
    bool Take();
    // Acts on what the get brought; true once the receive has its result.
    bool Reassemble();
    // After a failed get: reports it and does what Recovery answers.
    Recovery::Answer Recover();
    ZOTComMessage* HandOver();
    ZOTComMessage* GiveUp();
    ZOTComMessage* Abandon();
    ZOTComMessage* CommitRefused();
    // Frees the buffer and ends the receive.
    ZOTComMessage* Finish(ZOTComMessage* message, bool exitLine);
    void ReleaseBuffer();
    void DropUnfinished();
    // Keeps what the way back needs of the message being received.
    void NoteForm(SegmentAction action, long received);
    // A message that begins here and was backed out as often as its queue allows goes to the
    // queue's backout queue (driver/backout.h) instead of being handed over.
    bool StartsMove(SegmentAction action);
    // One piece of the message being moved; once it is all there, the commit. Never a result:
    // the receive goes on with the next message.
    bool MovePiece(SegmentAction action, long received);
    // The move failed: everything goes back, and this receive takes the message as it is.
    void MoveRefused(MQLONG reason);

    ZOTComMQConnexion& _Connexion;
    Link& _Link;
    char* _QueueName;
    int _WaitMs;
    // Until the receive is under way, every return is a refusal.
    bool _RefusedHere = true;
    bool* _Refused;
    Settle _Settle;
    ReceivedForm* _Form;

    MQMD _Md = MQMD_DEFAULT;
    MQGMO _Gmo = MQGMO_DEFAULT;
    MQLONG _DataLength = 0;
    MQLONG _CompCode = MQCC_OK;
    MQLONG _Reason = MQRC_NONE;
    // One byte more than MQ is told, never written; the connection's own between receives.
    char* _Buffer = nullptr;
    long _Capacity = kPieceSize;

    Recovery _Recovery{Recovery::Verb::Get};
    Reassembly _Reassembly;
    ZOTComMessage* _Assembling = nullptr;
    ZOTComMessage* _Result = nullptr;
    // A get of this receive has taken something that is not yet committed.
    bool _Held = false;
    // The get being judged is the repeat after a reconnect.
    bool _Repeating = false;

    BackoutMove _Move;
    bool _Moving = false;
    // A move of this receive failed: the message it meets again is handed over.
    bool _MoveRefused = false;
    long _MoveCount = 0;
    char _MoveTo[MQ_Q_NAME_LENGTH + 1] = {};
};

ZOTComMessage* Receiving::Run() {
    *_Refused = true;
    ZOTComUtil::debug(kEntryLine);
    if (!Prepare()) {
        return nullptr;
    }
    for (;;) {
        if (Take()) {
            if (Reassemble()) {
                break;
            }
            continue;
        }
        switch (Recover()) {
            case Recovery::Answer::Repeat:
                continue;
            case Recovery::Answer::Abandon:
                return Abandon();
            case Recovery::Answer::GiveUp:
                return GiveUp();
        }
    }
    // A message whose unit of work its caller ends once the application is done with it.
    if (_Settle == Settle::Later && _Result != nullptr) {
        return HandOver();
    }
    // Handed over (or dropped on purpose): now it may leave the queue. A commit that fails
    // leaves the message on the queue for the next receive, so it is not handed over now.
    if (!Commit()) {
        return CommitRefused();
    }
    return HandOver();
}

bool Receiving::Prepare() {
    // An all-zero MsgId matches every message: this host would take what is addressed to
    // others.
    const char* hostName = ZOTComDriver::GetComHostname();
    if (hostName == nullptr || hostName[0] == '\0') {
        ZOTComUtil::trace("ZOTComMQConnexion::GetComMessage failed because this host has no name\n");
        return false;
    }
    _Md.Version = MQMD_VERSION_2;
    _Gmo.Version = MQGMO_VERSION_2;
    _Gmo.WaitInterval = _WaitMs;
    _Gmo.MatchOptions = MQMO_MATCH_MSG_ID;
    std::memcpy(_Md.Format, MQFMT_NONE, sizeof _Md.Format);
    FillMsgId(hostName, _Md.MsgId);
    MsgIdText spare;
    ZOTComUtil::debug("MQGET msgId is <%s> \n", ShowMsgId(_Md.MsgId, spare));
    std::memcpy(_Md.CorrelId, MQCI_NONE, sizeof _Md.CorrelId);
    _Gmo.Options = kGetOptions;

    _Buffer = _Connexion._ReceiveBuffers.Take();
    if (_Buffer == nullptr) {
        ZOTComUtil::trace(
            "ZOTComMQConnexion::GetComMessage failed because no receive buffer could be allocated\n");
        return false;
    }
    *_Refused = false;
    std::atomic_ref<int>(_Connexion._Receiving).store(1, std::memory_order_release);
    return true;
}

bool Receiving::Take() {
    for (int attempt = 0;; ++attempt) {
        _DataLength = 0;
        MQGET(static_cast<MQHCONN>(_Link.Hconn()), static_cast<MQHOBJ>(_Link.Hobj()), &_Md,
              &_Gmo, static_cast<MQLONG>(_Capacity), _Buffer, &_DataLength, &_CompCode,
              &_Reason);
        if (_CompCode != MQCC_WARNING || _Reason != MQRC_TRUNCATED_MSG_FAILED ||
            _DataLength <= _Capacity) {
            break;
        }
        // The message is still on the queue, whole; only its length came back.
        if (attempt >= kRegrowLimit || _DataLength > kLongestMessage) {
            ZOTComUtil::trace("MQGET message of %ld bytes not taken\n",
                              static_cast<long>(_DataLength));
            _CompCode = MQCC_FAILED;
            break;
        }
        char* larger = new (std::nothrow) char[static_cast<std::size_t>(_DataLength) + 1];
        if (larger == nullptr) {
            ZOTComUtil::trace("MQGET no buffer for a message of %ld bytes, not taken\n",
                              static_cast<long>(_DataLength));
            _CompCode = MQCC_FAILED;
            break;
        }
        ReleaseBuffer();
        _Buffer = larger;
        _Capacity = _DataLength;
        ZOTComUtil::debug("MQGET message of %ld bytes, getting it again\n", _Capacity);
    }
    if (_CompCode != MQCC_OK && _CompCode != MQCC_WARNING) {
        return false;
    }
    _Held = true;
    _Repeating = false;
    return true;
}

bool Receiving::Reassemble() {
    // Never more than the buffer holds, whatever length MQ reports.
    const long received =
        _DataLength < 0 ? 0 : (_DataLength > _Capacity ? _Capacity : _DataLength);
    const char status = _Gmo.SegmentStatus;
    const int countBefore = _Reassembly.SegmentCount();
    const SegmentAction action = _Reassembly.Next(status, _Md.Offset, _Md.GroupId, received);
    ZOTComMessageFactory* factory =
        std::atomic_ref<ZOTComMessageFactory*>(_Connexion._Factory).load(std::memory_order_acquire);

    if (status == MQSS_SEGMENT) {
        ZOTComUtil::debug("Segment %d received \n", countBefore);
        if (countBefore == 0 && action == SegmentAction::Start) {
            ZOTComUtil::debug("First Segment received \n");
        }
    } else if (status == MQSS_LAST_SEGMENT) {
        ZOTComUtil::debug("Last Segment received : %d\n", static_cast<int>(received));
    } else {
        ZOTComUtil::debug("MQGET Succeded\n");  // the system's fixed text, as spelt
    }

    if (_Moving || StartsMove(action)) {
        return MovePiece(action, received);
    }
    if (_Form != nullptr) {
        NoteForm(action, received);
    }
    switch (action) {
        case SegmentAction::Start:
            DropUnfinished();
            if (factory != nullptr) {
                _Assembling = factory->CreateMessage(_Buffer, received);
            }
            return false;
        case SegmentAction::Append:
            if (_Assembling != nullptr) {
                (void)_Assembling->AppendSegment(_Buffer, received);
            }
            return false;
        case SegmentAction::Skip:
            ZOTComUtil::trace("MQGET segment at offset %ld does not begin a message, dropped\n",
                              static_cast<long>(_Md.Offset));
            return false;
        case SegmentAction::Single:
        case SegmentAction::Whole:
            // What was being built lacks its end whether or not there is a factory: it is
            // never handed over.
            DropUnfinished();
            _Result = factory != nullptr ? factory->CreateMessage(_Buffer, received) : nullptr;
            return true;
        case SegmentAction::SkipEnd:
            ZOTComUtil::trace("MQGET segment at offset %ld does not begin a message, dropped\n",
                              static_cast<long>(_Md.Offset));
            return true;
        case SegmentAction::Complete:
            if (_Assembling != nullptr) {
                (void)_Assembling->AppendSegment(_Buffer, received);
            }
            _Result = _Assembling;
            _Assembling = nullptr;
            return true;
        case SegmentAction::Broken:
            ZOTComUtil::trace(
                "MQGET segment at offset %ld does not continue the message being assembled, message dropped\n",
                static_cast<long>(_Md.Offset));
            delete _Assembling;
            _Assembling = nullptr;
            return true;
    }
    return true;
}

Recovery::Answer Receiving::Recover() {
    // The repeat's own failure is reported only when it is given up.
    if (!_Repeating) {
        // "MGET" is the system's fixed text, as spelt.
        ZOTComUtil::trace("MGET failed \n");
        if (_Reason != MQRC_NONE) {
            ZOTComUtil::trace("MQGET ended with reason code %ld\n", static_cast<long>(_Reason));
        }
        ZOTComUtil::trace("ZOTComMQConnexion::GetComMessage failed\n");
    }
    // The rest of a logical message cut by a reconnect cannot be reached in order on the new
    // handle; it would come back as a message with segments missing.
    const bool inside = _Reassembly.InMessage();
    const Recovery::Answer answer = _Recovery.Failed(_Reason, inside);
    if (answer == Recovery::Answer::GiveUp) {
        return answer;
    }
    ZOTComUtil::trace(_Reason == MQRC_CONNECTION_BROKEN ? "MQRC_CONNECTION_BROKEN \n"
                                                        : "MQRC_HCONN_ERROR - MQRC_HOBJ_ERROR \n");
    if (BeforeReconnect(inside) == UnitOfWork::BackOut) {
        BackOut();
    } else {
        (void)Commit();
    }
    // A get that is to be repeated says so between the connect and the reopen.
    (void)_Link.Reconnect(_QueueName,
                          answer == Recovery::Answer::Repeat ? "Retrying MQGET\n" : nullptr);
    _Repeating = answer == Recovery::Answer::Repeat;
    return answer;
}

bool Receiving::Commit() {
    if (!_Held) {
        return true;
    }
    _Held = false;
    return _Link.Commit();
}

void Receiving::BackOut() {
    if (!_Held) {
        return;
    }
    _Held = false;
    _Link.BackOut();
}

ZOTComMessage* Receiving::HandOver() {
    ZOTComMessage* result = _Result;
    _Result = nullptr;
    return Finish(result, true);
}

ZOTComMessage* Receiving::GiveUp() {
    ZOTComUtil::trace("MQGET ended with reason code %ld\n", static_cast<long>(_Reason));
    ZOTComUtil::trace(kGivingUp);
    *_Refused = _Reason != MQRC_NO_MSG_AVAILABLE;
    // The segments taken so far go back with the rest of their message.
    BackOut();
    delete _Assembling;
    _Assembling = nullptr;
    return Finish(nullptr, false);
}

ZOTComMessage* Receiving::Abandon() {
    delete _Assembling;
    _Assembling = nullptr;
    ZOTComUtil::trace("MQGET connection lost within a segmented message, message backed out\n");
    ZOTComUtil::trace(kGivingUp);
    return Finish(nullptr, false);
}

ZOTComMessage* Receiving::CommitRefused() {
    delete _Result;
    _Result = nullptr;
    ZOTComUtil::trace(kGivingUp);
    *_Refused = true;
    return Finish(nullptr, false);
}

ZOTComMessage* Receiving::Finish(ZOTComMessage* message, bool exitLine) {
    ReleaseBuffer();
    if (exitLine) {
        ZOTComUtil::debug(kEntryLine);
    }
    std::atomic_ref<int>(_Connexion._Receiving).store(0, std::memory_order_release);
    return message;
}

// Only a buffer of the usual size goes back to the connection; one made for a long message is
// freed.
void Receiving::ReleaseBuffer() {
    if (_Capacity == kPieceSize) {
        _Connexion._ReceiveBuffers.Give(_Buffer);
    } else {
        delete[] _Buffer;
    }
    _Buffer = nullptr;
}

void Receiving::NoteForm(SegmentAction action, long received) {
    switch (action) {
        case SegmentAction::Start:
        case SegmentAction::Single:
        case SegmentAction::Whole:
            std::memcpy(_Form->MsgId, _Md.MsgId, sizeof _Form->MsgId);
            std::memcpy(_Form->CorrelId, _Md.CorrelId, sizeof _Form->CorrelId);
            std::memcpy(_Form->Format, _Md.Format, sizeof _Form->Format);
            _Form->MsgType = _Md.MsgType;
            _Form->Encoding = _Md.Encoding;
            _Form->CodedCharSetId = _Md.CodedCharSetId;
            _Form->Persistence = _Md.Persistence;
            _Form->Priority = _Md.Priority;
            _Form->Segmented = action != SegmentAction::Whole;
            _Form->Length = received;
            return;
        case SegmentAction::Append:
        case SegmentAction::Complete:
            _Form->Length += received;
            return;
        default:
            return;
    }
}

bool Receiving::StartsMove(SegmentAction action) {
    if (_Md.BackoutCount <= 0 || _MoveRefused ||
        (action != SegmentAction::Start && action != SegmentAction::Single &&
         action != SegmentAction::Whole)) {
        return false;
    }
    const ZOTComMQConnexion::BackoutAttrs attrs =
        _Connexion.BackoutAttrsOf(_Link.Hconn(), _Link.Hobj(), _QueueName);
    if (attrs.Threshold <= 0 || attrs.Queue[0] == '\0' || _Md.BackoutCount < attrs.Threshold) {
        return false;
    }
    DropUnfinished();
    _MoveCount = _Md.BackoutCount;
    std::memcpy(_MoveTo, attrs.Queue, sizeof _MoveTo);
    return true;
}

bool Receiving::MovePiece(SegmentAction action, long received) {
    MQLONG reason = MQRC_NONE;
    if (!_Moving) {
        _Moving = true;
        reason = _Move.Begin(static_cast<MQHCONN>(_Link.Hconn()), _MoveTo);
    }
    const bool segment = action != SegmentAction::Whole;
    const bool ends = action == SegmentAction::Single || action == SegmentAction::Whole ||
                      action == SegmentAction::Complete;
    if (reason == MQRC_NONE && !ends && action != SegmentAction::Start &&
        action != SegmentAction::Append) {
        // What came does not continue the message: it cannot be moved whole.
        reason = MQRC_INCOMPLETE_MSG;
    }
    if (reason == MQRC_NONE) {
        reason = _Move.Put(_Md, segment, _Buffer, received);
    }
    if (reason != MQRC_NONE) {
        MoveRefused(reason);
        return false;
    }
    if (!ends) {
        return false;
    }
    _Move.End();
    _Moving = false;
    _Reassembly = Reassembly{};
    // A commit that fails leaves the message where it was, back on its queue.
    if (Commit()) {
        ZOTComUtil::trace("MQGET message backed out %ld times moved to backout queue <%s>\n",
                          _MoveCount, _MoveTo);
    }
    return false;
}

void Receiving::MoveRefused(MQLONG reason) {
    _Move.End();
    _Moving = false;
    _MoveRefused = true;
    _Reassembly = Reassembly{};
    ZOTComUtil::trace(
        "MQGET message backed out %ld times not moved to backout queue <%s>, reason code %ld: "
        "received as it is\n",
        _MoveCount, _MoveTo, static_cast<long>(reason));
    BackOut();
}

// A message still being built when a new logical message begins has lost its end.
void Receiving::DropUnfinished() {
    if (_Assembling != nullptr) {
        ZOTComUtil::trace("MQGET message being assembled has no end, message dropped\n");
        delete _Assembling;
        _Assembling = nullptr;
    }
}

}  // namespace zotdrv

ZOTComMessage* ZOTComMQConnexion::GetComMessage(char* queueName, int waitMs, char* /*reserved*/) {
    // Receiving again is the application's word that it is done with the last message.
    SettleReceived();
    long hobj = GetQueueHandle(_HConn, queueName);
    // A reconnect leaves its connection in _HConn and its handle in the cache, so that the
    // next receive does not meet the broken ones again.
    zotdrv::Link link(*this, zotdrv::LinkOwner::Connexion, &_HConn, &hobj);
    const zotdrv::Settle settle = _Delivery == zotdrv::Delivery::AtLeastOnce
                                      ? zotdrv::Settle::Later
                                      : zotdrv::Settle::Now;
    ZOTComMessage* message = Receive(link, queueName, waitMs, nullptr, settle);
    _Unsettled = settle == zotdrv::Settle::Later && message != nullptr;
    return message;
}

ZOTComMessage* ZOTComMQConnexion::GetThrComMessage(long hconn, long hobj, char* queueName,
                                                   int waitMs) {
    zotdrv::Link link(*this, zotdrv::LinkOwner::Borrowed, &hconn, &hobj);
    return Receive(link, queueName, waitMs, nullptr, zotdrv::Settle::Now);
}

ZOTComMessage* ZOTComMQConnexion::Receive(zotdrv::Link& link, char* queueName, int waitMs,
                                          bool* refused, zotdrv::Settle settle,
                                          zotdrv::ReceivedForm* form) {
    return zotdrv::Receiving(*this, link, queueName, waitMs, refused, settle, form).Run();
}
