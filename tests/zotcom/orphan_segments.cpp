// Another program's logical message cut short: the first segments of a message for HOST, put
// with the MQI in logical order and never finished, so that `zotcom qm incomplete` has
// something to find now that zotcom's own failed sends leave nothing. Its store is whatever
// the environment selects (ZOTMQ_DATA, MQSERVER). Exit status 0 when every segment went.
//
//   orphan_segments QMGR QUEUE HOST SEGMENTS BYTES
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/mqi.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: orphan_segments QMGR QUEUE HOST SEGMENTS BYTES\n");
        return 2;
    }
    const int segments = std::atoi(argv[4]);
    const std::string data(static_cast<size_t>(std::atol(argv[5])), 'o');
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
    MQLONG cc = 0;
    MQLONG rc = 0;
    MQCONN(argv[1], &hconn, &cc, &rc);
    if (cc == MQCC_FAILED) return 1;
    MQOD od = MQOD_DEFAULT;
    // MQ's character fields carry no terminator when full.
    std::memcpy(od.ObjectName, argv[2], std::min(std::strlen(argv[2]), sizeof od.ObjectName));
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    MQOPEN(hconn, &od, MQOO_OUTPUT, &hobj, &cc, &rc);
    if (cc == MQCC_FAILED) return 1;
    MQMD md = MQMD_DEFAULT;
    md.Version = MQMD_VERSION_2;
    std::memcpy(md.MsgId, argv[3], std::min(std::strlen(argv[3]), sizeof md.MsgId));
    md.MsgFlags = MQMF_SEGMENT;
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Version = MQPMO_VERSION_2;
    pmo.Options = MQPMO_LOGICAL_ORDER;
    for (int i = 0; i < segments; ++i) {
        MQPUT(hconn, hobj, &md, &pmo, static_cast<MQLONG>(data.size()),
              const_cast<char*>(data.data()), &cc, &rc);
        if (rc != MQRC_NONE) return 1;
    }
    // Ended without the last segment and without closing: a producer that went away.
    MQDISC(&hconn, &cc, &rc);
    return 0;
}
