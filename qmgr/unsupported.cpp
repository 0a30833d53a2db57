// The MQI calls of features this queue manager does not offer: message handles and properties
// (MQCRTMH, MQDLTMH, MQSETMP, MQINQMP, MQBUFMH), publish/subscribe (MQSUB) and asynchronous
// consumption (MQCB, MQCTL). They exist so that an MQ
// program that links them loads and runs until it calls one: each answers MQCC_FAILED /
// MQRC_FUNCTION_NOT_SUPPORTED, writes the unusable value into the handle it would have made, and
// says on the diagnostics sink (standard error unless a host replaced it), once per verb in the
// process, which verb it was, so the reason for a program's failure is not left to be guessed
// from 2298.
#include <string>

#include "platform/mqi.h"
#include "qmgr/diagnostics.h"

namespace {

void Refuse(const char* verb, PMQLONG pCompCode, PMQLONG pReason) {
    zotmq::DiagnoseOnce(std::string(verb) +
                        " is not supported by this queue manager: it answers "
                        "MQRC_FUNCTION_NOT_SUPPORTED (2298)");
    if (pCompCode != nullptr) *pCompCode = MQCC_FAILED;
    if (pReason != nullptr) *pReason = MQRC_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

extern "C" {

MQM_API void MQCRTMH(MQHCONN, PMQVOID, PMQHMSG pHmsg, PMQLONG pCompCode, PMQLONG pReason) {
    if (pHmsg != nullptr) *pHmsg = MQHM_UNUSABLE_HMSG;
    Refuse("MQCRTMH", pCompCode, pReason);
}

MQM_API void MQDLTMH(MQHCONN, PMQHMSG, PMQVOID, PMQLONG pCompCode, PMQLONG pReason) {
    Refuse("MQDLTMH", pCompCode, pReason);
}

MQM_API void MQSETMP(MQHCONN, MQHMSG, PMQVOID, PMQVOID, PMQVOID, MQLONG, MQLONG, PMQVOID,
                     PMQLONG pCompCode, PMQLONG pReason) {
    Refuse("MQSETMP", pCompCode, pReason);
}

MQM_API void MQINQMP(MQHCONN, MQHMSG, PMQVOID, PMQVOID, PMQVOID, PMQLONG, MQLONG, PMQVOID,
                     PMQLONG, PMQLONG pCompCode, PMQLONG pReason) {
    Refuse("MQINQMP", pCompCode, pReason);
}

MQM_API void MQBUFMH(MQHCONN, MQHMSG, PMQVOID, PMQVOID, MQLONG, PMQVOID, PMQLONG,
                     PMQLONG pCompCode, PMQLONG pReason) {
    Refuse("MQBUFMH", pCompCode, pReason);
}

MQM_API void MQSUB(MQHCONN, PMQVOID, PMQHOBJ, PMQHOBJ pHsub, PMQLONG pCompCode,
                   PMQLONG pReason) {
    if (pHsub != nullptr) *pHsub = MQHO_UNUSABLE_HOBJ;
    Refuse("MQSUB", pCompCode, pReason);
}

MQM_API void MQCB(MQHCONN, MQLONG, PMQVOID, MQHOBJ, PMQVOID, PMQVOID, PMQLONG pCompCode,
                  PMQLONG pReason) {
    Refuse("MQCB", pCompCode, pReason);
}

MQM_API void MQCTL(MQHCONN, MQLONG, PMQVOID, PMQLONG pCompCode, PMQLONG pReason) {
    Refuse("MQCTL", pCompCode, pReason);
}

}  // extern "C"
