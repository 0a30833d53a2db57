// The queue manager's verbs: what MQCONN(X), MQOPEN, MQPUT, MQPUT1, MQGET, MQINQ, MQSET,
// MQCLOSE, MQDISC, MQCMIT, MQBACK and MQSTAT do, with the caller's arguments as passed, over the handle
// registry and the message stores. Each writes the outputs MQ writes (handles, descriptors,
// data) and returns CompCode and Reason; the C entry points (entry_points.cpp) hand every call
// here through the recording and fault layer (interpose.h), MQSTAT directly.
// Internal to libmqm.
#pragma once

#include <optional>
#include <string>

#include "platform/mqi.h"

namespace zotmq {

struct Connection;
struct AttrArrays;

struct Result {
    MQLONG cc = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    void Fail(MQLONG r) {
        cc = MQCC_FAILED;
        reason = r;
    }
    void Warn(MQLONG r) {
        if (cc == MQCC_OK) {
            cc = MQCC_WARNING;
            reason = r;
        }
    }
    bool failed() const { return cc == MQCC_FAILED; }
};

// What a connect was given, read once: the layer records it and the verb uses it.
struct ConnectRequest {
    const MQCHAR* qmgr_name = nullptr;
    const MQCNO* cno = nullptr;
    const MQCD* cd = nullptr;         // the channel the MQCNO points to (version 2 and later)
    MQLONG cd_reason = MQRC_NONE;     // why the MQCNO's channel cannot be used, if it cannot
    std::optional<std::string> mqserver;  // MQSERVER as read by this call
};
ConnectRequest ReadConnectRequest(const MQCHAR* qmgr_name, const MQCNO* cno);

// Called by an MQGET once the store has answered (a message handed over, or none), before the
// get makes its report.
using AfterStore = void (*)(Connection& conn);

namespace verbs {

Result Connect(const ConnectRequest& request, PMQHCONN pHconn);
Result Open(MQHCONN hconn, MQOD* od, MQLONG options, PMQHOBJ pHobj);
Result Put(MQHCONN hconn, MQHOBJ hobj, MQMD* md, MQPMO* pmo, MQLONG length, const void* buffer);
Result Put1(MQHCONN hconn, MQOD* od, MQMD* md, MQPMO* pmo, MQLONG length, const void* buffer);
Result Inq(MQHCONN hconn, MQHOBJ hobj, const AttrArrays& arrays);
Result Set(MQHCONN hconn, MQHOBJ hobj, const AttrArrays& arrays);
Result Get(MQHCONN hconn, MQHOBJ hobj, MQMD* md, MQGMO* gmo, MQLONG buffer_length, void* buffer,
           PMQLONG pDataLength, AfterStore after_store = nullptr);
Result Close(MQHCONN hconn, PMQHOBJ pHobj, MQLONG options);
Result Disc(PMQHCONN pHconn);
Result Cmit(MQHCONN hconn);
Result Back(MQHCONN hconn);
// MQSTAT: the outcomes of the connection's puts that asked for no response
// (MQSTAT_TYPE_ASYNC_ERROR), every one of them done first.
Result Stat(MQHCONN hconn, MQLONG type, MQSTS* sts);

}  // namespace verbs
}  // namespace zotmq
