// The MQI calls of features this queue manager does not offer: message handles and properties
// (MQCRTMH, MQDLTMH, MQSETMP, MQINQMP, MQBUFMH), publish/subscribe (MQSUB), asynchronous
// consumption (MQCB, MQCTL) and asynchronous put status (MQSTAT). They exist so that an MQ
// program that links them loads and runs until it calls one: each answers MQCC_FAILED /
// MQRC_FUNCTION_NOT_SUPPORTED, writes the unusable value into the handle it would have made, and
// says on standard error, once per verb in the process, which verb it was, so the reason for a
// program's failure is not left to be guessed from 2298.
#include <atomic>
#include <cstdio>

#include "platform/mqi.h"

namespace {

enum Unsupported { kCrtMh, kDltMh, kSetMp, kInqMp, kBufMh, kSub, kCb, kCtl, kStat, kCount };

std::atomic<bool> g_told[kCount];

void Refuse(Unsupported which, const char* verb, PMQLONG pCompCode, PMQLONG pReason) {
    if (!g_told[which].exchange(true)) {
        std::fprintf(stderr,
                     "libmqm: %s is not supported by this queue manager: it answers "
                     "MQRC_FUNCTION_NOT_SUPPORTED (2298)\n",
                     verb);
    }
    if (pCompCode != nullptr) *pCompCode = MQCC_FAILED;
    if (pReason != nullptr) *pReason = MQRC_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

extern "C" {

MQM_API void MQCRTMH(MQHCONN, PMQVOID, PMQHMSG pHmsg, PMQLONG pCompCode, PMQLONG pReason) {
    if (pHmsg != nullptr) *pHmsg = MQHM_UNUSABLE_HMSG;
    Refuse(kCrtMh, "MQCRTMH", pCompCode, pReason);
}

MQM_API void MQDLTMH(MQHCONN, PMQHMSG, PMQVOID, PMQLONG pCompCode, PMQLONG pReason) {
    Refuse(kDltMh, "MQDLTMH", pCompCode, pReason);
}

MQM_API void MQSETMP(MQHCONN, MQHMSG, PMQVOID, PMQVOID, PMQVOID, MQLONG, MQLONG, PMQVOID,
                     PMQLONG pCompCode, PMQLONG pReason) {
    Refuse(kSetMp, "MQSETMP", pCompCode, pReason);
}

MQM_API void MQINQMP(MQHCONN, MQHMSG, PMQVOID, PMQVOID, PMQVOID, PMQLONG, MQLONG, PMQVOID,
                     PMQLONG, PMQLONG pCompCode, PMQLONG pReason) {
    Refuse(kInqMp, "MQINQMP", pCompCode, pReason);
}

MQM_API void MQBUFMH(MQHCONN, MQHMSG, PMQVOID, PMQVOID, MQLONG, PMQVOID, PMQLONG,
                     PMQLONG pCompCode, PMQLONG pReason) {
    Refuse(kBufMh, "MQBUFMH", pCompCode, pReason);
}

MQM_API void MQSUB(MQHCONN, PMQVOID, PMQHOBJ, PMQHOBJ pHsub, PMQLONG pCompCode,
                   PMQLONG pReason) {
    if (pHsub != nullptr) *pHsub = MQHO_UNUSABLE_HOBJ;
    Refuse(kSub, "MQSUB", pCompCode, pReason);
}

MQM_API void MQCB(MQHCONN, MQLONG, PMQVOID, MQHOBJ, PMQVOID, PMQVOID, PMQLONG pCompCode,
                  PMQLONG pReason) {
    Refuse(kCb, "MQCB", pCompCode, pReason);
}

MQM_API void MQCTL(MQHCONN, MQLONG, PMQVOID, PMQLONG pCompCode, PMQLONG pReason) {
    Refuse(kCtl, "MQCTL", pCompCode, pReason);
}

MQM_API void MQSTAT(MQHCONN, MQLONG, PMQVOID, PMQLONG pCompCode, PMQLONG pReason) {
    Refuse(kStat, "MQSTAT", pCompCode, pReason);
}

}  // extern "C"
