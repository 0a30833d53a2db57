#include "driver/handles.h"

#include "platform/mqi.h"

namespace zotdrv {

bool IsUsableHconn(long hconn) {
    return hconn != MQHC_UNUSABLE_HCONN;
}

bool IsConnexionLost(long reason) {
    return reason == MQRC_HCONN_ERROR || reason == MQRC_CONNECTION_BROKEN;
}

void EndConnexion(long hconn, long hobj) {
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    if (hobj != 0) {
        MQHOBJ object = static_cast<MQHOBJ>(hobj);
        MQCLOSE(static_cast<MQHCONN>(hconn), &object, MQCO_NONE, &compCode, &reason);
    }
    MQHCONN connexion = static_cast<MQHCONN>(hconn);
    MQDISC(&connexion, &compCode, &reason);
}

}  // namespace zotdrv
