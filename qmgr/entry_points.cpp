// The C entry points of libmqm: the MQI calls as a program links them. Each hands its call, with
// the arguments as passed, to the recording and fault layer (interpose.h), which forwards it to
// the verbs (verbs.h); MQSTAT goes to the verbs itself. A call without CompCode or Reason to
// report in does nothing.
#include "platform/mqi.h"
#include "qmgr/attributes.h"
#include "qmgr/interpose.h"
#include "qmgr/verbs.h"

using zotmq::testing::Verb;
namespace layer = zotmq::layer;

extern "C" {

// Shares layer::Connect with MQCONNX. The null stands for the connect options this call does not
// have, and Verb::Conn keeps the two apart in records and fault rules.
MQM_API void MQCONN(const MQCHAR* pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode,
                    PMQLONG pReason) {
    // The layer writes through both pointers without looking again, so this test has to come
    // before the call.
    if (pCompCode == nullptr || pReason == nullptr) return;
    layer::Connect(Verb::Conn, pQMgrName, nullptr, pHconn, pCompCode, pReason);
}

// A rule for Verb::ConnX fits this call but not MQCONN; one for Verb::AnyConn fits both.
MQM_API void MQCONNX(const MQCHAR* pQMgrName, PMQCNO pConnectOpts, PMQHCONN pHconn,
                     PMQLONG pCompCode, PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    layer::Connect(Verb::ConnX, pQMgrName, pConnectOpts, pHconn, pCompCode, pReason);
}

// The descriptor arrives untyped and the cast checks nothing; the layer compares its StrucId
// before it copies the MQOD into a record.
MQM_API void MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj,
                    PMQLONG pCompCode, PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    layer::Open(Hconn, static_cast<MQOD*>(pObjDesc), Options, pHobj, pCompCode, pReason);
}

// The buffer is input only. Descriptor and options go both ways, which is why the layer copies
// them before and after the verb.
MQM_API void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                   MQLONG BufferLength, const MQVOID* pBuffer, PMQLONG pCompCode,
                   PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    layer::Put(Hconn, Hobj, static_cast<MQMD*>(pMsgDesc), static_cast<MQPMO*>(pPutMsgOpts),
               BufferLength, pBuffer, pCompCode, pReason);
}

// There is no Hobj: the queue is named in the object descriptor, and fault rules see object handle
// 0.
MQM_API void MQPUT1(MQHCONN Hconn, PMQVOID pObjDesc, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                    MQLONG BufferLength, const MQVOID* pBuffer, PMQLONG pCompCode,
                    PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    layer::Put1(Hconn, static_cast<MQOD*>(pObjDesc), static_cast<MQMD*>(pMsgDesc),
                static_cast<MQPMO*>(pPutMsgOpts), BufferLength, pBuffer, pCompCode, pReason);
}

// The six array arguments travel as one AttrArrays, filled by position, so their order here must
// match the order of its members.
MQM_API void MQINQ(MQHCONN Hconn, MQHOBJ Hobj, MQLONG SelectorCount, PMQLONG pSelectors,
                   MQLONG IntAttrCount, PMQLONG pIntAttrs, MQLONG CharAttrLength,
                   PMQCHAR pCharAttrs, PMQLONG pCompCode, PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    layer::Attributes(Verb::Inq, Hconn, Hobj,
                      {SelectorCount, pSelectors, IntAttrCount, pIntAttrs, CharAttrLength,
                       pCharAttrs},
                      pCompCode, pReason);
}

// Differs from MQINQ only in the verb passed on, which makes layer::Attributes call verbs::Set.
MQM_API void MQSET(MQHCONN Hconn, MQHOBJ Hobj, MQLONG SelectorCount, PMQLONG pSelectors,
                   MQLONG IntAttrCount, PMQLONG pIntAttrs, MQLONG CharAttrLength,
                   PMQCHAR pCharAttrs, PMQLONG pCompCode, PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    layer::Attributes(Verb::Set, Hconn, Hobj,
                      {SelectorCount, pSelectors, IntAttrCount, pIntAttrs, CharAttrLength,
                       pCharAttrs},
                      pCompCode, pReason);
}

// pDataLength is passed on unchecked; the layer reads through it only when it is not null.
MQM_API void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pGetMsgOpts,
                   MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pDataLength,
                   PMQLONG pCompCode, PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    layer::Get(Hconn, Hobj, static_cast<MQMD*>(pMsgDesc), static_cast<MQGMO*>(pGetMsgOpts),
               BufferLength, pBuffer, pDataLength, pCompCode, pReason);
}

// Passes the pointer and not the handle's value: the layer reads the handle before the verb and
// again after it, so that a record shows both.
MQM_API void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode,
                     PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    layer::Close(Hconn, pHobj, Options, pCompCode, pReason);
}

// As with MQCLOSE, the handle goes by pointer, and a record holds its value from before and after
// the call.
MQM_API void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    layer::Disc(pHconn, pCompCode, pReason);
}

// Commit and back out share one function in the layer; the verb passed here alone decides which of
// the two is done.
MQM_API void MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    layer::EndUnitOfWork(Verb::Cmit, Hconn, pCompCode, pReason);
}

// Verb::Back selects verbs::Back; a fault rule set for Verb::Cmit does not fit this call.
MQM_API void MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    layer::EndUnitOfWork(Verb::Back, Hconn, pCompCode, pReason);
}

// Straight to the verbs: the testing interface records no MQSTAT and injects no fault into one
// (the outcomes it reports are those of the puts, which it does record).
MQM_API void MQSTAT(MQHCONN Hconn, MQLONG Type, PMQVOID pStatus, PMQLONG pCompCode, PMQLONG pReason) {
    // This call writes both codes itself, so the test guards the two assignments below.
    if (pCompCode == nullptr || pReason == nullptr) return;
    const zotmq::Result r = zotmq::verbs::Stat(Hconn, Type, static_cast<MQSTS*>(pStatus));
    *pCompCode = r.cc;
    *pReason = r.reason;
}

}  // extern "C"
