/* Our declarations of MQ's channel definition (MQCD) for C and C++, by MQ's header name: what a
   client program passes through MQCNO.ClientConnOffset or ClientConnPtr to say which queue
   manager to reach. Includes <cmqc.h>.

   Written from the public MQI reference (field order, sizes and values), through
   ChannelStatistics (version 8 of the layout). Default values are initializer lists:
       MQCD cd = {MQCD_CLIENT_CONN_DEFAULT}; */
#ifndef ZOTMQ_CMQXC_H
#define ZOTMQ_CMQXC_H

#include "cmqc.h"

/* Channel definition, through ChannelStatistics (version 8 of the layout). No StrucId. */
typedef struct tagMQCD {
    MQCHAR ChannelName[20];
    MQLONG Version;
    MQLONG ChannelType;
    MQLONG TransportType;
    MQCHAR Desc[64];
    MQCHAR QMgrName[48];
    MQCHAR XmitQName[48];
    MQCHAR ShortConnectionName[20];
    MQCHAR MCAName[20];
    MQCHAR ModeName[8];
    MQCHAR TpName[64];
    MQLONG BatchSize;
    MQLONG DiscInterval;
    MQLONG ShortRetryCount;
    MQLONG ShortRetryInterval;
    MQLONG LongRetryCount;
    MQLONG LongRetryInterval;
    MQCHAR SecurityExit[MQ_EXIT_NAME_LENGTH];
    MQCHAR MsgExit[MQ_EXIT_NAME_LENGTH];
    MQCHAR SendExit[MQ_EXIT_NAME_LENGTH];
    MQCHAR ReceiveExit[MQ_EXIT_NAME_LENGTH];
    MQLONG SeqNumberWrap;
    MQLONG MaxMsgLength;
    MQLONG PutAuthority;
    MQLONG DataConversion;
    MQCHAR SecurityUserData[32];
    MQCHAR MsgUserData[32];
    MQCHAR SendUserData[32];
    MQCHAR ReceiveUserData[32];
    /* version 2 */
    MQCHAR UserIdentifier[12];
    MQCHAR Password[12];
    MQCHAR MCAUserIdentifier[12];
    MQLONG MCAType;
    MQCHAR ConnectionName[264];
    MQCHAR RemoteUserIdentifier[12];
    MQCHAR RemotePassword[12];
    /* version 3 */
    MQCHAR MsgRetryExit[MQ_EXIT_NAME_LENGTH];
    MQCHAR MsgRetryUserData[32];
    MQLONG MsgRetryCount;
    MQLONG MsgRetryInterval;
    /* version 4 */
    MQLONG HeartbeatInterval;
    MQLONG BatchInterval;
    MQLONG NonPersistentMsgSpeed;
    MQLONG StrucLength;
    MQLONG ExitNameLength;
    MQLONG ExitDataLength;
    MQLONG MsgExitsDefined;
    MQLONG SendExitsDefined;
    MQLONG ReceiveExitsDefined;
    MQPTR MsgExitPtr;
    MQPTR MsgUserDataPtr;
    MQPTR SendExitPtr;
    MQPTR SendUserDataPtr;
    MQPTR ReceiveExitPtr;
    MQPTR ReceiveUserDataPtr;
    /* version 5 */
    MQPTR ClusterPtr;
    MQLONG ClustersDefined;
    MQLONG NetworkPriority;
    /* version 6 */
    MQLONG LongMCAUserIdLength;
    MQLONG LongRemoteUserIdLength;
    MQPTR LongMCAUserIdPtr;
    MQPTR LongRemoteUserIdPtr;
    MQBYTE40 MCASecurityId;
    MQBYTE40 RemoteSecurityId;
    /* version 7 */
    MQCHAR SSLCipherSpec[32];
    MQPTR SSLPeerNamePtr;
    MQLONG SSLPeerNameLength;
    MQLONG SSLClientAuth;
    MQLONG KeepAliveInterval;
    MQCHAR LocalAddress[48];
    MQLONG BatchHeartbeat;
    /* version 8 */
    MQLONG HdrCompList[2];
    MQLONG MsgCompList[16];
    MQLONG CLWLChannelRank;
    MQLONG CLWLChannelPriority;
    MQLONG CLWLChannelWeight;
    MQLONG ChannelMonitoring;
    MQLONG ChannelStatistics;
} MQCD;
typedef MQCD* PMQCD;


/* ----------------------------------------------------------------------------------------- */
/* Channel definition values */
/* ----------------------------------------------------------------------------------------- */
#define MQCD_VERSION_1 1
#define MQCD_VERSION_2 2
#define MQCD_VERSION_3 3
#define MQCD_VERSION_4 4
#define MQCD_VERSION_5 5
#define MQCD_VERSION_6 6
#define MQCD_VERSION_7 7
#define MQCD_VERSION_8 8
#define MQCD_CURRENT_VERSION 8 /* of this header's layout */

#define MQCHT_SENDER 1
#define MQCHT_SERVER 2
#define MQCHT_RECEIVER 3
#define MQCHT_REQUESTER 4
#define MQCHT_ALL 5
#define MQCHT_CLNTCONN 6
#define MQCHT_SVRCONN 7
#define MQCHT_CLUSRCVR 8
#define MQCHT_CLUSSDR 9
#define MQCHT_MQTT 10
#define MQCHT_AMQP 11

#define MQXPT_ALL (-1)
#define MQXPT_LOCAL 0
#define MQXPT_LU62 1
#define MQXPT_TCP 2
#define MQXPT_NETBIOS 3
#define MQXPT_SPX 4
#define MQXPT_DECNET 5
#define MQXPT_UDP 6

#define MQPA_DEFAULT 1
#define MQPA_CONTEXT 2
#define MQPA_ONLY_MCA 3
#define MQPA_ALTERNATE_OR_MCA 4
#define MQCDC_NO_SENDER_CONVERSION 0
#define MQCDC_SENDER_CONVERSION 1
#define MQMCAT_PROCESS 1
#define MQMCAT_THREAD 2
#define MQNPMS_NORMAL 1
#define MQNPMS_FAST 2
#define MQSCA_REQUIRED 0
#define MQSCA_OPTIONAL 1
#define MQKAI_AUTO (-1)
#define MQCOMPRESS_NOT_AVAILABLE (-1)
#define MQCOMPRESS_NONE 0
#define MQCOMPRESS_RLE 1
#define MQCOMPRESS_ZLIBFAST 2
#define MQCOMPRESS_ZLIBHIGH 4
#define MQMON_OFF 0
#define MQMON_ON 1

#define MQCD_LENGTH_1 984
#define MQCD_LENGTH_2 1312
#define MQCD_LENGTH_3 1480
#define MQCD_LENGTH_4 ZOTMQ_BY_PTR(1540, 1568)
#define MQCD_LENGTH_5 ZOTMQ_BY_PTR(1552, 1584)
#define MQCD_LENGTH_6 ZOTMQ_BY_PTR(1648, 1688)
#define MQCD_LENGTH_7 ZOTMQ_BY_PTR(1748, 1792)
#define MQCD_LENGTH_8 ZOTMQ_BY_PTR(1840, 1888)
#define MQCD_CURRENT_LENGTH MQCD_LENGTH_8 /* of this header's layout */

/* The defaults: the general channel (MQCD_DEFAULT) and the client connection
   (MQCD_CLIENT_CONN_DEFAULT) differ in type, transport, heartbeat and the first entry of the
   compression lists. */
#define ZOTMQ_CD_INIT(type, transport, heartbeat, compress)                                   \
    {0}, MQCD_VERSION_6, type, transport, {0}, {0}, {0}, {0}, {0}, {0}, {0}, 50, 6000, 10, 60, \
        999999999, 1200, {0}, {0}, {0}, {0}, 999999999, 4194304, MQPA_DEFAULT,               \
        MQCDC_NO_SENDER_CONVERSION, {0}, {0}, {0}, {0}, {0}, {0}, {0}, MQMCAT_PROCESS, {0},   \
        {0}, {0}, {0}, {0}, 10, 1000, heartbeat, 0, MQNPMS_FAST, MQCD_CURRENT_LENGTH,         \
        MQ_EXIT_NAME_LENGTH, MQ_EXIT_DATA_LENGTH, 0, 0, 0, NULL, NULL, NULL, NULL, NULL, NULL,  \
        NULL, 0, 0, 0, 0, NULL, NULL, {0}, {0}, {0}, NULL, 0, MQSCA_REQUIRED, MQKAI_AUTO, {0},  \
        0, {compress, MQCOMPRESS_NOT_AVAILABLE},                                              \
        {compress, ZOTMQ_NOT_AVAILABLE_5, ZOTMQ_NOT_AVAILABLE_5, ZOTMQ_NOT_AVAILABLE_5}, 0, 0, \
        50, MQMON_OFF, MQMON_OFF
#define ZOTMQ_NOT_AVAILABLE_5                                                                 \
    MQCOMPRESS_NOT_AVAILABLE, MQCOMPRESS_NOT_AVAILABLE, MQCOMPRESS_NOT_AVAILABLE,             \
        MQCOMPRESS_NOT_AVAILABLE, MQCOMPRESS_NOT_AVAILABLE
#define ZOTMQ_CD_GENERAL_INIT ZOTMQ_CD_INIT(MQCHT_SENDER, MQXPT_LU62, 300, MQCOMPRESS_NONE)
#define ZOTMQ_CD_CLIENT_INIT                                                                  \
    ZOTMQ_CD_INIT(MQCHT_CLNTCONN, MQXPT_TCP, 1, MQCOMPRESS_NOT_AVAILABLE)

#ifndef ZOTMQ_TYPED_DEFAULTS
#define MQCD_DEFAULT ZOTMQ_CD_GENERAL_INIT
#define MQCD_CLIENT_CONN_DEFAULT ZOTMQ_CD_CLIENT_INIT
#endif

#endif /* ZOTMQ_CMQXC_H */
