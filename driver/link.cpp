/*
 * Carries one send or receive across a lost connection or queue handle. Recovery decides from MQ's
 * reason code whether the operation may be repeated, and PlanReconnect decides which pair of
 * handles survives; neither calls MQ. Link::Reconnect acts on that plan: it connects, reopens the
 * queue, brings the queue cache into line, and either writes the new pair into the owner's
 * variables or leaves it for the destructor to release.
 */
#include "driver/link.h"

#include <algorithm>

#include "driver/ZOTComMQConnexion.h"
#include "driver/handles.h"
#include "platform/mqi.h"

namespace zotdrv {

bool IsConnexionLost(long reason) {
    return reason == MQRC_HCONN_ERROR || reason == MQRC_CONNECTION_BROKEN;
}

bool IsHandleLost(long reason) {
    return IsConnexionLost(reason) || reason == MQRC_HOBJ_ERROR;
}

Recovery::Answer Recovery::Failed(long reason, bool insideMessage) {
    const bool lost = _Verb == Verb::Put ? IsConnexionLost(reason) : IsHandleLost(reason);
    // A get that fails with MQRC_HOBJ_ERROR outside a message is repeated; if the repeat fails
    // with the same reason, the state is already Retried and the answer is GiveUp.
    if (_State != State::Trying || !lost) {
        _State = State::Ended;
        return Answer::GiveUp;
    }
    if (insideMessage) {
        _State = State::Ended;
        return _Verb == Verb::Put ? Answer::GiveUp : Answer::Abandon;
    }
    _State = State::Retried;
    return Answer::Repeat;
}

UnitOfWork BeforeReconnect(bool insideMessage) {
    return insideMessage ? UnitOfWork::BackOut : UnitOfWork::Commit;
}

std::chrono::milliseconds Backoff::Refused() {
    // Successive refusals give 50, 100, 200, 400, 800 and 1600 ms; the next doubling, 3200, is cut
    // to 2000 and stays there until Worked sets the pause back to zero.
    _Pause = _Pause.count() == 0 ? kFirst : std::min(_Pause * 2, kLongest);
    return _Pause;
}

ReconnectPlan PlanReconnect(LinkOwner owner, Reconnected connect) {
    if (connect == Reconnected::Refused) {
        // Nothing was made that anybody keeps; an open on a refused connection yields no
        // handle, but whatever it left is not the owner's.
        return {Fate::Keep, Fate::Close, CacheStep::Leave};
    }
    const bool replaced = connect == Reconnected::New;
    switch (owner) {
        case LinkOwner::Connexion:
            return {replaced ? Fate::End : Fate::Close, Fate::Keep,
                    replaced ? CacheStep::Renew : CacheStep::Update};
        case LinkOwner::Listener:
            return {replaced ? Fate::End : Fate::Close, Fate::Keep, CacheStep::Leave};
        case LinkOwner::Borrowed:
            break;
    }
    return {Fate::Keep, replaced ? Fate::End : Fate::Close, CacheStep::Leave};
}

void EndConnexion(long hconn, long hobj) {
    // The queue handle goes first, while the connection it was opened on still exists.
    CloseQueueHandle(hconn, hobj);
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    // MQDISC overwrites the handle it is given, so it gets a local copy.
    MQHCONN connexion = static_cast<MQHCONN>(hconn);
    MQDISC(&connexion, &compCode, &reason);
}

void CloseQueueHandle(long hconn, long hobj) {
    if (hobj == 0) {
        return;
    }
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQHOBJ object = static_cast<MQHOBJ>(hobj);
    MQCLOSE(static_cast<MQHCONN>(hconn), &object, MQCO_NONE, &compCode, &reason);
}

Link::Link(ZOTComMQConnexion& connexion, LinkOwner owner, long* hconn, long* hobj)
    : _Connexion(connexion),
      _Owner(owner),
      _OwnerHconn(hconn),
      _OwnerHobj(hobj),
      _Hconn(*hconn),
      _Hobj(*hobj) {}

Link::~Link() {
    // After a reconnect whose pair the owner adopted, or with no reconnect at all, this is Keep
    // and nothing is released here.
    if (_AtEnd == Fate::End) {
        EndConnexion(_Hconn, _Hobj);
    } else if (_AtEnd == Fate::Close) {
        CloseQueueHandle(_Hconn, _Hobj);
    }
}

Reconnected Link::Reconnect(char* queueName, const char* retrying) {
    const long oldHconn = _Hconn;
    const long oldHobj = _Hobj;
    // Connect starts from the old handle, and comparing the two afterwards shows whether MQ gave
    // back the same connection.
    long fresh = oldHconn;
    Reconnected connect = Reconnected::Refused;
    if (_Connexion.Connect(&fresh) == 0) {
        connect = fresh == oldHconn ? Reconnected::Same : Reconnected::New;
    }
    const ReconnectPlan plan = PlanReconnect(_Owner, connect);
    if (retrying != nullptr) {
        ZOTComUtil::trace("%s", retrying);
    }

    // This has to come before the reopen, which caches the new handle: clearing afterwards would
    // drop that one too.
    if (plan.Cache == CacheStep::Renew) {
        // Every cached handle belongs to the old connection and would fail on the new one.
        _Connexion.CacheForgetAll();
    }
    const long freshObj =
        _Connexion.ReOpenQueue(fresh, queueName, plan.Cache != CacheStep::Leave ? -1 : 0);
    // A failed reopen caches nothing, so the old handle may still stand under this name. An entry
    // holding some other handle is left alone.
    if (plan.Cache == CacheStep::Update && freshObj == 0 &&
        _Connexion.CacheLocate(queueName) == oldHobj) {
        // The handle given up is closed below: the next use opens the queue again.
        _Connexion.CacheRemove(queueName);
    }

    // MQDISC commits whatever is still open on the old connection, so its unit of work must be
    // settled before Reconnect is called.
    if (plan.Old == Fate::End && IsUsableHconn(oldHconn)) {
        EndConnexion(oldHconn, oldHobj);
    } else if (plan.Old == Fate::Close && oldHobj != freshObj) {
        // On the same connection the reopen could return the same handle value; closing it would
        // then close the queue just opened.
        CloseQueueHandle(oldHconn, oldHobj);
    }
    if (plan.Fresh == Fate::Keep) {
        *_OwnerHconn = fresh;
        *_OwnerHobj = freshObj;
    }
    // A second reconnect never follows (Recovery), so this replaces nothing still owned.
    _AtEnd = plan.Fresh;
    // Later calls use the new pair even when the owner's variables still hold the old one.
    _Hconn = fresh;
    _Hobj = freshObj;
    return connect;
}

void Link::GaveUpPut(char* queueName, bool insideMessage) {
    if (insideMessage) {
        ReplaceQueueHandle(queueName);
    }
}

void Link::ReplaceQueueHandle(char* queueName) {
    long fresh = 0;
    // The cache is changed only if it holds this very handle. Otherwise `fresh` stays 0, and so
    // does the owner's handle afterwards.
    if (_Connexion.CacheLocate(queueName) == _Hobj) {
        fresh = _Connexion.ReOpenQueue(_Hconn, queueName, -1);
        if (fresh == 0) {
            // Not even a fresh handle: the next send opens the queue again.
            _Connexion.CacheRemove(queueName);
        }
    }
    CloseQueueHandle(_Hconn, _Hobj);
    _Hobj = fresh;
    *_OwnerHobj = fresh;
}

bool Link::Commit() {
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQCMIT(static_cast<MQHCONN>(_Hconn), &compCode, &reason);
    // A completion with a warning also counts as not committed.
    if (compCode == MQCC_OK) {
        return true;
    }
    ZOTComUtil::trace("MQCMIT ended with reason code %ld\n", static_cast<long>(reason));
    return false;
}

void Link::BackOut() {
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQBACK(static_cast<MQHCONN>(_Hconn), &compCode, &reason);
    if (compCode != MQCC_OK) {
        ZOTComUtil::trace("MQBACK ended with reason code %ld\n", static_cast<long>(reason));
    }
}

ZOTComMessage* Link::Receive(char* queueName, int waitMs, bool* refused, Settle settle,
                            ReceivedForm* form) {
    return _Connexion.Receive(*this, queueName, waitMs, refused, settle, form);
}

}  // namespace zotdrv
