#include "driver/link.h"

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

ReconnectPlan PlanReconnect(LinkOwner owner, Reconnected connect) {
    ReconnectPlan plan{};
    if (connect == Reconnected::Refused) {
        // Nothing was made that anybody keeps; an open on a refused connection yields no
        // handle, but whatever it left is not the owner's.
        plan.CloseFresh = true;
        return plan;
    }
    const bool replaced = connect == Reconnected::New;
    switch (owner) {
        case LinkOwner::Object:
            plan.ForgetCache = replaced;
            plan.Remember = true;
            [[fallthrough]];
        case LinkOwner::Listener:
            plan.Adopt = true;
            plan.EndOld = replaced;
            plan.CloseOld = !replaced;
            break;
        case LinkOwner::Borrowed:
            plan.EndFresh = replaced;
            plan.CloseFresh = !replaced;
            break;
    }
    return plan;
}

void EndConnexion(long hconn, long hobj) {
    CloseObject(hconn, hobj);
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQHCONN connexion = static_cast<MQHCONN>(hconn);
    MQDISC(&connexion, &compCode, &reason);
}

void CloseObject(long hconn, long hobj) {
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
    if (_EndFresh) {
        EndConnexion(_Hconn, _Hobj);
    } else if (_CloseFresh) {
        CloseObject(_Hconn, _Hobj);
    }
}

Reconnected Link::Reconnect(char* queueName, const char* retrying) {
    const long oldHconn = _Hconn;
    const long oldHobj = _Hobj;
    long fresh = oldHconn;
    Reconnected connect = Reconnected::Refused;
    if (_Connexion.Connect(&fresh) == 0) {
        connect = fresh == oldHconn ? Reconnected::Same : Reconnected::New;
    }
    const ReconnectPlan plan = PlanReconnect(_Owner, connect);
    if (retrying != nullptr) {
        ZOTComUtil::trace("%s", retrying);
    }

    if (plan.ForgetCache) {
        // Every cached handle belongs to the old connection and would fail on the new one.
        _Connexion.CacheForgetAll();
    }
    const long freshObj = _Connexion.ReOpenQueue(fresh, queueName, plan.Remember ? -1 : 0);
    if (plan.Remember && freshObj == 0 && _Connexion.CacheLocate(queueName) == oldHobj) {
        // The handle given up is closed below: the next use opens the queue again.
        _Connexion.CacheRemove(queueName);
    }

    if (plan.EndOld && IsUsableHconn(oldHconn)) {
        EndConnexion(oldHconn, oldHobj);
    } else if (plan.CloseOld && oldHobj != freshObj) {
        CloseObject(oldHconn, oldHobj);
    }
    if (plan.Adopt) {
        *_OwnerHconn = fresh;
        *_OwnerHobj = freshObj;
    }
    // A second reconnect never follows (Recovery), so these replace nothing still owned.
    _EndFresh = plan.EndFresh;
    _CloseFresh = plan.CloseFresh;
    _Hconn = fresh;
    _Hobj = freshObj;
    return connect;
}

void Link::ReplaceObject(char* queueName) {
    long fresh = 0;
    if (_Connexion.CacheLocate(queueName) == _Hobj) {
        fresh = _Connexion.ReOpenQueue(_Hconn, queueName, -1);
        if (fresh == 0) {
            // Not even a fresh handle: the next send opens the queue again.
            _Connexion.CacheRemove(queueName);
        }
    }
    CloseObject(_Hconn, _Hobj);
    _Hobj = fresh;
    *_OwnerHobj = fresh;
}

ZOTComMessage* Link::Receive(char* queueName, int waitMs, bool* refused) {
    return _Connexion.Receive(*this, queueName, waitMs, refused);
}

}  // namespace zotdrv
