/*
 * Opens a backout queue, puts the pieces of a message on it and closes it, and finds out which
 * queue and threshold apply to a queue handle. Begin must succeed before Put, since Put uses the
 * connection and handle that Begin stored; nothing here commits. The queue's settings are looked
 * up in a small table under _BackoutLock, and MQ is asked only when the handle is not there.
 */
#include "driver/backout.h"

#include <cstring>
#include <mutex>

#include "driver/ZOTComMQConnexion.h"

namespace zotdrv {

namespace {

// MQ object names are fixed-width fields: a shorter name is zero-filled, while one that fills the
// field has no terminator.
void FillObjectName(MQOD& od, const char* queueName) {
    std::memset(od.ObjectName, 0, sizeof od.ObjectName);
    std::memcpy(od.ObjectName, queueName, strnlen(queueName, sizeof od.ObjectName));
}

}  // namespace

MQLONG BackoutMove::Begin(MQHCONN hconn, const char* queueName) {
    // A handle left from an earlier move is closed first, or storing the new one would leak it.
    End();
    MQOD od = MQOD_DEFAULT;
    FillObjectName(od, queueName);
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQHOBJ hobj = MQHO_NONE;
    MQOPEN(hconn, &od, MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING, &hobj, &compCode, &reason);
    if (compCode == MQCC_FAILED) {
        return reason;
    }
    _Hconn = hconn;
    _Hobj = hobj;
    return MQRC_NONE;
}

MQLONG BackoutMove::Put(const MQMD& got, bool segment, const char* buffer, long length) {
    // MQPUT writes back into the descriptor, so it works on a copy and the caller's stays as the
    // get returned it.
    MQMD md = got;
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Version = MQPMO_VERSION_2;
    pmo.Options = MQPMO_SYNCPOINT | MQPMO_FAIL_IF_QUIESCING | (segment ? MQPMO_LOGICAL_ORDER : 0);
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQPUT(_Hconn, _Hobj, &md, &pmo, static_cast<MQLONG>(length), const_cast<char*>(buffer),
          &compCode, &reason);
    return compCode == MQCC_FAILED ? reason : MQRC_NONE;
}

void BackoutMove::End() {
    if (_Hobj == MQHO_NONE) {
        return;
    }
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQCLOSE(_Hconn, &_Hobj, MQCO_NONE, &compCode, &reason);
    // Cleared whatever MQCLOSE reported, so a second End, or the destructor after End, does
    // nothing.
    _Hobj = MQHO_NONE;
    _Hconn = MQHC_UNUSABLE_HCONN;
}

}  // namespace zotdrv

// Asks the queue for its backout threshold and backout queue through a handle of its own, opened
// for inquiry only: the handle the receive uses is opened as it always was. A queue that cannot
// be asked is taken to have no backout queue, said once per handle.
ZOTComMQConnexion::BackoutAttrs ZOTComMQConnexion::InquireBackout(long hconn,
                                                                  const char* queueName) {
    ZOTComMQConnexion::BackoutAttrs attrs;
    MQOD od = MQOD_DEFAULT;
    zotdrv::FillObjectName(od, queueName);
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQHOBJ hobj = MQHO_NONE;
    MQOPEN(static_cast<MQHCONN>(hconn), &od, MQOO_INQUIRE | MQOO_FAIL_IF_QUIESCING, &hobj,
           &compCode, &reason);
    if (compCode == MQCC_FAILED) {
        ZOTComUtil::trace("MQOPEN for MQINQ ended with reason code %ld\n", static_cast<long>(reason));
        return attrs;
    }
    MQLONG selectors[] = {MQIA_BACKOUT_THRESHOLD, MQCA_BACKOUT_REQ_Q_NAME};
    MQLONG threshold = 0;
    MQCHAR name[MQ_Q_NAME_LENGTH] = {};
    MQINQ(static_cast<MQHCONN>(hconn), hobj, 2, selectors, 1, &threshold, sizeof name, name,
          &compCode, &reason);
    if (compCode == MQCC_FAILED) {
        ZOTComUtil::trace("MQINQ ended with reason code %ld\n", static_cast<long>(reason));
    } else {
        // MQ's names are blank-padded to their field.
        std::size_t length = sizeof name;
        // A name of 3 characters padded with 45 blanks gives length 3; an all-blank name gives 0
        // and copies nothing.
        while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == '\0')) {
            --length;
        }
        attrs.Threshold = threshold;
        std::memcpy(attrs.Queue, name, length);
    }
    MQLONG closeCode = MQCC_OK;
    MQLONG closeReason = MQRC_NONE;
    MQCLOSE(static_cast<MQHCONN>(hconn), &hobj, MQCO_NONE, &closeCode, &closeReason);
    return attrs;
}

ZOTComMQConnexion::BackoutAttrs ZOTComMQConnexion::BackoutAttrsOf(long hconn, long hobj,
                                                                  const char* queueName) {
    {
        std::lock_guard<std::mutex> lock(_BackoutLock);
        for (const BackoutAttrs& slot : _Backout) {
            if (slot.Hobj != 0 && slot.Hobj == hobj && slot.Hconn == hconn) {
                return slot;
            }
        }
    }
    // Asked without the lock, so a slow MQ call does not hold up other threads. Two threads may
    // then both ask and fill two slots with the same handle.
    BackoutAttrs attrs = InquireBackout(hconn, queueName);
    attrs.Hconn = hconn;
    attrs.Hobj = hobj;
    if (hobj != 0) {
        std::lock_guard<std::mutex> lock(_BackoutLock);
        // Slots are reused in turn, the oldest entry first. A failed inquiry is stored too, so it
        // is not repeated on each call.
        _Backout[_BackoutNext++ % kBackoutSlots] = attrs;
    }
    return attrs;
}

// MQ can give a closed handle's number to another queue, which would then match the old entry. The
// loop does not stop at the first match because duplicates can exist.
void ZOTComMQConnexion::ForgetBackoutAttrs(long hconn, long hobj) {
    std::lock_guard<std::mutex> lock(_BackoutLock);
    for (BackoutAttrs& slot : _Backout) {
        if (slot.Hobj == hobj && slot.Hconn == hconn) {
            slot = BackoutAttrs{};
        }
    }
}
