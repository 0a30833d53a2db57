// Our declarations of the Message Queue Interface (MQI): the elementary types, the structures
// passed to the calls, their published default values, the constants a driver and a queue
// manager use, and the calls themselves (library libmqm).
//
// Written from the public MQI reference: field order, sizes and values follow it so that code
// written for MQ compiles and behaves the same against this header. Layouts use natural C
// alignment and no packing; the static assertions at the end pin the documented lengths and
// a few offsets on 32- and 64-bit targets.
//
// Default values are typed constants, usable as in MQ's C samples:
//     MQMD md = {MQMD_DEFAULT};        or        MQMD md = MQMD_DEFAULT;
// Identifier and format values (MQMI_NONE, MQFMT_NONE, MQMD_STRUC_ID...) are byte arrays for
// memcpy into the fixed-width fields; character fields are never NUL-terminated by MQ.
#pragma once

#include <cstddef>
#include <cstdint>

#define MQM_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------------------------
// Elementary types. MQLONG and the handles are 32 bits on every platform (never `long`).
// ---------------------------------------------------------------------------------------------
typedef int32_t MQLONG;
typedef uint32_t MQULONG;
typedef int8_t MQINT8;
typedef uint8_t MQUINT8;
typedef int16_t MQINT16;
typedef uint16_t MQUINT16;
typedef int32_t MQINT32;
typedef uint32_t MQUINT32;
typedef int64_t MQINT64;
typedef uint64_t MQUINT64;
typedef float MQFLOAT32;
typedef double MQFLOAT64;
typedef MQLONG MQBOOL;
typedef MQLONG MQHCONN;
typedef MQLONG MQHOBJ;
typedef MQINT64 MQHMSG;
typedef void* MQPTR;
typedef void MQVOID;
typedef char MQCHAR;
typedef unsigned char MQBYTE;

typedef MQCHAR MQCHAR4[4];
typedef MQCHAR MQCHAR8[8];
typedef MQCHAR MQCHAR12[12];
typedef MQCHAR MQCHAR16[16];
typedef MQCHAR MQCHAR20[20];
typedef MQCHAR MQCHAR28[28];
typedef MQCHAR MQCHAR32[32];
typedef MQCHAR MQCHAR48[48];
typedef MQCHAR MQCHAR64[64];
typedef MQCHAR MQCHAR128[128];
typedef MQCHAR MQCHAR256[256];
typedef MQCHAR MQCHAR264[264];
typedef MQBYTE MQBYTE8[8];
typedef MQBYTE MQBYTE16[16];
typedef MQBYTE MQBYTE24[24];
typedef MQBYTE MQBYTE32[32];
typedef MQBYTE MQBYTE40[40];
typedef MQBYTE MQBYTE64[64];
typedef MQBYTE MQBYTE128[128];

typedef MQLONG* PMQLONG;
typedef MQHCONN* PMQHCONN;
typedef MQHOBJ* PMQHOBJ;
typedef MQCHAR* PMQCHAR;
typedef MQBYTE* PMQBYTE;
typedef MQVOID* PMQVOID;
typedef MQPTR* PMQPTR;

// ---------------------------------------------------------------------------------------------
// Field lengths
// ---------------------------------------------------------------------------------------------
inline constexpr MQLONG MQ_Q_NAME_LENGTH = 48;
inline constexpr MQLONG MQ_Q_MGR_NAME_LENGTH = 48;
inline constexpr MQLONG MQ_CHANNEL_NAME_LENGTH = 20;
inline constexpr MQLONG MQ_CHANNEL_DESC_LENGTH = 64;
inline constexpr MQLONG MQ_CONN_NAME_LENGTH = 264;
inline constexpr MQLONG MQ_SHORT_CONN_NAME_LENGTH = 20;
inline constexpr MQLONG MQ_MCA_NAME_LENGTH = 20;
inline constexpr MQLONG MQ_MODE_NAME_LENGTH = 8;
inline constexpr MQLONG MQ_TP_NAME_LENGTH = 64;
inline constexpr MQLONG MQ_EXIT_NAME_LENGTH = 128;  // Windows and UNIX-like platforms
inline constexpr MQLONG MQ_EXIT_DATA_LENGTH = 32;
inline constexpr MQLONG MQ_USER_ID_LENGTH = 12;
inline constexpr MQLONG MQ_PASSWORD_LENGTH = 12;
inline constexpr MQLONG MQ_MSG_ID_LENGTH = 24;
inline constexpr MQLONG MQ_CORREL_ID_LENGTH = 24;
inline constexpr MQLONG MQ_GROUP_ID_LENGTH = 24;
inline constexpr MQLONG MQ_CONN_TAG_LENGTH = 128;
inline constexpr MQLONG MQ_CONNECTION_ID_LENGTH = 24;
inline constexpr MQLONG MQ_ACCOUNTING_TOKEN_LENGTH = 32;
inline constexpr MQLONG MQ_APPL_IDENTITY_DATA_LENGTH = 32;
inline constexpr MQLONG MQ_PUT_APPL_NAME_LENGTH = 28;
inline constexpr MQLONG MQ_APPL_NAME_LENGTH = 28;
inline constexpr MQLONG MQ_APPL_ORIGIN_DATA_LENGTH = 4;
inline constexpr MQLONG MQ_FORMAT_LENGTH = 8;
inline constexpr MQLONG MQ_PUT_DATE_LENGTH = 8;
inline constexpr MQLONG MQ_PUT_TIME_LENGTH = 8;
inline constexpr MQLONG MQ_MSG_TOKEN_LENGTH = 16;
inline constexpr MQLONG MQ_SECURITY_ID_LENGTH = 40;
inline constexpr MQLONG MQ_SSL_CIPHER_SPEC_LENGTH = 32;
inline constexpr MQLONG MQ_LOCAL_ADDRESS_LENGTH = 48;

// ---------------------------------------------------------------------------------------------
// Structures, in MQ's field order.
// ---------------------------------------------------------------------------------------------

// Variable-length string (used by MQOD version 4).
struct MQCHARV {
    MQPTR VSPtr;
    MQLONG VSOffset;
    MQLONG VSBufSize;
    MQLONG VSLength;
    MQLONG VSCCSID;
};

// Connect options (MQCONNX), through version 5.
struct MQCNO {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Options;
    // version 2
    MQLONG ClientConnOffset;  // from the start of this structure to an MQCD; may be negative
    MQPTR ClientConnPtr;      // an MQCD; only one of offset and pointer may be set
    // version 3
    MQBYTE128 ConnTag;
    // version 4
    MQPTR SSLConfigPtr;
    MQLONG SSLConfigOffset;
    // version 5
    MQBYTE24 ConnectionId;  // output
    MQLONG SecurityParmsOffset;
    MQPTR SecurityParmsPtr;
};
typedef MQCNO* PMQCNO;

// Channel definition, through ChannelStatistics (version 8 of the layout). No StrucId.
struct MQCD {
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
    // version 2
    MQCHAR UserIdentifier[12];
    MQCHAR Password[12];
    MQCHAR MCAUserIdentifier[12];
    MQLONG MCAType;
    MQCHAR ConnectionName[264];
    MQCHAR RemoteUserIdentifier[12];
    MQCHAR RemotePassword[12];
    // version 3
    MQCHAR MsgRetryExit[MQ_EXIT_NAME_LENGTH];
    MQCHAR MsgRetryUserData[32];
    MQLONG MsgRetryCount;
    MQLONG MsgRetryInterval;
    // version 4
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
    // version 5
    MQPTR ClusterPtr;
    MQLONG ClustersDefined;
    MQLONG NetworkPriority;
    // version 6
    MQLONG LongMCAUserIdLength;
    MQLONG LongRemoteUserIdLength;
    MQPTR LongMCAUserIdPtr;
    MQPTR LongRemoteUserIdPtr;
    MQBYTE40 MCASecurityId;
    MQBYTE40 RemoteSecurityId;
    // version 7
    MQCHAR SSLCipherSpec[32];
    MQPTR SSLPeerNamePtr;
    MQLONG SSLPeerNameLength;
    MQLONG SSLClientAuth;
    MQLONG KeepAliveInterval;
    MQCHAR LocalAddress[48];
    MQLONG BatchHeartbeat;
    // version 8
    MQLONG HdrCompList[2];
    MQLONG MsgCompList[16];
    MQLONG CLWLChannelRank;
    MQLONG CLWLChannelPriority;
    MQLONG CLWLChannelWeight;
    MQLONG ChannelMonitoring;
    MQLONG ChannelStatistics;
};
typedef MQCD* PMQCD;

// Object descriptor, through version 4.
struct MQOD {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG ObjectType;
    MQCHAR48 ObjectName;
    MQCHAR48 ObjectQMgrName;
    MQCHAR48 DynamicQName;
    MQCHAR12 AlternateUserId;
    // version 2
    MQLONG RecsPresent;
    MQLONG KnownDestCount;    // output
    MQLONG UnknownDestCount;  // output
    MQLONG InvalidDestCount;  // output
    MQLONG ObjectRecOffset;
    MQLONG ResponseRecOffset;
    MQPTR ObjectRecPtr;
    MQPTR ResponseRecPtr;
    // version 3
    MQBYTE40 AlternateSecurityId;
    MQCHAR48 ResolvedQName;     // output
    MQCHAR48 ResolvedQMgrName;  // output
    // version 4
    MQCHARV ObjectString;
    MQCHARV SelectionString;
    MQCHARV ResObjectString;
    MQLONG ResolvedType;
};
typedef MQOD* PMQOD;

// Message descriptor, versions 1 and 2 (no pointers: the same layout everywhere).
struct MQMD {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Report;
    MQLONG MsgType;
    MQLONG Expiry;
    MQLONG Feedback;
    MQLONG Encoding;
    MQLONG CodedCharSetId;
    MQCHAR8 Format;
    MQLONG Priority;
    MQLONG Persistence;
    MQBYTE24 MsgId;
    MQBYTE24 CorrelId;
    MQLONG BackoutCount;
    MQCHAR48 ReplyToQ;
    MQCHAR48 ReplyToQMgr;
    MQCHAR12 UserIdentifier;
    MQBYTE32 AccountingToken;
    MQCHAR32 ApplIdentityData;
    MQLONG PutApplType;
    MQCHAR28 PutApplName;
    MQCHAR8 PutDate;  // YYYYMMDD, GMT
    MQCHAR8 PutTime;  // HHMMSSTH, GMT
    MQCHAR4 ApplOriginData;
    // version 2
    MQBYTE24 GroupId;
    MQLONG MsgSeqNumber;
    MQLONG Offset;
    MQLONG MsgFlags;
    MQLONG OriginalLength;
};
typedef MQMD* PMQMD;

// Message-descriptor extension: the version-2 fields carried in front of a message's data.
struct MQMDE {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG StrucLength;
    MQLONG Encoding;
    MQLONG CodedCharSetId;
    MQCHAR8 Format;
    MQLONG Flags;
    MQBYTE24 GroupId;
    MQLONG MsgSeqNumber;
    MQLONG Offset;
    MQLONG MsgFlags;
    MQLONG OriginalLength;
};
typedef MQMDE* PMQMDE;

// Put-message options, versions 1 and 2.
struct MQPMO {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Options;
    MQLONG Timeout;  // reserved
    MQHOBJ Context;
    MQLONG KnownDestCount;      // output
    MQLONG UnknownDestCount;    // output
    MQLONG InvalidDestCount;    // output
    MQCHAR48 ResolvedQName;     // output
    MQCHAR48 ResolvedQMgrName;  // output
    // version 2
    MQLONG RecsPresent;
    MQLONG PutMsgRecFields;
    MQLONG PutMsgRecOffset;
    MQLONG ResponseRecOffset;
    MQPTR PutMsgRecPtr;
    MQPTR ResponseRecPtr;
};
typedef MQPMO* PMQPMO;

// Get-message options, through version 3 (ReturnedLength). No pointers.
struct MQGMO {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Options;
    MQLONG WaitInterval;  // milliseconds; MQWI_UNLIMITED waits for ever
    MQLONG Signal1;
    MQLONG Signal2;
    MQCHAR48 ResolvedQName;  // output
    // version 2
    MQLONG MatchOptions;
    MQCHAR GroupStatus;    // output
    MQCHAR SegmentStatus;  // output
    MQCHAR Segmentation;   // output
    MQCHAR Reserved1;
    // version 3
    MQBYTE16 MsgToken;
    MQLONG ReturnedLength;  // output
};
typedef MQGMO* PMQGMO;

// ---------------------------------------------------------------------------------------------
// Completion and reason codes
// ---------------------------------------------------------------------------------------------
inline constexpr MQLONG MQCC_OK = 0;
inline constexpr MQLONG MQCC_WARNING = 1;
inline constexpr MQLONG MQCC_FAILED = 2;
inline constexpr MQLONG MQCC_UNKNOWN = -1;

inline constexpr MQLONG MQRC_NONE = 0;
inline constexpr MQLONG MQRC_ALREADY_CONNECTED = 2002;
inline constexpr MQLONG MQRC_BACKED_OUT = 2003;
inline constexpr MQLONG MQRC_BUFFER_ERROR = 2004;
inline constexpr MQLONG MQRC_BUFFER_LENGTH_ERROR = 2005;
inline constexpr MQLONG MQRC_CONNECTION_BROKEN = 2009;
inline constexpr MQLONG MQRC_DATA_LENGTH_ERROR = 2010;
inline constexpr MQLONG MQRC_DYNAMIC_Q_NAME_ERROR = 2011;
inline constexpr MQLONG MQRC_EXPIRY_ERROR = 2013;
inline constexpr MQLONG MQRC_GET_INHIBITED = 2016;
inline constexpr MQLONG MQRC_HANDLE_NOT_AVAILABLE = 2017;
inline constexpr MQLONG MQRC_HCONN_ERROR = 2018;
inline constexpr MQLONG MQRC_HOBJ_ERROR = 2019;
inline constexpr MQLONG MQRC_SYNCPOINT_LIMIT_REACHED = 2024;
inline constexpr MQLONG MQRC_MAX_CONNS_LIMIT_REACHED = 2025;
inline constexpr MQLONG MQRC_MD_ERROR = 2026;
inline constexpr MQLONG MQRC_MISSING_REPLY_TO_Q = 2027;
inline constexpr MQLONG MQRC_MSG_TYPE_ERROR = 2029;
inline constexpr MQLONG MQRC_MSG_TOO_BIG_FOR_Q = 2030;
inline constexpr MQLONG MQRC_MSG_TOO_BIG_FOR_Q_MGR = 2031;
inline constexpr MQLONG MQRC_NO_MSG_AVAILABLE = 2033;
inline constexpr MQLONG MQRC_NOT_AUTHORIZED = 2035;
inline constexpr MQLONG MQRC_NOT_OPEN_FOR_BROWSE = 2036;
inline constexpr MQLONG MQRC_NOT_OPEN_FOR_INPUT = 2037;
inline constexpr MQLONG MQRC_NOT_OPEN_FOR_INQUIRE = 2038;
inline constexpr MQLONG MQRC_NOT_OPEN_FOR_OUTPUT = 2039;
inline constexpr MQLONG MQRC_NOT_OPEN_FOR_SET = 2040;
inline constexpr MQLONG MQRC_OBJECT_CHANGED = 2041;
inline constexpr MQLONG MQRC_OBJECT_IN_USE = 2042;
inline constexpr MQLONG MQRC_OBJECT_TYPE_ERROR = 2043;
inline constexpr MQLONG MQRC_OD_ERROR = 2044;
inline constexpr MQLONG MQRC_OPTION_NOT_VALID_FOR_TYPE = 2045;
inline constexpr MQLONG MQRC_OPTIONS_ERROR = 2046;
inline constexpr MQLONG MQRC_PERSISTENCE_ERROR = 2047;
inline constexpr MQLONG MQRC_PERSISTENT_NOT_ALLOWED = 2048;
inline constexpr MQLONG MQRC_PRIORITY_EXCEEDS_MAXIMUM = 2049;
inline constexpr MQLONG MQRC_PRIORITY_ERROR = 2050;
inline constexpr MQLONG MQRC_PUT_INHIBITED = 2051;
inline constexpr MQLONG MQRC_Q_DELETED = 2052;
inline constexpr MQLONG MQRC_Q_FULL = 2053;
inline constexpr MQLONG MQRC_Q_MGR_NAME_ERROR = 2058;
inline constexpr MQLONG MQRC_Q_MGR_NOT_AVAILABLE = 2059;
inline constexpr MQLONG MQRC_SECURITY_ERROR = 2063;
inline constexpr MQLONG MQRC_STORAGE_NOT_AVAILABLE = 2071;
inline constexpr MQLONG MQRC_TRUNCATED_MSG_ACCEPTED = 2079;
inline constexpr MQLONG MQRC_TRUNCATED_MSG_FAILED = 2080;
inline constexpr MQLONG MQRC_UNKNOWN_ALIAS_BASE_Q = 2082;
inline constexpr MQLONG MQRC_UNKNOWN_OBJECT_NAME = 2085;
inline constexpr MQLONG MQRC_UNKNOWN_OBJECT_Q_MGR = 2086;
inline constexpr MQLONG MQRC_UNKNOWN_REMOTE_Q_MGR = 2087;
inline constexpr MQLONG MQRC_WAIT_INTERVAL_ERROR = 2090;
inline constexpr MQLONG MQRC_OBJECT_DAMAGED = 2101;
inline constexpr MQLONG MQRC_RESOURCE_PROBLEM = 2102;
inline constexpr MQLONG MQRC_CNO_ERROR = 2139;
inline constexpr MQLONG MQRC_OBJECT_NAME_ERROR = 2152;
inline constexpr MQLONG MQRC_Q_MGR_QUIESCING = 2161;
inline constexpr MQLONG MQRC_Q_MGR_STOPPING = 2162;
inline constexpr MQLONG MQRC_PMO_ERROR = 2173;
inline constexpr MQLONG MQRC_REMOTE_Q_NAME_ERROR = 2184;
inline constexpr MQLONG MQRC_INCONSISTENT_PERSISTENCE = 2185;
inline constexpr MQLONG MQRC_GMO_ERROR = 2186;
inline constexpr MQLONG MQRC_STORAGE_MEDIUM_FULL = 2192;
inline constexpr MQLONG MQRC_UNEXPECTED_ERROR = 2195;
inline constexpr MQLONG MQRC_CONNECTION_QUIESCING = 2202;
inline constexpr MQLONG MQRC_CONNECTION_STOPPING = 2203;
inline constexpr MQLONG MQRC_MSG_ID_ERROR = 2206;
inline constexpr MQLONG MQRC_CORREL_ID_ERROR = 2207;
inline constexpr MQLONG MQRC_CALL_IN_PROGRESS = 2219;
inline constexpr MQLONG MQRC_INCOMPLETE_GROUP = 2241;
inline constexpr MQLONG MQRC_INCOMPLETE_MSG = 2242;
inline constexpr MQLONG MQRC_INCONSISTENT_UOW = 2245;
inline constexpr MQLONG MQRC_MATCH_OPTIONS_ERROR = 2247;
inline constexpr MQLONG MQRC_MSG_FLAGS_ERROR = 2249;
inline constexpr MQLONG MQRC_MSG_SEQ_NUMBER_ERROR = 2250;
inline constexpr MQLONG MQRC_OFFSET_ERROR = 2251;
inline constexpr MQLONG MQRC_ORIGINAL_LENGTH_ERROR = 2252;
inline constexpr MQLONG MQRC_SEGMENT_LENGTH_ZERO = 2253;
inline constexpr MQLONG MQRC_UOW_NOT_AVAILABLE = 2255;
inline constexpr MQLONG MQRC_WRONG_GMO_VERSION = 2256;
inline constexpr MQLONG MQRC_WRONG_MD_VERSION = 2257;
inline constexpr MQLONG MQRC_GROUP_ID_ERROR = 2258;
inline constexpr MQLONG MQRC_CD_ERROR = 2277;
inline constexpr MQLONG MQRC_CLIENT_CONN_ERROR = 2278;
inline constexpr MQLONG MQRC_HOST_NOT_AVAILABLE = 2538;
inline constexpr MQLONG MQRC_UNKNOWN_CHANNEL_NAME = 2540;
inline constexpr MQLONG MQRC_RECONNECTING = 2544;
inline constexpr MQLONG MQRC_RECONNECTED = 2545;
inline constexpr MQLONG MQRC_RECONNECT_FAILED = 2548;

// ---------------------------------------------------------------------------------------------
// Handles, object types, close options
// ---------------------------------------------------------------------------------------------
inline constexpr MQHCONN MQHC_DEF_HCONN = 0;
inline constexpr MQHCONN MQHC_UNUSABLE_HCONN = -1;
inline constexpr MQHOBJ MQHO_NONE = 0;
inline constexpr MQHOBJ MQHO_UNUSABLE_HOBJ = -1;
inline constexpr MQHMSG MQHM_NONE = 0;
inline constexpr MQHMSG MQHM_UNUSABLE_HMSG = -1;

inline constexpr MQLONG MQCO_NONE = 0;
inline constexpr MQLONG MQCO_DELETE = 1;
inline constexpr MQLONG MQCO_DELETE_PURGE = 2;

inline constexpr MQLONG MQOT_NONE = 0;
inline constexpr MQLONG MQOT_Q = 1;
inline constexpr MQLONG MQOT_NAMELIST = 2;
inline constexpr MQLONG MQOT_PROCESS = 3;
inline constexpr MQLONG MQOT_STORAGE_CLASS = 4;
inline constexpr MQLONG MQOT_Q_MGR = 5;
inline constexpr MQLONG MQOT_CHANNEL = 6;
inline constexpr MQLONG MQOT_AUTH_INFO = 7;
inline constexpr MQLONG MQOT_TOPIC = 8;

// ---------------------------------------------------------------------------------------------
// Connect options
// ---------------------------------------------------------------------------------------------
inline constexpr MQLONG MQCNO_VERSION_1 = 1;
inline constexpr MQLONG MQCNO_VERSION_2 = 2;
inline constexpr MQLONG MQCNO_VERSION_3 = 3;
inline constexpr MQLONG MQCNO_VERSION_4 = 4;
inline constexpr MQLONG MQCNO_VERSION_5 = 5;
inline constexpr MQLONG MQCNO_CURRENT_VERSION = 5;  // of this header's layout

inline constexpr MQLONG MQCNO_NONE = 0x0;
inline constexpr MQLONG MQCNO_STANDARD_BINDING = 0x0;
inline constexpr MQLONG MQCNO_FASTPATH_BINDING = 0x1;
inline constexpr MQLONG MQCNO_SERIALIZE_CONN_TAG_Q_MGR = 0x2;
inline constexpr MQLONG MQCNO_SERIALIZE_CONN_TAG_QSG = 0x4;
inline constexpr MQLONG MQCNO_RESTRICT_CONN_TAG_Q_MGR = 0x8;
inline constexpr MQLONG MQCNO_RESTRICT_CONN_TAG_QSG = 0x10;
inline constexpr MQLONG MQCNO_HANDLE_SHARE_NONE = 0x20;
inline constexpr MQLONG MQCNO_HANDLE_SHARE_BLOCK = 0x40;
inline constexpr MQLONG MQCNO_HANDLE_SHARE_NO_BLOCK = 0x80;
inline constexpr MQLONG MQCNO_SHARED_BINDING = 0x100;
inline constexpr MQLONG MQCNO_ISOLATED_BINDING = 0x200;
inline constexpr MQLONG MQCNO_LOCAL_BINDING = 0x400;
inline constexpr MQLONG MQCNO_CLIENT_BINDING = 0x800;
inline constexpr MQLONG MQCNO_ACCOUNTING_MQI_ENABLED = 0x1000;
inline constexpr MQLONG MQCNO_ACCOUNTING_MQI_DISABLED = 0x2000;
inline constexpr MQLONG MQCNO_ACCOUNTING_Q_ENABLED = 0x4000;
inline constexpr MQLONG MQCNO_ACCOUNTING_Q_DISABLED = 0x8000;
inline constexpr MQLONG MQCNO_NO_CONV_SHARING = 0x10000;
inline constexpr MQLONG MQCNO_ALL_CONVS_SHARE = 0x40000;
inline constexpr MQLONG MQCNO_CD_FOR_OUTPUT_ONLY = 0x80000;
inline constexpr MQLONG MQCNO_USE_CD_SELECTION = 0x100000;
inline constexpr MQLONG MQCNO_RECONNECT_AS_DEF = 0x0;
inline constexpr MQLONG MQCNO_RECONNECT = 0x1000000;
inline constexpr MQLONG MQCNO_RECONNECT_DISABLED = 0x2000000;
inline constexpr MQLONG MQCNO_RECONNECT_Q_MGR = 0x4000000;

// ---------------------------------------------------------------------------------------------
// Channel definition values
// ---------------------------------------------------------------------------------------------
inline constexpr MQLONG MQCD_VERSION_1 = 1;
inline constexpr MQLONG MQCD_VERSION_2 = 2;
inline constexpr MQLONG MQCD_VERSION_3 = 3;
inline constexpr MQLONG MQCD_VERSION_4 = 4;
inline constexpr MQLONG MQCD_VERSION_5 = 5;
inline constexpr MQLONG MQCD_VERSION_6 = 6;
inline constexpr MQLONG MQCD_VERSION_7 = 7;
inline constexpr MQLONG MQCD_VERSION_8 = 8;
inline constexpr MQLONG MQCD_CURRENT_VERSION = 8;  // of this header's layout

inline constexpr MQLONG MQCHT_SENDER = 1;
inline constexpr MQLONG MQCHT_SERVER = 2;
inline constexpr MQLONG MQCHT_RECEIVER = 3;
inline constexpr MQLONG MQCHT_REQUESTER = 4;
inline constexpr MQLONG MQCHT_ALL = 5;
inline constexpr MQLONG MQCHT_CLNTCONN = 6;
inline constexpr MQLONG MQCHT_SVRCONN = 7;
inline constexpr MQLONG MQCHT_CLUSRCVR = 8;
inline constexpr MQLONG MQCHT_CLUSSDR = 9;
inline constexpr MQLONG MQCHT_MQTT = 10;
inline constexpr MQLONG MQCHT_AMQP = 11;

inline constexpr MQLONG MQXPT_ALL = -1;
inline constexpr MQLONG MQXPT_LOCAL = 0;
inline constexpr MQLONG MQXPT_LU62 = 1;
inline constexpr MQLONG MQXPT_TCP = 2;
inline constexpr MQLONG MQXPT_NETBIOS = 3;
inline constexpr MQLONG MQXPT_SPX = 4;
inline constexpr MQLONG MQXPT_DECNET = 5;
inline constexpr MQLONG MQXPT_UDP = 6;

inline constexpr MQLONG MQPA_DEFAULT = 1;
inline constexpr MQLONG MQPA_CONTEXT = 2;
inline constexpr MQLONG MQPA_ONLY_MCA = 3;
inline constexpr MQLONG MQPA_ALTERNATE_OR_MCA = 4;
inline constexpr MQLONG MQCDC_NO_SENDER_CONVERSION = 0;
inline constexpr MQLONG MQCDC_SENDER_CONVERSION = 1;
inline constexpr MQLONG MQMCAT_PROCESS = 1;
inline constexpr MQLONG MQMCAT_THREAD = 2;
inline constexpr MQLONG MQNPMS_NORMAL = 1;
inline constexpr MQLONG MQNPMS_FAST = 2;
inline constexpr MQLONG MQSCA_REQUIRED = 0;
inline constexpr MQLONG MQSCA_OPTIONAL = 1;
inline constexpr MQLONG MQKAI_AUTO = -1;
inline constexpr MQLONG MQCOMPRESS_NOT_AVAILABLE = -1;
inline constexpr MQLONG MQCOMPRESS_NONE = 0;
inline constexpr MQLONG MQCOMPRESS_RLE = 1;
inline constexpr MQLONG MQCOMPRESS_ZLIBFAST = 2;
inline constexpr MQLONG MQCOMPRESS_ZLIBHIGH = 4;
inline constexpr MQLONG MQMON_OFF = 0;
inline constexpr MQLONG MQMON_ON = 1;

// ---------------------------------------------------------------------------------------------
// Object descriptor values and open options
// ---------------------------------------------------------------------------------------------
inline constexpr MQLONG MQOD_VERSION_1 = 1;
inline constexpr MQLONG MQOD_VERSION_2 = 2;
inline constexpr MQLONG MQOD_VERSION_3 = 3;
inline constexpr MQLONG MQOD_VERSION_4 = 4;
inline constexpr MQLONG MQOD_CURRENT_VERSION = 4;  // of this header's layout

inline constexpr MQLONG MQOO_BIND_AS_Q_DEF = 0x0;
inline constexpr MQLONG MQOO_READ_AHEAD_AS_Q_DEF = 0x0;
inline constexpr MQLONG MQOO_INPUT_AS_Q_DEF = 0x1;
inline constexpr MQLONG MQOO_INPUT_SHARED = 0x2;
inline constexpr MQLONG MQOO_INPUT_EXCLUSIVE = 0x4;
inline constexpr MQLONG MQOO_BROWSE = 0x8;
inline constexpr MQLONG MQOO_OUTPUT = 0x10;
inline constexpr MQLONG MQOO_INQUIRE = 0x20;
inline constexpr MQLONG MQOO_SET = 0x40;
inline constexpr MQLONG MQOO_SAVE_ALL_CONTEXT = 0x80;
inline constexpr MQLONG MQOO_PASS_IDENTITY_CONTEXT = 0x100;
inline constexpr MQLONG MQOO_PASS_ALL_CONTEXT = 0x200;
inline constexpr MQLONG MQOO_SET_IDENTITY_CONTEXT = 0x400;
inline constexpr MQLONG MQOO_SET_ALL_CONTEXT = 0x800;
inline constexpr MQLONG MQOO_ALTERNATE_USER_AUTHORITY = 0x1000;
inline constexpr MQLONG MQOO_FAIL_IF_QUIESCING = 0x2000;
inline constexpr MQLONG MQOO_BIND_ON_OPEN = 0x4000;
inline constexpr MQLONG MQOO_BIND_NOT_FIXED = 0x8000;
inline constexpr MQLONG MQOO_CO_OP = 0x20000;
inline constexpr MQLONG MQOO_RESOLVE_LOCAL_Q = 0x40000;
inline constexpr MQLONG MQOO_RESOLVE_LOCAL_TOPIC = 0x40000;
inline constexpr MQLONG MQOO_NO_READ_AHEAD = 0x80000;
inline constexpr MQLONG MQOO_READ_AHEAD = 0x100000;
inline constexpr MQLONG MQOO_BIND_ON_GROUP = 0x400000;

// ---------------------------------------------------------------------------------------------
// Message descriptor values
// ---------------------------------------------------------------------------------------------
inline constexpr MQLONG MQMD_VERSION_1 = 1;
inline constexpr MQLONG MQMD_VERSION_2 = 2;
inline constexpr MQLONG MQMD_CURRENT_VERSION = 2;
inline constexpr MQLONG MQMDE_VERSION_2 = 2;

inline constexpr MQLONG MQRO_NONE = 0x0;
inline constexpr MQLONG MQFB_NONE = 0;

inline constexpr MQLONG MQMT_REQUEST = 1;
inline constexpr MQLONG MQMT_REPLY = 2;
inline constexpr MQLONG MQMT_REPORT = 4;
inline constexpr MQLONG MQMT_DATAGRAM = 8;
inline constexpr MQLONG MQMT_SYSTEM_FIRST = 1;
inline constexpr MQLONG MQMT_SYSTEM_LAST = 65535;
inline constexpr MQLONG MQMT_APPL_FIRST = 65536;
inline constexpr MQLONG MQMT_APPL_LAST = 999999999;

inline constexpr MQLONG MQEI_UNLIMITED = -1;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline constexpr MQLONG MQENC_NATIVE = 0x111;
#else
inline constexpr MQLONG MQENC_NATIVE = 0x222;  // 546: little-endian integers and decimals
#endif

inline constexpr MQLONG MQCCSI_UNDEFINED = 0;
inline constexpr MQLONG MQCCSI_DEFAULT = 0;
inline constexpr MQLONG MQCCSI_Q_MGR = 0;
inline constexpr MQLONG MQCCSI_INHERIT = -2;
inline constexpr MQLONG MQCCSI_EMBEDDED = -1;
inline constexpr MQLONG MQCCSI_APPL = -3;
inline constexpr MQLONG MQCCSI_AS_PUBLISHED = -4;

inline constexpr MQLONG MQPRI_PRIORITY_AS_Q_DEF = -1;
inline constexpr MQLONG MQPRI_PRIORITY_AS_PARENT = -2;
inline constexpr MQLONG MQPRI_PRIORITY_AS_PUBLISHED = -3;

inline constexpr MQLONG MQPER_NOT_PERSISTENT = 0;
inline constexpr MQLONG MQPER_PERSISTENT = 1;
inline constexpr MQLONG MQPER_PERSISTENCE_AS_Q_DEF = 2;

inline constexpr MQLONG MQAT_NO_CONTEXT = 0;
inline constexpr MQLONG MQAT_UNIX = 6;

inline constexpr MQLONG MQMF_NONE = 0x0;
inline constexpr MQLONG MQMF_SEGMENTATION_INHIBITED = 0x0;
inline constexpr MQLONG MQMF_SEGMENTATION_ALLOWED = 0x1;
inline constexpr MQLONG MQMF_SEGMENT = 0x2;
inline constexpr MQLONG MQMF_LAST_SEGMENT = 0x4;
inline constexpr MQLONG MQMF_MSG_IN_GROUP = 0x8;
inline constexpr MQLONG MQMF_LAST_MSG_IN_GROUP = 0x10;
inline constexpr MQLONG MQMF_REJECT_UNSUP_MASK = 0x00000FFF;
inline constexpr MQLONG MQMF_ACCEPT_UNSUP_MASK = static_cast<MQLONG>(0xFFF00000u);
inline constexpr MQLONG MQMF_ACCEPT_UNSUP_IF_XMIT_MASK = 0x000FF000;

inline constexpr MQLONG MQOL_UNDEFINED = -1;

inline constexpr MQLONG MQMDEF_NONE = 0x0;

// Fixed-width values for memcpy into the descriptor fields (no terminator is part of them).
inline constexpr MQBYTE MQMI_NONE[24] = {};
inline constexpr MQBYTE MQCI_NONE[24] = {};
inline constexpr MQBYTE MQGI_NONE[24] = {};
inline constexpr MQBYTE MQACT_NONE[32] = {};
inline constexpr MQBYTE MQSID_NONE[40] = {};
inline constexpr MQBYTE MQCT_NONE[128] = {};
inline constexpr MQBYTE MQCONNID_NONE[24] = {};
inline constexpr MQBYTE MQMTOK_NONE[16] = {};
inline constexpr MQCHAR MQCI_NEW_SESSION[25] = "AMQ!NEW_SESSION_CORRELID";

inline constexpr MQCHAR MQFMT_NONE[9] = "        ";
inline constexpr MQCHAR MQFMT_STRING[9] = "MQSTR   ";
inline constexpr MQCHAR MQFMT_MD_EXTENSION[9] = "MQHMDE  ";
inline constexpr MQCHAR MQFMT_RF_HEADER_2[9] = "MQHRF2  ";
inline constexpr MQCHAR MQFMT_XMIT_Q_HEADER[9] = "MQXMIT  ";

// ---------------------------------------------------------------------------------------------
// Put-message options
// ---------------------------------------------------------------------------------------------
inline constexpr MQLONG MQPMO_VERSION_1 = 1;
inline constexpr MQLONG MQPMO_VERSION_2 = 2;
inline constexpr MQLONG MQPMO_CURRENT_VERSION = 2;  // of this header's layout

inline constexpr MQLONG MQPMO_NONE = 0x0;
inline constexpr MQLONG MQPMO_RESPONSE_AS_Q_DEF = 0x0;
inline constexpr MQLONG MQPMO_SYNCPOINT = 0x2;
inline constexpr MQLONG MQPMO_NO_SYNCPOINT = 0x4;
inline constexpr MQLONG MQPMO_DEFAULT_CONTEXT = 0x20;
inline constexpr MQLONG MQPMO_NEW_MSG_ID = 0x40;
inline constexpr MQLONG MQPMO_NEW_CORREL_ID = 0x80;
inline constexpr MQLONG MQPMO_PASS_IDENTITY_CONTEXT = 0x100;
inline constexpr MQLONG MQPMO_PASS_ALL_CONTEXT = 0x200;
inline constexpr MQLONG MQPMO_SET_IDENTITY_CONTEXT = 0x400;
inline constexpr MQLONG MQPMO_SET_ALL_CONTEXT = 0x800;
inline constexpr MQLONG MQPMO_ALTERNATE_USER_AUTHORITY = 0x1000;
inline constexpr MQLONG MQPMO_FAIL_IF_QUIESCING = 0x2000;
inline constexpr MQLONG MQPMO_NO_CONTEXT = 0x4000;
inline constexpr MQLONG MQPMO_LOGICAL_ORDER = 0x8000;
inline constexpr MQLONG MQPMO_ASYNC_RESPONSE = 0x10000;
inline constexpr MQLONG MQPMO_SYNC_RESPONSE = 0x20000;
inline constexpr MQLONG MQPMO_RESOLVE_LOCAL_Q = 0x40000;
inline constexpr MQLONG MQPMO_WARN_IF_NO_SUBS_MATCHED = 0x80000;
inline constexpr MQLONG MQPMO_RETAIN = 0x200000;
inline constexpr MQLONG MQPMO_MD_FOR_OUTPUT_ONLY = 0x800000;
inline constexpr MQLONG MQPMO_SCOPE_QMGR = 0x4000000;
inline constexpr MQLONG MQPMO_SUPPRESS_REPLYTO = 0x8000000;
inline constexpr MQLONG MQPMO_NOT_OWN_SUBS = 0x10000000;

inline constexpr MQLONG MQPMRF_NONE = 0x0;

// ---------------------------------------------------------------------------------------------
// Get-message options, match options, status characters
// ---------------------------------------------------------------------------------------------
inline constexpr MQLONG MQGMO_VERSION_1 = 1;
inline constexpr MQLONG MQGMO_VERSION_2 = 2;
inline constexpr MQLONG MQGMO_VERSION_3 = 3;
inline constexpr MQLONG MQGMO_CURRENT_VERSION = 3;  // of this header's layout

inline constexpr MQLONG MQGMO_NO_WAIT = 0x0;
inline constexpr MQLONG MQGMO_NONE = 0x0;
inline constexpr MQLONG MQGMO_WAIT = 0x1;
inline constexpr MQLONG MQGMO_SYNCPOINT = 0x2;
inline constexpr MQLONG MQGMO_NO_SYNCPOINT = 0x4;
inline constexpr MQLONG MQGMO_SET_SIGNAL = 0x8;
inline constexpr MQLONG MQGMO_BROWSE_FIRST = 0x10;
inline constexpr MQLONG MQGMO_BROWSE_NEXT = 0x20;
inline constexpr MQLONG MQGMO_ACCEPT_TRUNCATED_MSG = 0x40;
inline constexpr MQLONG MQGMO_MARK_SKIP_BACKOUT = 0x80;
inline constexpr MQLONG MQGMO_MSG_UNDER_CURSOR = 0x100;
inline constexpr MQLONG MQGMO_LOCK = 0x200;
inline constexpr MQLONG MQGMO_UNLOCK = 0x400;
inline constexpr MQLONG MQGMO_BROWSE_MSG_UNDER_CURSOR = 0x800;
inline constexpr MQLONG MQGMO_SYNCPOINT_IF_PERSISTENT = 0x1000;
inline constexpr MQLONG MQGMO_FAIL_IF_QUIESCING = 0x2000;
inline constexpr MQLONG MQGMO_CONVERT = 0x4000;
inline constexpr MQLONG MQGMO_LOGICAL_ORDER = 0x8000;
inline constexpr MQLONG MQGMO_COMPLETE_MSG = 0x10000;
inline constexpr MQLONG MQGMO_ALL_MSGS_AVAILABLE = 0x20000;
inline constexpr MQLONG MQGMO_ALL_SEGMENTS_AVAILABLE = 0x40000;
inline constexpr MQLONG MQGMO_MARK_BROWSE_HANDLE = 0x100000;
inline constexpr MQLONG MQGMO_MARK_BROWSE_CO_OP = 0x200000;
inline constexpr MQLONG MQGMO_UNMARK_BROWSE_CO_OP = 0x400000;
inline constexpr MQLONG MQGMO_UNMARK_BROWSE_HANDLE = 0x800000;
inline constexpr MQLONG MQGMO_UNMARKED_BROWSE_MSG = 0x1000000;
inline constexpr MQLONG MQGMO_PROPERTIES_FORCE_MQRFH2 = 0x2000000;
inline constexpr MQLONG MQGMO_NO_PROPERTIES = 0x4000000;
inline constexpr MQLONG MQGMO_PROPERTIES_IN_HANDLE = 0x8000000;
inline constexpr MQLONG MQGMO_PROPERTIES_COMPATIBILITY = 0x10000000;
inline constexpr MQLONG MQGMO_PROPERTIES_AS_Q_DEF = 0x0;

inline constexpr MQLONG MQWI_UNLIMITED = -1;
inline constexpr MQLONG MQRL_UNDEFINED = -1;

inline constexpr MQLONG MQMO_NONE = 0x0;
inline constexpr MQLONG MQMO_MATCH_MSG_ID = 0x1;
inline constexpr MQLONG MQMO_MATCH_CORREL_ID = 0x2;
inline constexpr MQLONG MQMO_MATCH_GROUP_ID = 0x4;
inline constexpr MQLONG MQMO_MATCH_MSG_SEQ_NUMBER = 0x8;
inline constexpr MQLONG MQMO_MATCH_OFFSET = 0x10;
inline constexpr MQLONG MQMO_MATCH_MSG_TOKEN = 0x20;

inline constexpr MQCHAR MQGS_NOT_IN_GROUP = ' ';
inline constexpr MQCHAR MQGS_MSG_IN_GROUP = 'G';
inline constexpr MQCHAR MQGS_LAST_MSG_IN_GROUP = 'L';
inline constexpr MQCHAR MQSS_NOT_A_SEGMENT = ' ';
inline constexpr MQCHAR MQSS_SEGMENT = 'S';
inline constexpr MQCHAR MQSS_LAST_SEGMENT = 'L';
inline constexpr MQCHAR MQSEG_INHIBITED = ' ';
inline constexpr MQCHAR MQSEG_ALLOWED = 'A';

// ---------------------------------------------------------------------------------------------
// Structure identifiers (4 characters, no terminator in the field)
// ---------------------------------------------------------------------------------------------
inline constexpr MQCHAR MQCNO_STRUC_ID[5] = "CNO ";
inline constexpr MQCHAR MQOD_STRUC_ID[5] = "OD  ";
inline constexpr MQCHAR MQMD_STRUC_ID[5] = "MD  ";
inline constexpr MQCHAR MQMDE_STRUC_ID[5] = "MDE ";
inline constexpr MQCHAR MQPMO_STRUC_ID[5] = "PMO ";
inline constexpr MQCHAR MQGMO_STRUC_ID[5] = "GMO ";

// ---------------------------------------------------------------------------------------------
// Structure lengths (MQxx_LENGTH_n: the length of version n). Pointer-bearing structures differ
// between 32- and 64-bit targets.
// ---------------------------------------------------------------------------------------------
namespace mqi_detail {
inline constexpr bool kPtr64 = sizeof(void*) == 8;
constexpr MQLONG ByPtr(MQLONG len32, MQLONG len64) { return kPtr64 ? len64 : len32; }
}  // namespace mqi_detail

inline constexpr MQLONG MQCNO_LENGTH_1 = 12;
inline constexpr MQLONG MQCNO_LENGTH_2 = mqi_detail::ByPtr(20, 24);
inline constexpr MQLONG MQCNO_LENGTH_3 = mqi_detail::ByPtr(148, 152);
inline constexpr MQLONG MQCNO_LENGTH_4 = mqi_detail::ByPtr(156, 168);
inline constexpr MQLONG MQCNO_LENGTH_5 = mqi_detail::ByPtr(188, 200);
inline constexpr MQLONG MQCNO_CURRENT_LENGTH = MQCNO_LENGTH_5;

inline constexpr MQLONG MQCD_LENGTH_1 = 984;
inline constexpr MQLONG MQCD_LENGTH_2 = 1312;
inline constexpr MQLONG MQCD_LENGTH_3 = 1480;
inline constexpr MQLONG MQCD_LENGTH_4 = mqi_detail::ByPtr(1540, 1568);
inline constexpr MQLONG MQCD_LENGTH_5 = mqi_detail::ByPtr(1552, 1584);
inline constexpr MQLONG MQCD_LENGTH_6 = mqi_detail::ByPtr(1648, 1688);
inline constexpr MQLONG MQCD_LENGTH_7 = mqi_detail::ByPtr(1748, 1792);
inline constexpr MQLONG MQCD_LENGTH_8 = mqi_detail::ByPtr(1840, 1888);
// The length of this header's layout (through ChannelStatistics), computed from it.
inline constexpr MQLONG MQCD_CURRENT_LENGTH = static_cast<MQLONG>(sizeof(MQCD));

inline constexpr MQLONG MQOD_LENGTH_1 = 168;
inline constexpr MQLONG MQOD_LENGTH_2 = mqi_detail::ByPtr(200, 208);
inline constexpr MQLONG MQOD_LENGTH_3 = mqi_detail::ByPtr(336, 344);
inline constexpr MQLONG MQOD_LENGTH_4 = mqi_detail::ByPtr(400, 424);
inline constexpr MQLONG MQOD_CURRENT_LENGTH = MQOD_LENGTH_4;

inline constexpr MQLONG MQMD_LENGTH_1 = 324;
inline constexpr MQLONG MQMD_LENGTH_2 = 364;
inline constexpr MQLONG MQMD_CURRENT_LENGTH = MQMD_LENGTH_2;
inline constexpr MQLONG MQMDE_LENGTH_2 = 72;

inline constexpr MQLONG MQPMO_LENGTH_1 = 128;
inline constexpr MQLONG MQPMO_LENGTH_2 = mqi_detail::ByPtr(152, 160);
inline constexpr MQLONG MQPMO_CURRENT_LENGTH = MQPMO_LENGTH_2;

inline constexpr MQLONG MQGMO_LENGTH_1 = 72;
inline constexpr MQLONG MQGMO_LENGTH_2 = 80;
inline constexpr MQLONG MQGMO_LENGTH_3 = 100;
inline constexpr MQLONG MQGMO_LENGTH_4 = 112;  // adds MsgHandle; not part of this layout
inline constexpr MQLONG MQGMO_CURRENT_LENGTH = MQGMO_LENGTH_3;

// ---------------------------------------------------------------------------------------------
// Default values of the structures, as MQ publishes them. Character fields not named are empty
// (zero bytes), identifiers are *_NONE (zero bytes), pointers null.
// ---------------------------------------------------------------------------------------------
namespace mqi_detail {
template <size_t N, size_t M>
constexpr void Fill(MQCHAR (&field)[N], const char (&text)[M]) {
    static_assert(M - 1 <= N, "text longer than the field");
    for (size_t i = 0; i < M - 1; ++i) field[i] = text[i];
}

constexpr MQCNO MakeCNO() {
    MQCNO v{};
    Fill(v.StrucId, MQCNO_STRUC_ID);
    v.Version = MQCNO_VERSION_1;
    v.Options = MQCNO_NONE;
    return v;
}

// The client-connection default; `client` false gives the general channel default.
constexpr MQCD MakeCD(bool client) {
    MQCD v{};
    v.Version = MQCD_VERSION_6;
    v.ChannelType = client ? MQCHT_CLNTCONN : MQCHT_SENDER;
    v.TransportType = client ? MQXPT_TCP : MQXPT_LU62;
    v.BatchSize = 50;
    v.DiscInterval = 6000;
    v.ShortRetryCount = 10;
    v.ShortRetryInterval = 60;
    v.LongRetryCount = 999999999;
    v.LongRetryInterval = 1200;
    v.SeqNumberWrap = 999999999;
    v.MaxMsgLength = 4194304;
    v.PutAuthority = MQPA_DEFAULT;
    v.DataConversion = MQCDC_NO_SENDER_CONVERSION;
    v.MCAType = MQMCAT_PROCESS;
    v.MsgRetryCount = 10;
    v.MsgRetryInterval = 1000;
    v.HeartbeatInterval = client ? 1 : 300;
    v.BatchInterval = 0;
    v.NonPersistentMsgSpeed = MQNPMS_FAST;
    v.StrucLength = MQCD_CURRENT_LENGTH;
    v.ExitNameLength = MQ_EXIT_NAME_LENGTH;
    v.ExitDataLength = MQ_EXIT_DATA_LENGTH;
    v.SSLClientAuth = MQSCA_REQUIRED;
    v.KeepAliveInterval = MQKAI_AUTO;
    for (auto& c : v.HdrCompList) c = MQCOMPRESS_NOT_AVAILABLE;
    for (auto& c : v.MsgCompList) c = MQCOMPRESS_NOT_AVAILABLE;
    if (!client) {
        v.HdrCompList[0] = MQCOMPRESS_NONE;
        v.MsgCompList[0] = MQCOMPRESS_NONE;
    }
    v.CLWLChannelWeight = 50;
    v.ChannelMonitoring = MQMON_OFF;
    v.ChannelStatistics = MQMON_OFF;
    return v;
}

constexpr MQCHARV MakeCHARV() {
    MQCHARV v{};
    v.VSCCSID = MQCCSI_APPL;
    return v;
}

constexpr MQOD MakeOD() {
    MQOD v{};
    Fill(v.StrucId, MQOD_STRUC_ID);
    v.Version = MQOD_VERSION_1;
    v.ObjectType = MQOT_Q;
    Fill(v.DynamicQName, "AMQ.*");
    v.ObjectString = MakeCHARV();
    v.SelectionString = MakeCHARV();
    v.ResObjectString = MakeCHARV();
    v.ResolvedType = MQOT_NONE;
    return v;
}

constexpr MQMD MakeMD() {
    MQMD v{};
    Fill(v.StrucId, MQMD_STRUC_ID);
    v.Version = MQMD_VERSION_1;
    v.Report = MQRO_NONE;
    v.MsgType = MQMT_DATAGRAM;
    v.Expiry = MQEI_UNLIMITED;
    v.Feedback = MQFB_NONE;
    v.Encoding = MQENC_NATIVE;
    v.CodedCharSetId = MQCCSI_Q_MGR;
    Fill(v.Format, MQFMT_NONE);
    v.Priority = MQPRI_PRIORITY_AS_Q_DEF;
    v.Persistence = MQPER_PERSISTENCE_AS_Q_DEF;
    v.PutApplType = MQAT_NO_CONTEXT;
    v.MsgSeqNumber = 1;
    v.Offset = 0;
    v.MsgFlags = MQMF_NONE;
    v.OriginalLength = MQOL_UNDEFINED;
    return v;
}

constexpr MQMDE MakeMDE() {
    MQMDE v{};
    Fill(v.StrucId, MQMDE_STRUC_ID);
    v.Version = MQMDE_VERSION_2;
    v.StrucLength = MQMDE_LENGTH_2;
    v.Encoding = MQENC_NATIVE;
    v.CodedCharSetId = MQCCSI_UNDEFINED;
    Fill(v.Format, MQFMT_NONE);
    v.Flags = MQMDEF_NONE;
    v.MsgSeqNumber = 1;
    v.Offset = 0;
    v.MsgFlags = MQMF_NONE;
    v.OriginalLength = MQOL_UNDEFINED;
    return v;
}

constexpr MQPMO MakePMO() {
    MQPMO v{};
    Fill(v.StrucId, MQPMO_STRUC_ID);
    v.Version = MQPMO_VERSION_1;
    v.Options = MQPMO_NONE;
    v.Timeout = -1;
    v.Context = 0;
    v.PutMsgRecFields = MQPMRF_NONE;
    return v;
}

constexpr MQGMO MakeGMO() {
    MQGMO v{};
    Fill(v.StrucId, MQGMO_STRUC_ID);
    v.Version = MQGMO_VERSION_1;
    v.Options = MQGMO_NO_WAIT;
    v.WaitInterval = 0;
    v.Signal1 = 0;
    v.Signal2 = 0;
    v.MatchOptions = MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID;
    v.GroupStatus = MQGS_NOT_IN_GROUP;
    v.SegmentStatus = MQSS_NOT_A_SEGMENT;
    v.Segmentation = MQSEG_INHIBITED;
    v.Reserved1 = ' ';
    v.ReturnedLength = MQRL_UNDEFINED;
    return v;
}
}  // namespace mqi_detail

inline constexpr MQCNO MQCNO_DEFAULT = mqi_detail::MakeCNO();
inline constexpr MQCD MQCD_DEFAULT = mqi_detail::MakeCD(false);
inline constexpr MQCD MQCD_CLIENT_CONN_DEFAULT = mqi_detail::MakeCD(true);
inline constexpr MQCHARV MQCHARV_DEFAULT = mqi_detail::MakeCHARV();
inline constexpr MQOD MQOD_DEFAULT = mqi_detail::MakeOD();
inline constexpr MQMD MQMD_DEFAULT = mqi_detail::MakeMD();
inline constexpr MQMDE MQMDE_DEFAULT = mqi_detail::MakeMDE();
inline constexpr MQPMO MQPMO_DEFAULT = mqi_detail::MakePMO();
inline constexpr MQGMO MQGMO_DEFAULT = mqi_detail::MakeGMO();

// ---------------------------------------------------------------------------------------------
// The calls (libmqm). Every output is written through the pointer given; descriptors are passed
// as untyped pointers so that any version of them fits. CompCode and Reason always come back.
// ---------------------------------------------------------------------------------------------
extern "C" {
MQM_API void MQCONN(const MQCHAR* pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode,
                    PMQLONG pReason);
MQM_API void MQCONNX(const MQCHAR* pQMgrName, PMQCNO pConnectOpts, PMQHCONN pHconn,
                     PMQLONG pCompCode, PMQLONG pReason);
MQM_API void MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj,
                    PMQLONG pCompCode, PMQLONG pReason);
MQM_API void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                   MQLONG BufferLength, const MQVOID* pBuffer, PMQLONG pCompCode,
                   PMQLONG pReason);
MQM_API void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pGetMsgOpts,
                   MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pDataLength,
                   PMQLONG pCompCode, PMQLONG pReason);
MQM_API void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode,
                     PMQLONG pReason);
MQM_API void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);
// Units of work: MQCMIT makes the gets and puts since the last sync point permanent, MQBACK
// undoes them (messages got under syncpoint go back on their queues, in their places). Either
// with no unit of work in progress is MQCC_OK. A bad Hconn gives 2018.
MQM_API void MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);
MQM_API void MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);
}

// ---------------------------------------------------------------------------------------------
// Layout checks: the documented lengths and the offsets code relies on.
// ---------------------------------------------------------------------------------------------
static_assert(sizeof(MQLONG) == 4 && sizeof(MQHCONN) == 4 && sizeof(MQHOBJ) == 4);

static_assert(offsetof(MQMD, GroupId) == MQMD_LENGTH_1);
static_assert(sizeof(MQMD) == MQMD_LENGTH_2);
static_assert(offsetof(MQMD, Format) == 32 && offsetof(MQMD, MsgId) == 48 &&
              offsetof(MQMD, CorrelId) == 72 && offsetof(MQMD, PutDate) == 304 &&
              offsetof(MQMD, MsgFlags) == 356);
static_assert(sizeof(MQMDE) == MQMDE_LENGTH_2 && offsetof(MQMDE, GroupId) == 32);

static_assert(offsetof(MQGMO, MatchOptions) == MQGMO_LENGTH_1);
static_assert(offsetof(MQGMO, MsgToken) == MQGMO_LENGTH_2);
static_assert(offsetof(MQGMO, SegmentStatus) == 77 && offsetof(MQGMO, ReturnedLength) == 96);
static_assert(sizeof(MQGMO) == MQGMO_LENGTH_3);

static_assert(offsetof(MQPMO, RecsPresent) == MQPMO_LENGTH_1);
static_assert(sizeof(MQPMO) == MQPMO_LENGTH_2);

static_assert(offsetof(MQOD, RecsPresent) == MQOD_LENGTH_1);
static_assert(offsetof(MQOD, AlternateSecurityId) == MQOD_LENGTH_2);
static_assert(offsetof(MQOD, ObjectString) == MQOD_LENGTH_3);
static_assert(sizeof(MQOD) == MQOD_LENGTH_4);
static_assert(offsetof(MQOD, ObjectName) == 12 && offsetof(MQOD, DynamicQName) == 108);

static_assert(offsetof(MQCNO, ClientConnOffset) == MQCNO_LENGTH_1);
static_assert(offsetof(MQCNO, ConnTag) == MQCNO_LENGTH_2);
static_assert(offsetof(MQCNO, SSLConfigPtr) == MQCNO_LENGTH_3);
static_assert(offsetof(MQCNO, ConnectionId) + 0 == mqi_detail::ByPtr(156, 164));
static_assert(sizeof(MQCNO) == MQCNO_LENGTH_5);
static_assert(offsetof(MQCNO, ClientConnPtr) == 16);

static_assert(offsetof(MQCD, Version) == 20);
static_assert(offsetof(MQCD, UserIdentifier) == MQCD_LENGTH_1);
static_assert(offsetof(MQCD, ConnectionName) == 1024);
static_assert(offsetof(MQCD, MsgRetryExit) == MQCD_LENGTH_2);
static_assert(offsetof(MQCD, HeartbeatInterval) == MQCD_LENGTH_3);
static_assert(offsetof(MQCD, StrucLength) == 1492);
static_assert(offsetof(MQCD, MsgExitPtr) == mqi_detail::ByPtr(1516, 1520));
static_assert(offsetof(MQCD, ClusterPtr) == MQCD_LENGTH_4);
static_assert(offsetof(MQCD, LongMCAUserIdLength) == MQCD_LENGTH_5);
static_assert(offsetof(MQCD, SSLCipherSpec) == MQCD_LENGTH_6);
static_assert(offsetof(MQCD, HdrCompList) == MQCD_LENGTH_7);
static_assert(offsetof(MQCD, ChannelStatistics) == mqi_detail::ByPtr(1836, 1880));
static_assert(sizeof(MQCD) == MQCD_LENGTH_8);
#if !defined(__LP64__) && !defined(_WIN64)
static_assert(sizeof(MQCD) == 1840, "a 32-bit channel definition through ChannelStatistics");
#endif
