/* Our declarations of the Message Queue Interface (MQI) for C and C++: the elementary types,
   the structures passed to the calls, the constants, the published default values and the calls
   themselves (library libmqm). MQ programs include it by MQ's name, <cmqc.h>; the channel
   definition (MQCD) is in <cmqxc.h>.

   Written from the public MQI reference: field order, sizes and values follow it so that a
   program written for MQ compiles and behaves the same against this header. Layouts use natural
   C alignment and no packing; C++ code of this project includes platform/mqi.h, which includes
   this header and pins the documented lengths and offsets with static assertions.

   Valid C99 and C++. Default values are initializer lists, as in MQ's C samples:
       MQMD md = {MQMD_DEFAULT};
   Identifier and format values (MQMI_NONE, MQFMT_STRING, MQMD_STRUC_ID...) are string literals
   for memcpy into the fixed-width fields; character fields are never NUL-terminated by MQ. */
#ifndef ZOTMQ_CMQC_H
#define ZOTMQ_CMQC_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
/* Default visibility keeps the calls exported even when the library is built with hidden
   visibility, so programs can link to them. */
#define MQM_API __attribute__((visibility("default")))
#else
#define MQM_API
#endif
#define MQENTRY

#if defined(__LP64__) || defined(_WIN64)
/* Both macros are tested because 64-bit Windows keeps a 32-bit long and so does not define
   __LP64__, although its pointers are 8 bytes. */
#define ZOTMQ_PTR64 1
/* Selects the length that fits this target's pointer size: ZOTMQ_BY_PTR(20, 24) is 24 here and 20
   in the other branch. Keep the 32-bit value first. */
#define ZOTMQ_BY_PTR(len32, len64) (len64)
#else
#define ZOTMQ_PTR64 0
#define ZOTMQ_BY_PTR(len32, len64) (len32)
#endif

/* ----------------------------------------------------------------------------------------- */
/* Elementary types. MQLONG and the handles are 32 bits on every platform (never `long`). */
/* ----------------------------------------------------------------------------------------- */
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
/* Four bytes wide, unlike C++ bool, so the two cannot replace each other in a structure or behind
   a pointer. */
typedef MQLONG MQBOOL;
/* Connection and object handles are both plain MQLONGs. The compiler therefore accepts an Hobj
   where an Hconn is due, and argument order has to be checked by eye. */
typedef MQLONG MQHCONN;
typedef MQLONG MQHOBJ;
/* The one 64-bit handle: storing it in an MQLONG or an MQHOBJ would cut off its upper half. */
typedef MQINT64 MQHMSG;
typedef void* MQPTR;
typedef void MQVOID;
/* Plain char, whose signedness depends on the platform. Convert to unsigned char before comparing
   or indexing with values above 127; MQBYTE is unsigned everywhere. */
typedef char MQCHAR;
typedef unsigned char MQBYTE;

/* These are array types. As structure members they hold the bytes in place and have to be filled
   with memcpy or an initializer, not by assignment. As a function parameter, MQCHAR48 turns into a
   pointer, so sizeof there gives 4 or 8, not 48. */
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
/* Byte arrays hold binary values in which a zero byte is ordinary data. Compare and copy them over
   their full width with memcmp and memcpy, not with string functions. */
typedef MQBYTE MQBYTE8[8];
typedef MQBYTE MQBYTE16[16];
typedef MQBYTE MQBYTE24[24];
typedef MQBYTE MQBYTE32[32];
typedef MQBYTE MQBYTE40[40];
typedef MQBYTE MQBYTE64[64];
typedef MQBYTE MQBYTE128[128];

/* Writing const PMQLONG would make the pointer constant, not the value it points to. That is why
   the read-only parameters of the calls below are spelled const MQCHAR* and const MQVOID* instead
   of using these names. */
typedef MQLONG* PMQLONG;
typedef MQHCONN* PMQHCONN;
typedef MQHOBJ* PMQHOBJ;
typedef MQHMSG* PMQHMSG;
typedef MQCHAR* PMQCHAR;
typedef MQBYTE* PMQBYTE;
typedef MQVOID* PMQVOID;
typedef MQPTR* PMQPTR;

/* ----------------------------------------------------------------------------------------- */
/* Field lengths */
/* ----------------------------------------------------------------------------------------- */
#define MQ_Q_NAME_LENGTH 48
/* The lengths are full field widths with no room for a terminator: a 48-character name fills its
   field, and a C string copy of it needs 49 bytes. */
#define MQ_Q_MGR_NAME_LENGTH 48
#define MQ_CHANNEL_NAME_LENGTH 20
#define MQ_CHANNEL_DESC_LENGTH 64
#define MQ_CONN_NAME_LENGTH 264
#define MQ_SHORT_CONN_NAME_LENGTH 20
#define MQ_MCA_NAME_LENGTH 20
#define MQ_MODE_NAME_LENGTH 8
#define MQ_TP_NAME_LENGTH 64
#define MQ_EXIT_NAME_LENGTH 128 /* Windows and UNIX-like platforms */
#define MQ_EXIT_DATA_LENGTH 32
#define MQ_USER_ID_LENGTH 12
#define MQ_PASSWORD_LENGTH 12
#define MQ_MSG_ID_LENGTH 24
#define MQ_CORREL_ID_LENGTH 24
#define MQ_GROUP_ID_LENGTH 24
/* Has to stay equal to the width of the field it describes, here MQBYTE128 ConnTag in MQCNO. A
   copy that uses the constant would otherwise run over the field or leave part of it unset. */
#define MQ_CONN_TAG_LENGTH 128
#define MQ_CONNECTION_ID_LENGTH 24
#define MQ_ACCOUNTING_TOKEN_LENGTH 32
#define MQ_APPL_IDENTITY_DATA_LENGTH 32
#define MQ_PUT_APPL_NAME_LENGTH 28
#define MQ_APPL_NAME_LENGTH 28
#define MQ_APPL_ORIGIN_DATA_LENGTH 4
#define MQ_FORMAT_LENGTH 8
#define MQ_PUT_DATE_LENGTH 8
#define MQ_PUT_TIME_LENGTH 8
#define MQ_MSG_TOKEN_LENGTH 16
#define MQ_SECURITY_ID_LENGTH 40
#define MQ_SSL_CIPHER_SPEC_LENGTH 32
#define MQ_LOCAL_ADDRESS_LENGTH 48
#define MQ_Q_DESC_LENGTH 64
/* No structure below has a field this wide; selection strings travel through an MQCHARV, which
   refers to text held elsewhere. */
#define MQ_SELECTOR_LENGTH 10240


/* ----------------------------------------------------------------------------------------- */
/* Structures, in MQ's field order. */
/* ----------------------------------------------------------------------------------------- */

/* Variable-length string (used by MQOD version 4). */
typedef struct tagMQCHARV {
    /* The structure refers to its text and does not contain it, so the text has to outlive the
       call that uses it. It takes 24 bytes with 8-byte pointers (8 + 4 * 4) and 20 with 4-byte
       ones, which is where the later length differences of its users come from. */
    MQPTR VSPtr;
    MQLONG VSOffset;
    MQLONG VSBufSize;
    /* Either a byte count or MQVS_NULL_TERMINATED (-1), which has the length found from the
       terminator. Code that reads it has to handle -1 before using it as a size. */
    MQLONG VSLength;
    MQLONG VSCCSID;
} MQCHARV;
typedef MQCHARV* PMQCHARV;

/* Connect options (MQCONNX), through version 5. */
typedef struct tagMQCNO {
    MQCHAR4 StrucId;
    /* Tells the receiver how many of the fields below count. The default list sets version 1,
       which ends at Options, so a caller that fills ClientConnPtr also has to raise this to 2 or
       more for it to be looked at. */
    MQLONG Version;
    MQLONG Options;
    /* version 2 */
    MQLONG ClientConnOffset;  /* from the start of this structure to an MQCD; may be negative */
    MQPTR ClientConnPtr;      /* an MQCD; only one of offset and pointer may be set */
    /* version 3 */
    MQBYTE128 ConnTag;
    /* version 4 */
    MQPTR SSLConfigPtr;
    /* Ends at byte 164 with 8-byte pointers. The byte array after it needs no alignment, so
       ConnectionId starts right there. */
    MQLONG SSLConfigOffset;
    /* version 5 */
    MQBYTE24 ConnectionId;  /* output */
    MQLONG SecurityParmsOffset;
    MQPTR SecurityParmsPtr;
} MQCNO;
typedef MQCNO* PMQCNO;

/* Object descriptor, through version 4. */
typedef struct tagMQOD {
    MQCHAR4 StrucId;
    /* The default is version 1, the first 168 bytes, ending with AlternateUserId. The resolved
       names come with version 3 and the MQCHARV strings with version 4, so Version has to be
       raised before those fields are used. */
    MQLONG Version;
    MQLONG ObjectType;
    MQCHAR48 ObjectName;
    MQCHAR48 ObjectQMgrName;
    /* Matters when ObjectName is a model queue: it is then the name, or the pattern ending in '*',
       for the dynamic queue that the open creates. The default list puts "AMQ.*" here. */
    MQCHAR48 DynamicQName;
    MQCHAR12 AlternateUserId;
    /* version 2 */
    MQLONG RecsPresent;
    MQLONG KnownDestCount;    /* output */
    MQLONG UnknownDestCount;  /* output */
    MQLONG InvalidDestCount;  /* output */
    MQLONG ObjectRecOffset;
    MQLONG ResponseRecOffset;
    /* Follows six MQLONGs that begin at byte 168, so it sits at 192. That is a multiple of 8, and
       no padding is needed on either pointer size. */
    MQPTR ObjectRecPtr;
    MQPTR ResponseRecPtr;
    /* version 3 */
    MQBYTE40 AlternateSecurityId;
    MQCHAR48 ResolvedQName;     /* output */
    MQCHAR48 ResolvedQMgrName;  /* output */
    /* version 4 */
    MQCHARV ObjectString;
    MQCHARV SelectionString;
    MQCHARV ResObjectString;
    MQLONG ResolvedType;
} MQOD;
typedef MQOD* PMQOD;

/* Message descriptor, versions 1 and 2 (no pointers: the same layout everywhere). */
typedef struct tagMQMD {
    MQCHAR4 StrucId;
    /* Version 1 covers 324 bytes, up to ApplOriginData. GroupId, MsgSeqNumber, Offset, MsgFlags
       and OriginalLength need version 2, so code that sends or receives segments has to set it;
       the default list does not. */
    MQLONG Version;
    MQLONG Report;
    MQLONG MsgType;
    /* Counted in tenths of a second, unlike the milliseconds of WaitInterval in MQGMO: 600 is one
       minute. MQEI_UNLIMITED (-1) means that the message does not expire. */
    MQLONG Expiry;
    MQLONG Feedback;
    MQLONG Encoding;
    MQLONG CodedCharSetId;
    MQCHAR8 Format;
    MQLONG Priority;
    MQLONG Persistence;
    /* Both input and output. A put or get writes the message's identifier back here, so a
       descriptor used again carries the last identifier into the next call unless it is reset. */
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
    MQCHAR8 PutDate;  /* YYYYMMDD, GMT */
    MQCHAR8 PutTime;  /* HHMMSSTH, GMT */
    MQCHAR4 ApplOriginData;
    /* version 2 */
    MQBYTE24 GroupId;
    MQLONG MsgSeqNumber;
    /* Where this segment's data starts within the whole message, in bytes. Pieces of 50000, 50000
       and 20000 bytes have offsets 0, 50000 and 100000. The receiver can detect a gap by comparing
       this with the sum of the lengths it has already taken. */
    MQLONG Offset;
    MQLONG MsgFlags;
    MQLONG OriginalLength;
} MQMD;
typedef MQMD* PMQMD;

/* Message-descriptor extension: the version-2 fields carried in front of a message's data. */
typedef struct tagMQMDE {
    /* Stands at the start of the message data, announced by MQFMT_MD_EXTENSION in the format field
       before it. Its own Encoding, CodedCharSetId and Format then describe the data that follows
       these 72 bytes. */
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
} MQMDE;
typedef MQMDE* PMQMDE;

/* Put-message options, versions 1 and 2. */
typedef struct tagMQPMO {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Options;
    MQLONG Timeout;  /* reserved */
    /* An object handle, not a set of flags: the queue whose message context is passed on when one
       of the MQPMO_PASS_ options is used. */
    MQHOBJ Context;
    MQLONG KnownDestCount;      /* output */
    MQLONG UnknownDestCount;    /* output */
    MQLONG InvalidDestCount;    /* output */
    MQCHAR48 ResolvedQName;     /* output */
    MQCHAR48 ResolvedQMgrName;  /* output */
    /* version 2 */
    MQLONG RecsPresent;
    MQLONG PutMsgRecFields;
    MQLONG PutMsgRecOffset;
    MQLONG ResponseRecOffset;
    /* Four MQLONGs from byte 128 put this pointer at 144, already aligned for 8 bytes, so version
       2 is 160 bytes with 8-byte pointers and 152 with 4-byte ones. */
    MQPTR PutMsgRecPtr;
    MQPTR ResponseRecPtr;
} MQPMO;
typedef MQPMO* PMQPMO;

/* Get-message options, through version 3 (ReturnedLength). No pointers. */
typedef struct tagMQGMO {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Options;
    /* Has an effect together with MQGMO_WAIT; with MQGMO_NO_WAIT, the default, the get returns at
       once whatever is set here. */
    MQLONG WaitInterval;  /* milliseconds; MQWI_UNLIMITED waits for ever */
    MQLONG Signal1;
    MQLONG Signal2;
    MQCHAR48 ResolvedQName;  /* output */
    /* version 2 */
    MQLONG MatchOptions;
    MQCHAR GroupStatus;    /* output */
    /* One of the MQSS_ characters. This is the status from which the receiving side decides
       whether a message is whole, a segment or the last segment. It belongs to version 2, so a
       version 1 structure does not bring it back. */
    MQCHAR SegmentStatus;  /* output */
    MQCHAR Segmentation;   /* output */
    MQCHAR Reserved1;
    /* version 3 */
    MQBYTE16 MsgToken;
    /* Bytes placed in the caller's buffer, whereas pDataLength of MQGET reports the length of the
       message. The two differ when a message is truncated. */
    MQLONG ReturnedLength;  /* output */
} MQGMO;
typedef MQGMO* PMQGMO;


/* ----------------------------------------------------------------------------------------- */
/* Completion and reason codes */
/* ----------------------------------------------------------------------------------------- */
#define MQCC_OK 0
/* A warning is not a failure: the call did something, and Reason tells what. Code that treats
   every value other than MQCC_OK as failed would drop, for example, a message accepted as
   truncated. */
#define MQCC_WARNING 1
#define MQCC_FAILED 2
#define MQCC_UNKNOWN (-1)

#define MQRC_NONE 0
/* Comes with a warning and a handle that can be used, so a caller should not take it for a failed
   connect. */
#define MQRC_ALREADY_CONNECTED 2002
#define MQRC_BACKED_OUT 2003
#define MQRC_BUFFER_ERROR 2004
#define MQRC_BUFFER_LENGTH_ERROR 2005
/* The connection handle and the object handles opened through it are of no further use after this:
   recovery means connecting again and opening the queues again. */
#define MQRC_CONNECTION_BROKEN 2009
#define MQRC_DATA_LENGTH_ERROR 2010
#define MQRC_DYNAMIC_Q_NAME_ERROR 2011
#define MQRC_EXPIRY_ERROR 2013
#define MQRC_GET_INHIBITED 2016
#define MQRC_HANDLE_NOT_AVAILABLE 2017
#define MQRC_HCONN_ERROR 2018
#define MQRC_HOBJ_ERROR 2019
#define MQRC_SYNCPOINT_LIMIT_REACHED 2024
#define MQRC_MAX_CONNS_LIMIT_REACHED 2025
#define MQRC_MD_ERROR 2026
#define MQRC_MISSING_REPLY_TO_Q 2027
#define MQRC_MSG_TYPE_ERROR 2029
#define MQRC_MSG_TOO_BIG_FOR_Q 2030
#define MQRC_MSG_TOO_BIG_FOR_Q_MGR 2031
/* Reported with MQCC_FAILED although nothing is broken: the queue held no matching message, or the
   wait ran out. A receive loop has to separate it from real errors before it gives up or
   reconnects. */
#define MQRC_NO_MSG_AVAILABLE 2033
#define MQRC_NOT_AUTHORIZED 2035
#define MQRC_NOT_OPEN_FOR_BROWSE 2036
#define MQRC_NOT_OPEN_FOR_INPUT 2037
#define MQRC_NOT_OPEN_FOR_INQUIRE 2038
#define MQRC_NOT_OPEN_FOR_OUTPUT 2039
#define MQRC_NOT_OPEN_FOR_SET 2040
#define MQRC_OBJECT_CHANGED 2041
#define MQRC_OBJECT_IN_USE 2042
#define MQRC_OBJECT_TYPE_ERROR 2043
#define MQRC_OD_ERROR 2044
#define MQRC_OPTION_NOT_VALID_FOR_TYPE 2045
#define MQRC_OPTIONS_ERROR 2046
#define MQRC_PERSISTENCE_ERROR 2047
#define MQRC_PERSISTENT_NOT_ALLOWED 2048
#define MQRC_PRIORITY_EXCEEDS_MAXIMUM 2049
#define MQRC_PRIORITY_ERROR 2050
#define MQRC_PUT_INHIBITED 2051
#define MQRC_Q_DELETED 2052
#define MQRC_Q_FULL 2053
#define MQRC_Q_TYPE_ERROR 2057
#define MQRC_Q_MGR_NAME_ERROR 2058
#define MQRC_Q_MGR_NOT_AVAILABLE 2059
#define MQRC_SECURITY_ERROR 2063
#define MQRC_STORAGE_NOT_AVAILABLE 2071
/* A warning: the message has left the queue and the part beyond the buffer is lost. The next code
   is its counterpart, where the message stays on the queue and the call can be repeated with a
   buffer of the reported data length. */
#define MQRC_TRUNCATED_MSG_ACCEPTED 2079
#define MQRC_TRUNCATED_MSG_FAILED 2080
#define MQRC_UNKNOWN_ALIAS_BASE_Q 2082
#define MQRC_UNKNOWN_OBJECT_NAME 2085
#define MQRC_UNKNOWN_OBJECT_Q_MGR 2086
#define MQRC_UNKNOWN_REMOTE_Q_MGR 2087
#define MQRC_WAIT_INTERVAL_ERROR 2090
#define MQRC_OBJECT_DAMAGED 2101
#define MQRC_RESOURCE_PROBLEM 2102
#define MQRC_CNO_ERROR 2139
#define MQRC_OBJECT_NAME_ERROR 2152
#define MQRC_Q_MGR_QUIESCING 2161
#define MQRC_Q_MGR_STOPPING 2162
#define MQRC_PMO_ERROR 2173
#define MQRC_REMOTE_Q_NAME_ERROR 2184
#define MQRC_INCONSISTENT_PERSISTENCE 2185
#define MQRC_GMO_ERROR 2186
#define MQRC_STORAGE_MEDIUM_FULL 2192
#define MQRC_UNEXPECTED_ERROR 2195
#define MQRC_CONNECTION_QUIESCING 2202
#define MQRC_CONNECTION_STOPPING 2203
#define MQRC_MSG_ID_ERROR 2206
#define MQRC_CORREL_ID_ERROR 2207
#define MQRC_CALL_IN_PROGRESS 2219
#define MQRC_INCOMPLETE_GROUP 2241
#define MQRC_INCOMPLETE_MSG 2242
#define MQRC_INCONSISTENT_UOW 2245
#define MQRC_MATCH_OPTIONS_ERROR 2247
#define MQRC_MSG_FLAGS_ERROR 2249
#define MQRC_MSG_SEQ_NUMBER_ERROR 2250
#define MQRC_OFFSET_ERROR 2251
#define MQRC_ORIGINAL_LENGTH_ERROR 2252
/* Applies to a first or middle segment without data. A last segment may be empty, which allows a
   sender to end a message with an empty final piece. */
#define MQRC_SEGMENT_LENGTH_ZERO 2253
#define MQRC_UOW_NOT_AVAILABLE 2255
#define MQRC_WRONG_GMO_VERSION 2256
#define MQRC_WRONG_MD_VERSION 2257
#define MQRC_GROUP_ID_ERROR 2258
#define MQRC_CD_ERROR 2277
#define MQRC_CLIENT_CONN_ERROR 2278
#define MQRC_HOST_NOT_AVAILABLE 2538
#define MQRC_UNKNOWN_CHANNEL_NAME 2540
#define MQRC_RECONNECTING 2544
#define MQRC_RECONNECTED 2545
#define MQRC_RECONNECT_FAILED 2548

/* ----------------------------------------------------------------------------------------- */
/* Handles, object types, close options */
/* ----------------------------------------------------------------------------------------- */
#define MQHC_DEF_HCONN 0
/* The marker for "no connection" is -1, not 0, because 0 is MQHC_DEF_HCONN, a value with a meaning
   of its own. Clearing a handle variable to zero therefore does not mark it unusable. */
#define MQHC_UNUSABLE_HCONN (-1)
#define MQHO_NONE 0
#define MQHO_UNUSABLE_HOBJ (-1)
#define MQHM_NONE ((MQHMSG)0)
/* The cast widens -1 to 64 bits, so the value has the type and width of the handles it is compared
   with. */
#define MQHM_UNUSABLE_HMSG ((MQHMSG)(-1))

#define MQCO_NONE 0
/* Refused with MQRC_Q_NOT_EMPTY while messages remain on the queue; MQCO_DELETE_PURGE deletes the
   queue together with its messages. */
#define MQCO_DELETE 1
#define MQCO_DELETE_PURGE 2

#define MQOT_NONE 0
#define MQOT_Q 1
#define MQOT_NAMELIST 2
#define MQOT_PROCESS 3
#define MQOT_STORAGE_CLASS 4
#define MQOT_Q_MGR 5
#define MQOT_CHANNEL 6
#define MQOT_AUTH_INFO 7
#define MQOT_TOPIC 8

/* ----------------------------------------------------------------------------------------- */
/* Connect options */
/* ----------------------------------------------------------------------------------------- */
#define MQCNO_VERSION_1 1
#define MQCNO_VERSION_2 2
#define MQCNO_VERSION_3 3
#define MQCNO_VERSION_4 4
#define MQCNO_VERSION_5 5
/* Has to change together with MQCNO_CURRENT_LENGTH, which names the length of the same version; a
   mismatch would describe a structure of the wrong size. */
#define MQCNO_CURRENT_VERSION 5 /* of this header's layout */

/* The options are bits to be joined with OR. MQCNO_NONE, MQCNO_STANDARD_BINDING and
   MQCNO_RECONNECT_AS_DEF are all 0, so testing for them with & can never succeed: they are
   recognised by the absence of their alternatives. */
#define MQCNO_NONE 0x0
#define MQCNO_STANDARD_BINDING 0x0
#define MQCNO_FASTPATH_BINDING 0x1
#define MQCNO_SERIALIZE_CONN_TAG_Q_MGR 0x2
#define MQCNO_SERIALIZE_CONN_TAG_QSG 0x4
#define MQCNO_RESTRICT_CONN_TAG_Q_MGR 0x8
#define MQCNO_RESTRICT_CONN_TAG_QSG 0x10
/* This and the next two are alternatives, so give one of them. The two sharing forms let other
   threads of the process use the handle: with BLOCK a second caller waits for the first, with
   NO_BLOCK it gets MQRC_CALL_IN_PROGRESS. */
#define MQCNO_HANDLE_SHARE_NONE 0x20
#define MQCNO_HANDLE_SHARE_BLOCK 0x40
#define MQCNO_HANDLE_SHARE_NO_BLOCK 0x80
#define MQCNO_SHARED_BINDING 0x100
#define MQCNO_ISOLATED_BINDING 0x200
#define MQCNO_LOCAL_BINDING 0x400
#define MQCNO_CLIENT_BINDING 0x800
#define MQCNO_ACCOUNTING_MQI_ENABLED 0x1000
#define MQCNO_ACCOUNTING_MQI_DISABLED 0x2000
#define MQCNO_ACCOUNTING_Q_ENABLED 0x4000
#define MQCNO_ACCOUNTING_Q_DISABLED 0x8000
#define MQCNO_NO_CONV_SHARING 0x10000
#define MQCNO_ALL_CONVS_SHARE 0x40000
#define MQCNO_CD_FOR_OUTPUT_ONLY 0x80000
#define MQCNO_USE_CD_SELECTION 0x100000
#define MQCNO_RECONNECT_AS_DEF 0x0
#define MQCNO_RECONNECT 0x1000000
#define MQCNO_RECONNECT_DISABLED 0x2000000
#define MQCNO_RECONNECT_Q_MGR 0x4000000

/* ----------------------------------------------------------------------------------------- */
/* Object descriptor values and open options */
/* ----------------------------------------------------------------------------------------- */
#define MQOD_VERSION_1 1
#define MQOD_VERSION_2 2
#define MQOD_VERSION_3 3
#define MQOD_VERSION_4 4
#define MQOD_CURRENT_VERSION 4 /* of this header's layout */

#define MQOO_BIND_AS_Q_DEF 0x0
#define MQOO_READ_AHEAD_AS_Q_DEF 0x0
/* What is asked for at open limits what the handle can do later: a get without an input option
   ends in MQRC_NOT_OPEN_FOR_INPUT, a put without MQOO_OUTPUT in MQRC_NOT_OPEN_FOR_OUTPUT. */
#define MQOO_INPUT_AS_Q_DEF 0x1
#define MQOO_INPUT_SHARED 0x2
#define MQOO_INPUT_EXCLUSIVE 0x4
#define MQOO_BROWSE 0x8
#define MQOO_OUTPUT 0x10
#define MQOO_INQUIRE 0x20
#define MQOO_SET 0x40
#define MQOO_SAVE_ALL_CONTEXT 0x80
#define MQOO_PASS_IDENTITY_CONTEXT 0x100
#define MQOO_PASS_ALL_CONTEXT 0x200
#define MQOO_SET_IDENTITY_CONTEXT 0x400
#define MQOO_SET_ALL_CONTEXT 0x800
#define MQOO_ALTERNATE_USER_AUTHORITY 0x1000
#define MQOO_FAIL_IF_QUIESCING 0x2000
#define MQOO_BIND_ON_OPEN 0x4000
/* Each option family has its own bits: 0x8000 is this option for an open but LOGICAL_ORDER for a
   put or a get. A constant from the wrong family compiles and silently asks for something else. */
#define MQOO_BIND_NOT_FIXED 0x8000
#define MQOO_CO_OP 0x20000
#define MQOO_RESOLVE_LOCAL_Q 0x40000
/* Shares its bit with MQOO_RESOLVE_LOCAL_Q. The type of the object being opened tells which of the
   two is meant, so the bit alone cannot. */
#define MQOO_RESOLVE_LOCAL_TOPIC 0x40000
#define MQOO_NO_READ_AHEAD 0x80000
#define MQOO_READ_AHEAD 0x100000
#define MQOO_BIND_ON_GROUP 0x400000

/* ----------------------------------------------------------------------------------------- */
/* Message descriptor values */
/* ----------------------------------------------------------------------------------------- */
#define MQMD_VERSION_1 1
#define MQMD_VERSION_2 2
#define MQMD_CURRENT_VERSION 2
/* The extension has no version 1: it exists to carry the version 2 fields of the message
   descriptor, hence the number. */
#define MQMDE_VERSION_2 2

#define MQRO_NONE 0x0
#define MQFB_NONE 0

/* Message types are numbers, not bits, although these four are powers of two: compare them with
   ==. Values from 65536 to 999999999 are left to applications, and those up to 65535 belong to the
   system. */
#define MQMT_REQUEST 1
#define MQMT_REPLY 2
#define MQMT_REPORT 4
#define MQMT_DATAGRAM 8
#define MQMT_SYSTEM_FIRST 1
#define MQMT_SYSTEM_LAST 65535
#define MQMT_APPL_FIRST 65536
#define MQMT_APPL_LAST 999999999

#define MQEI_UNLIMITED (-1)

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
/* 0x111 is 273. A compiler that does not define __BYTE_ORDER__ takes the other branch, so a
   big-endian target built with one would label its data as little-endian. */
#define MQENC_NATIVE 0x111
#else
#define MQENC_NATIVE 0x222 /* 546: little-endian integers and decimals */
#endif

/* The first three names share the value 0; which one applies depends on the field. Receiving code
   cannot tell them apart by value. */
#define MQCCSI_UNDEFINED 0
#define MQCCSI_DEFAULT 0
#define MQCCSI_Q_MGR 0
#define MQCCSI_INHERIT (-2)
#define MQCCSI_EMBEDDED (-1)
#define MQCCSI_APPL (-3)
#define MQCCSI_AS_PUBLISHED (-4)

#define MQPRI_PRIORITY_AS_Q_DEF (-1)
#define MQPRI_PRIORITY_AS_PARENT (-2)
#define MQPRI_PRIORITY_AS_PUBLISHED (-3)

/* Because this is 0, a descriptor cleared with memset asks for a message that does not survive a
   restart. The default list uses MQPER_PERSISTENCE_AS_Q_DEF (2) and leaves the choice to the
   queue. */
#define MQPER_NOT_PERSISTENT 0
#define MQPER_PERSISTENT 1
#define MQPER_PERSISTENCE_AS_Q_DEF 2

#define MQAT_NO_CONTEXT 0
#define MQAT_UNIX 6

#define MQMF_NONE 0x0
/* Not a bit but the lack of one, equal to MQMF_NONE. To learn whether segmentation is allowed,
   test MQMF_SEGMENTATION_ALLOWED. */
#define MQMF_SEGMENTATION_INHIBITED 0x0
#define MQMF_SEGMENTATION_ALLOWED 0x1
/* The MQMF_ flags are what a sender sets in MsgFlags. The receiver can read the matching state as
   a character, MQSS_SEGMENT or MQSS_LAST_SEGMENT, from SegmentStatus in MQGMO. */
#define MQMF_SEGMENT 0x2
#define MQMF_LAST_SEGMENT 0x4
#define MQMF_MSG_IN_GROUP 0x8
#define MQMF_LAST_MSG_IN_GROUP 0x10
#define MQMF_REJECT_UNSUP_MASK 0x00000FFF
/* The three masks split the 32 bits without overlap: 12 low bits, 8 in the middle and 12 high. The
   literal does not fit a signed 32-bit int and would be unsigned; the cast gives it the type of
   MsgFlags, with the value -1048576. */
#define MQMF_ACCEPT_UNSUP_MASK ((MQLONG)0xFFF00000)
#define MQMF_ACCEPT_UNSUP_IF_XMIT_MASK 0x000FF000

#define MQOL_UNDEFINED (-1)

#define MQMDEF_NONE 0x0

/* Fixed-width values for memcpy into the descriptor fields: string literals whose terminator is
   not part of the value (copy MQ_MSG_ID_LENGTH, MQ_FORMAT_LENGTH... bytes of them). The
   _ARRAY forms are for initializers. */
#define ZOTMQ_ZEROS_24 "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
/* As a C string this has length 0, so strlen or strcmp would see nothing in it. Copy or compare it
   with memcpy or memcmp over MQ_MSG_ID_LENGTH bytes. */
#define MQMI_NONE ZOTMQ_ZEROS_24
#define MQCI_NONE ZOTMQ_ZEROS_24
#define MQGI_NONE ZOTMQ_ZEROS_24
#define MQCONNID_NONE ZOTMQ_ZEROS_24
/* Adjacent literals join into one, here 24 + 8 = 32 bytes to match MQ_ACCOUNTING_TOKEN_LENGTH. */
#define MQACT_NONE ZOTMQ_ZEROS_24 "\0\0\0\0\0\0\0\0"
/* 24 + 16 = 40 bytes, the width of AlternateSecurityId. */
#define MQSID_NONE ZOTMQ_ZEROS_24 "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
#define MQMTOK_NONE "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
/* Five times 24 plus 8 gives the 128 bytes of ConnTag. */
#define MQCT_NONE ZOTMQ_ZEROS_24 ZOTMQ_ZEROS_24 ZOTMQ_ZEROS_24 ZOTMQ_ZEROS_24 ZOTMQ_ZEROS_24 "\0\0\0\0\0\0\0\0"
/* The text is exactly 24 characters, so it fills a correlation identifier without padding. */
#define MQCI_NEW_SESSION "AMQ!NEW_SESSION_CORRELID"

/* Eight blanks, not zero bytes. A format field cleared with memset is therefore not equal to
   MQFMT_NONE under memcmp. */
#define MQFMT_NONE "        "
#define MQFMT_STRING "MQSTR   "
#define MQFMT_MD_EXTENSION "MQHMDE  "
#define MQFMT_RF_HEADER_2 "MQHRF2  "
#define MQFMT_XMIT_Q_HEADER "MQXMIT  "
/* In C++ an eight-character literal cannot initialise an MQCHAR8, because its terminator makes
   nine. Listing the characters works in both languages. */
#define MQFMT_NONE_ARRAY ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '


/* ----------------------------------------------------------------------------------------- */
/* Put-message options */
/* ----------------------------------------------------------------------------------------- */
#define MQPMO_VERSION_1 1
#define MQPMO_VERSION_2 2
#define MQPMO_CURRENT_VERSION 2 /* of this header's layout */

#define MQPMO_NONE 0x0
#define MQPMO_RESPONSE_AS_Q_DEF 0x0
/* Give either this or MQPMO_NO_SYNCPOINT: with neither, the default differs between MQ platforms,
   and both together contradict each other. A message put under syncpoint cannot be got by others
   until MQCMIT. */
#define MQPMO_SYNCPOINT 0x2
#define MQPMO_NO_SYNCPOINT 0x4
#define MQPMO_DEFAULT_CONTEXT 0x20
/* Has an identifier generated even if MsgId still holds the one from an earlier put. Without it, a
   loop that uses one descriptor again would send several messages with the same identifier, unless
   it copies MQMI_NONE into the field each time. */
#define MQPMO_NEW_MSG_ID 0x40
#define MQPMO_NEW_CORREL_ID 0x80
/* The four context options have the same bit values as their MQOO_ counterparts (0x100 to 0x800).
   The right to use them is asked for at open, so the put option needs a matching open option. */
#define MQPMO_PASS_IDENTITY_CONTEXT 0x100
#define MQPMO_PASS_ALL_CONTEXT 0x200
#define MQPMO_SET_IDENTITY_CONTEXT 0x400
#define MQPMO_SET_ALL_CONTEXT 0x800
#define MQPMO_ALTERNATE_USER_AUTHORITY 0x1000
#define MQPMO_FAIL_IF_QUIESCING 0x2000
#define MQPMO_NO_CONTEXT 0x4000
/* The queue manager then keeps group identifier, sequence number and offset from one put to the
   next on the same handle; the sender marks each piece through MsgFlags. Puts of different
   messages must not be mixed on that handle while one is unfinished. */
#define MQPMO_LOGICAL_ORDER 0x8000
#define MQPMO_ASYNC_RESPONSE 0x10000
#define MQPMO_SYNC_RESPONSE 0x20000
#define MQPMO_RESOLVE_LOCAL_Q 0x40000
#define MQPMO_WARN_IF_NO_SUBS_MATCHED 0x80000
#define MQPMO_RETAIN 0x200000
#define MQPMO_MD_FOR_OUTPUT_ONLY 0x800000
#define MQPMO_SCOPE_QMGR 0x4000000
#define MQPMO_SUPPRESS_REPLYTO 0x8000000
#define MQPMO_NOT_OWN_SUBS 0x10000000

#define MQPMRF_NONE 0x0

/* ----------------------------------------------------------------------------------------- */
/* Get-message options, match options, status characters */
/* ----------------------------------------------------------------------------------------- */
#define MQGMO_VERSION_1 1
#define MQGMO_VERSION_2 2
/* Version 1 ends after ResolvedQName (72 bytes), version 2 adds the match options and status
   characters (80), and version 3 the token and ReturnedLength (100). Set the version that covers
   the last field in use. */
#define MQGMO_VERSION_3 3
#define MQGMO_CURRENT_VERSION 3 /* of this header's layout */

#define MQGMO_NO_WAIT 0x0
#define MQGMO_NONE 0x0
#define MQGMO_WAIT 0x1
/* The message stays out of reach of other receivers but is not gone until MQCMIT; MQBACK puts it
   back on the queue. Processing before the commit thus avoids losing a message, at the price that
   it may arrive twice. */
#define MQGMO_SYNCPOINT 0x2
#define MQGMO_NO_SYNCPOINT 0x4
#define MQGMO_SET_SIGNAL 0x8
#define MQGMO_BROWSE_FIRST 0x10
#define MQGMO_BROWSE_NEXT 0x20
#define MQGMO_ACCEPT_TRUNCATED_MSG 0x40
#define MQGMO_MARK_SKIP_BACKOUT 0x80
#define MQGMO_MSG_UNDER_CURSOR 0x100
#define MQGMO_LOCK 0x200
#define MQGMO_UNLOCK 0x400
#define MQGMO_BROWSE_MSG_UNDER_CURSOR 0x800
#define MQGMO_SYNCPOINT_IF_PERSISTENT 0x1000
#define MQGMO_FAIL_IF_QUIESCING 0x2000
/* Encoding and CodedCharSetId of the descriptor say what to convert to on input and are
   overwritten with the message's values on output. A loop has to set them again before each get. */
#define MQGMO_CONVERT 0x4000
#define MQGMO_LOGICAL_ORDER 0x8000
/* Leaves reassembly to the queue manager, which returns the message as a whole, so the buffer has
   to hold all of it. Without this option segments come one at a time and the receiver joins them. */
#define MQGMO_COMPLETE_MSG 0x10000
#define MQGMO_ALL_MSGS_AVAILABLE 0x20000
/* Holds back every segment until all of its message are on the queue, so that a receiver that
   joins segments does not start on one whose end has yet to arrive. */
#define MQGMO_ALL_SEGMENTS_AVAILABLE 0x40000
#define MQGMO_MARK_BROWSE_HANDLE 0x100000
#define MQGMO_MARK_BROWSE_CO_OP 0x200000
#define MQGMO_UNMARK_BROWSE_CO_OP 0x400000
#define MQGMO_UNMARK_BROWSE_HANDLE 0x800000
#define MQGMO_UNMARKED_BROWSE_MSG 0x1000000
#define MQGMO_PROPERTIES_FORCE_MQRFH2 0x2000000
#define MQGMO_NO_PROPERTIES 0x4000000
#define MQGMO_PROPERTIES_IN_HANDLE 0x8000000
#define MQGMO_PROPERTIES_COMPATIBILITY 0x10000000
#define MQGMO_PROPERTIES_AS_Q_DEF 0x0

#define MQWI_UNLIMITED (-1)
#define MQRL_UNDEFINED (-1)

#define MQMO_NONE 0x0
/* A non-zero MsgId or CorrelId in the descriptor restricts the get to that message when its bit is
   set, and the default list sets both (1 | 2 = 3). As each get fills these fields, a loop meant to
   take any message has to clear them or set MatchOptions to MQMO_NONE. */
#define MQMO_MATCH_MSG_ID 0x1
#define MQMO_MATCH_CORREL_ID 0x2
#define MQMO_MATCH_GROUP_ID 0x4
#define MQMO_MATCH_MSG_SEQ_NUMBER 0x8
#define MQMO_MATCH_OFFSET 0x10
#define MQMO_MATCH_MSG_TOKEN 0x20

#define MQGS_NOT_IN_GROUP ' '
#define MQGS_MSG_IN_GROUP 'G'
/* 'L' is used for groups as well as segments, so the character makes sense only with the field it
   came from: GroupStatus here, SegmentStatus for MQSS_LAST_SEGMENT. */
#define MQGS_LAST_MSG_IN_GROUP 'L'
/* A blank, not a zero byte. Code that asks whether a message is a segment does better to look for
   'S' and 'L' than to compare with this, since a cleared structure holds '\0' instead. */
#define MQSS_NOT_A_SEGMENT ' '
#define MQSS_SEGMENT 'S'
#define MQSS_LAST_SEGMENT 'L'
#define MQSEG_INHIBITED ' '
#define MQSEG_ALLOWED 'A'

/* ----------------------------------------------------------------------------------------- */
/* Inquire and set: selectors, queue types and attribute values */
/* ----------------------------------------------------------------------------------------- */
#define MQRC_CHAR_ATTR_LENGTH_ERROR 2006
/* Continues the reason codes listed further up; these belong mainly to the inquire and set calls.
   A new code has to be looked for in both lists before it is added. */
#define MQRC_CHAR_ATTRS_ERROR 2007
#define MQRC_CHAR_ATTRS_TOO_SHORT 2008
#define MQRC_INHIBIT_VALUE_ERROR 2020
#define MQRC_INT_ATTR_COUNT_ERROR 2021
#define MQRC_INT_ATTR_COUNT_TOO_SMALL 2022
#define MQRC_INT_ATTRS_ARRAY_ERROR 2023
#define MQRC_SELECTOR_COUNT_ERROR 2065
#define MQRC_SELECTOR_LIMIT_EXCEEDED 2066
#define MQRC_SELECTOR_ERROR 2067
#define MQRC_SELECTOR_NOT_FOR_TYPE 2068
#define MQRC_Q_NOT_EMPTY 2055
#define MQRC_OBJECT_ALREADY_EXISTS 2100
/* The answer of each declared-only call at the end of this header, so a program can test for it to
   find out that a feature is absent. */
#define MQRC_FUNCTION_NOT_SUPPORTED 2298
#define MQRC_STAT_TYPE_ERROR 2430
#define MQRC_SELECTION_STRING_ERROR 2519

/* The number of a selector decides where its value goes: 1 to 2000 into the integer array, 2001 to
   4000 into the character buffer, each in the order asked. Selectors {3, 2016, 20} give depth and
   queue type in pIntAttrs[0] and [1] and 48 characters of name in pCharAttrs, so they need
   IntAttrCount 2 and CharAttrLength 48. */
#define MQIA_FIRST 1
#define MQIA_CODED_CHAR_SET_ID 2
#define MQIA_CURRENT_Q_DEPTH 3
#define MQIA_DEF_INPUT_OPEN_OPTION 4
#define MQIA_DEF_PERSISTENCE 5
#define MQIA_DEF_PRIORITY 6
#define MQIA_DEFINITION_TYPE 7
#define MQIA_HARDEN_GET_BACKOUT 8
#define MQIA_INHIBIT_GET 9
#define MQIA_INHIBIT_PUT 10
#define MQIA_MAX_HANDLES 11
#define MQIA_USAGE 12
#define MQIA_MAX_MSG_LENGTH 13
#define MQIA_MAX_PRIORITY 14
#define MQIA_MAX_Q_DEPTH 15
#define MQIA_MSG_DELIVERY_SEQUENCE 16
#define MQIA_OPEN_INPUT_COUNT 17
#define MQIA_OPEN_OUTPUT_COUNT 18
#define MQIA_Q_TYPE 20
#define MQIA_BACKOUT_THRESHOLD 22
#define MQIA_SHAREABILITY 23
#define MQIA_TRIGGER_CONTROL 24
#define MQIA_TRIGGER_MSG_PRIORITY 26
#define MQIA_TRIGGER_TYPE 28
#define MQIA_TRIGGER_DEPTH 29
#define MQIA_DIST_LISTS 34
#define MQIA_Q_DEPTH_HIGH_LIMIT 40
#define MQIA_Q_DEPTH_LOW_LIMIT 41
#define MQIA_Q_DEPTH_MAX_EVENT 42
#define MQIA_Q_DEPTH_HIGH_EVENT 43
#define MQIA_Q_DEPTH_LOW_EVENT 44
#define MQIA_LAST 2000
#define MQCA_FIRST 2001
/* Character attributes are laid end to end at full width without separators. Asking for
   description and then name needs 64 + 48 = 112 bytes, with the name at offset 64. */
#define MQCA_Q_DESC 2013
#define MQCA_Q_MGR_NAME 2015
#define MQCA_Q_NAME 2016
#define MQCA_BACKOUT_REQ_Q_NAME 2019
#define MQCA_TRIGGER_DATA 2023
#define MQCA_LAST 4000

#define MQQT_LOCAL 1
/* Opening a model queue creates a dynamic queue from it, and the handle belongs to the new queue,
   not to the model. */
#define MQQT_MODEL 2
#define MQQT_ALIAS 3
#define MQQT_REMOTE 6
#define MQQT_CLUSTER 7

#define MQQDT_PREDEFINED 1
#define MQQDT_PERMANENT_DYNAMIC 2
#define MQQDT_TEMPORARY_DYNAMIC 3

#define MQQA_GET_ALLOWED 0
/* Here 1 means forbidden, whereas 1 in MQQA_SHAREABLE means permitted. Compare with the names
   instead of testing for non-zero. */
#define MQQA_GET_INHIBITED 1
#define MQQA_PUT_ALLOWED 0
#define MQQA_PUT_INHIBITED 1
#define MQQA_NOT_SHAREABLE 0
#define MQQA_SHAREABLE 1
#define MQQA_BACKOUT_NOT_HARDENED 0
#define MQQA_BACKOUT_HARDENED 1
#define MQUS_NORMAL 0
#define MQUS_TRANSMISSION 1
#define MQMDS_PRIORITY 0
#define MQMDS_FIFO 1

#define MQ_TRIGGER_DATA_LENGTH 64
/* A value for VSLength in MQCHARV, not a length: adding it to an offset or passing it to memcpy
   would go wrong. */
#define MQVS_NULL_TERMINATED (-1)

/* ----------------------------------------------------------------------------------------- */
/* Structure identifiers (4 characters, no terminator in the field) */
/* ----------------------------------------------------------------------------------------- */
#define MQCNO_STRUC_ID "CNO "
/* Padded with blanks to four characters. The literal takes five bytes with its terminator, so copy
   four into StrucId; a copy of sizeof bytes would overwrite the first byte of Version. */
#define MQOD_STRUC_ID "OD  "
#define MQMD_STRUC_ID "MD  "
#define MQMDE_STRUC_ID "MDE "
#define MQPMO_STRUC_ID "PMO "
#define MQGMO_STRUC_ID "GMO "
/* Meant for initializer lists: the separate characters fill an MQCHAR4 exactly, which a C++ string
   literal of four characters cannot do. */
#define MQCNO_STRUC_ID_ARRAY 'C', 'N', 'O', ' '
#define MQOD_STRUC_ID_ARRAY 'O', 'D', ' ', ' '
#define MQMD_STRUC_ID_ARRAY 'M', 'D', ' ', ' '
#define MQMDE_STRUC_ID_ARRAY 'M', 'D', 'E', ' '
#define MQPMO_STRUC_ID_ARRAY 'P', 'M', 'O', ' '
#define MQGMO_STRUC_ID_ARRAY 'G', 'M', 'O', ' '

/* ----------------------------------------------------------------------------------------- */
/* Structure lengths (MQxx_LENGTH_n: the length of version n). Pointer-bearing structures differ */
/* between 32- and 64-bit targets. */
/* ----------------------------------------------------------------------------------------- */
#define MQCNO_LENGTH_1 12
/* 12 bytes of version 1 and 4 of ClientConnOffset put the pointer at 16, so the length is 24 with
   8-byte pointers and 20 with 4-byte ones. */
#define MQCNO_LENGTH_2 ZOTMQ_BY_PTR(20, 24)
#define MQCNO_LENGTH_3 ZOTMQ_BY_PTR(148, 152)
/* With 8-byte pointers the last version 4 field ends at 164 and the length is rounded up to 168.
   ConnectionId begins at 164, so a copy of this length also takes in its first four bytes. */
#define MQCNO_LENGTH_4 ZOTMQ_BY_PTR(156, 168)
/* With 8-byte pointers ConnectionId covers 164 to 188, the offset ends at 192 and the pointer at
   200, without further padding. */
#define MQCNO_LENGTH_5 ZOTMQ_BY_PTR(188, 200)
#define MQCNO_CURRENT_LENGTH MQCNO_LENGTH_5

#define MQOD_LENGTH_1 168
#define MQOD_LENGTH_2 ZOTMQ_BY_PTR(200, 208)
#define MQOD_LENGTH_3 ZOTMQ_BY_PTR(336, 344)
/* Three MQCHARVs of 24 bytes after 344 reach 416, ResolvedType ends at 420, and alignment rounds
   this up to 424. With 4-byte pointers it is 336 + 60 + 4 = 400 and nothing is added. */
#define MQOD_LENGTH_4 ZOTMQ_BY_PTR(400, 424)
#define MQOD_CURRENT_LENGTH MQOD_LENGTH_4

#define MQMD_LENGTH_1 324
/* 324 + 24 for GroupId + 4 * 4 for the remaining fields. With no pointers in it, the length is the
   same on every target. */
#define MQMD_LENGTH_2 364
#define MQMD_CURRENT_LENGTH MQMD_LENGTH_2
#define MQMDE_LENGTH_2 72

#define MQPMO_LENGTH_1 128
#define MQPMO_LENGTH_2 ZOTMQ_BY_PTR(152, 160)
#define MQPMO_CURRENT_LENGTH MQPMO_LENGTH_2

#define MQGMO_LENGTH_1 72
#define MQGMO_LENGTH_2 80
/* 80 + 16 for MsgToken + 4 for ReturnedLength. */
#define MQGMO_LENGTH_3 100
#define MQGMO_LENGTH_4 112 /* adds MsgHandle; not part of this layout */
#define MQGMO_CURRENT_LENGTH MQGMO_LENGTH_3

/* ----------------------------------------------------------------------------------------- */
/* Default values of the structures, as MQ publishes them, as initializer lists: */
/*     MQOD od = {MQOD_DEFAULT}; */
/* Character fields not named are empty (zero bytes), identifiers are *_NONE (zero bytes), */
/* pointers null. (platform/mqi.h makes typed constants of the same lists for C++.) */
/* ----------------------------------------------------------------------------------------- */
#define ZOTMQ_CNO_INIT                                                                        \
    {MQCNO_STRUC_ID_ARRAY}, MQCNO_VERSION_1, MQCNO_NONE, 0, NULL, {0}, NULL, 0, {0}, 0, NULL

/* Used inside its own braces wherever a structure holds an MQCHARV, so that the five values go to
   that member. */
#define ZOTMQ_CHARV_INIT NULL, 0, 0, 0, MQCCSI_APPL

/* The values are matched to the members by position. A field added to MQOD or moved within it
   needs the same change here, or later values land in the wrong members, often without a compiler
   message because many of them are zero. */
#define ZOTMQ_OD_INIT                                                                         \
    {MQOD_STRUC_ID_ARRAY}, MQOD_VERSION_1, MQOT_Q, {0}, {0}, {'A', 'M', 'Q', '.', '*'}, {0}, \
        0, 0, 0, 0, 0, 0, NULL, NULL, {0}, {0}, {0}, {ZOTMQ_CHARV_INIT},                     \
        {ZOTMQ_CHARV_INIT}, {ZOTMQ_CHARV_INIT}, MQOT_NONE

/* MsgSeqNumber starts at 1 but Offset at 0: the first message of a group has number 1, and its
   first segment starts at byte 0. Expiry and the original length use -1, so this list is not the
   same as a zeroed descriptor. */
#define ZOTMQ_MD_INIT                                                                         \
    {MQMD_STRUC_ID_ARRAY}, MQMD_VERSION_1, MQRO_NONE, MQMT_DATAGRAM, MQEI_UNLIMITED,          \
        MQFB_NONE, MQENC_NATIVE, MQCCSI_Q_MGR, {MQFMT_NONE_ARRAY}, MQPRI_PRIORITY_AS_Q_DEF,  \
        MQPER_PERSISTENCE_AS_Q_DEF, {0}, {0}, 0, {0}, {0}, {0}, {0}, {0}, MQAT_NO_CONTEXT,    \
        {0}, {0}, {0}, {0}, {0}, 1, 0, MQMF_NONE, MQOL_UNDEFINED

/* StrucLength is taken from MQMDE_LENGTH_2, so a receiver that steps over the header by this field
   moves 72 bytes. */
#define ZOTMQ_MDE_INIT                                                                        \
    {MQMDE_STRUC_ID_ARRAY}, MQMDE_VERSION_2, MQMDE_LENGTH_2, MQENC_NATIVE, MQCCSI_UNDEFINED,  \
        {MQFMT_NONE_ARRAY}, MQMDEF_NONE, {0}, 1, 0, MQMF_NONE, MQOL_UNDEFINED

#define ZOTMQ_PMO_INIT                                                                        \
    {MQPMO_STRUC_ID_ARRAY}, MQPMO_VERSION_1, MQPMO_NONE, (-1), 0, 0, 0, 0, {0}, {0}, 0,       \
        MQPMRF_NONE, 0, 0, NULL, NULL

/* The match options are filled in although the version is 1. They start to count once a caller
   raises the version, and then gets match on both identifiers unless MatchOptions is changed. */
#define ZOTMQ_GMO_INIT                                                                        \
    {MQGMO_STRUC_ID_ARRAY}, MQGMO_VERSION_1, MQGMO_NO_WAIT, 0, 0, 0, {0},                     \
        (MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID), MQGS_NOT_IN_GROUP, MQSS_NOT_A_SEGMENT,   \
        MQSEG_INHIBITED, ' ', {0}, MQRL_UNDEFINED

#ifndef ZOTMQ_TYPED_DEFAULTS
/* These names are macros, so a constant of the same name declared later would be rewritten by the
   preprocessor. Code that makes typed constants from the ZOTMQ_ lists defines ZOTMQ_TYPED_DEFAULTS
   before including this header to keep the names free. */
#define MQCNO_DEFAULT ZOTMQ_CNO_INIT
#define MQCHARV_DEFAULT ZOTMQ_CHARV_INIT
#define MQOD_DEFAULT ZOTMQ_OD_INIT
#define MQMD_DEFAULT ZOTMQ_MD_INIT
#define MQMDE_DEFAULT ZOTMQ_MDE_INIT
#define MQPMO_DEFAULT ZOTMQ_PMO_INIT
#define MQGMO_DEFAULT ZOTMQ_GMO_INIT
#endif

/* ----------------------------------------------------------------------------------------- */
/* Structures of the calls this queue manager does not offer (message handles and properties, */
/* publish/subscribe, asynchronous consumption, status): declared so that a program using them */
/* compiles; the calls answer MQRC_FUNCTION_NOT_SUPPORTED. Field order, StrucId, Version and */
/* initial values as MQ documents them. */
/* ----------------------------------------------------------------------------------------- */

/* Create message handle options (MQCRTMH). */
typedef struct tagMQCMHO {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Options;
} MQCMHO;
typedef MQCMHO* PMQCMHO;

/* Delete message handle options (MQDLTMH). */
typedef struct tagMQDMHO {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Options;
} MQDMHO;
typedef MQDMHO* PMQDMHO;

/* Set message property options (MQSETMP). */
typedef struct tagMQSMPO {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Options;
    MQLONG ValueEncoding;
    MQLONG ValueCCSID;
} MQSMPO;
typedef MQSMPO* PMQSMPO;

/* Inquire message property options (MQINQMP). */
typedef struct tagMQIMPO {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Options;
    MQLONG RequestedEncoding;
    MQLONG RequestedCCSID;
    MQLONG ReturnedEncoding; /* output */
    MQLONG ReturnedCCSID;    /* output */
    MQLONG Reserved1;
    /* Starts at byte 32, after eight 4-byte fields, so no padding is needed: 32 + 24 + 8 = 64, or
       32 + 20 + 8 = 60 with 4-byte pointers. */
    MQCHARV ReturnedName;    /* output */
    MQCHAR8 TypeString;      /* output */
} MQIMPO;
typedef MQIMPO* PMQIMPO;

/* Property descriptor (MQSETMP, MQINQMP). */
typedef struct tagMQPD {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Options;
    MQLONG Support;
    MQLONG Context;
    MQLONG CopyOptions;
} MQPD;
typedef MQPD* PMQPD;

/* Buffer to message handle options (MQBUFMH). */
typedef struct tagMQBMHO {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Options;
} MQBMHO;
typedef MQBMHO* PMQBMHO;

/* Subscription descriptor (MQSUB). */
typedef struct tagMQSD {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Options;
    MQCHAR48 ObjectName;
    MQCHAR12 AlternateUserId;
    MQBYTE40 AlternateSecurityId;
    MQLONG SubExpiry;
    /* With 8-byte pointers SubExpiry ends at 116 and this has to start at 120. Four bytes of
       padding appear here, before SelectionString and before ResObjectString. */
    MQCHARV ObjectString;
    MQCHARV SubName;
    MQCHARV SubUserData;
    MQBYTE24 SubCorrelId;
    MQLONG PubPriority;
    MQBYTE32 PubAccountingToken;
    MQCHAR32 PubApplIdentityData;
    MQCHARV SelectionString;
    MQLONG SubLevel;
    MQCHARV ResObjectString; /* output */
} MQSD;
typedef MQSD* PMQSD;

/* Callback descriptor (MQCB). */
typedef struct tagMQCBD {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG CallbackType;
    MQLONG Options;
    MQPTR CallbackArea;
    MQPTR CallbackFunction;
    MQCHAR128 CallbackName;
    /* Ends at 164 with 8-byte pointers; the structure is padded to 168. */
    MQLONG MaxMsgLength;
} MQCBD;
typedef MQCBD* PMQCBD;

/* Control options (MQCTL). */
typedef struct tagMQCTLO {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Options;
    MQLONG Reserved;
    MQPTR ConnectionArea;
} MQCTLO;
typedef MQCTLO* PMQCTLO;

/* Status reporting (MQSTAT), through version 2. */
typedef struct tagMQSTS {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG CompCode;
    MQLONG Reason;
    MQLONG PutSuccessCount;
    MQLONG PutWarningCount;
    MQLONG PutFailureCount;
    MQLONG ObjectType;
    MQCHAR48 ObjectName;
    MQCHAR48 ObjectQMgrName;
    MQCHAR48 ResolvedObjectName;
    MQCHAR48 ResolvedQMgrName;
    /* version 2 */
    MQCHARV ObjectString;
    MQCHARV SubName;
    MQLONG OpenOptions;
    MQLONG SubOptions;
} MQSTS;
typedef MQSTS* PMQSTS;

#define MQCMHO_VERSION_1 1
#define MQCMHO_CURRENT_VERSION 1
#define MQCMHO_LENGTH_1 12
#define MQCMHO_DEFAULT_VALIDATION 0x00000000
#define MQCMHO_NO_VALIDATION 0x00000001
#define MQCMHO_VALIDATE 0x00000002
#define MQCMHO_NONE MQCMHO_DEFAULT_VALIDATION

#define MQDMHO_VERSION_1 1
#define MQDMHO_CURRENT_VERSION 1
#define MQDMHO_LENGTH_1 12
#define MQDMHO_NONE 0x00000000

#define MQSMPO_VERSION_1 1
#define MQSMPO_CURRENT_VERSION 1
#define MQSMPO_LENGTH_1 20
#define MQSMPO_SET_FIRST 0x00000000
#define MQSMPO_SET_PROP_UNDER_CURSOR 0x00000001
#define MQSMPO_SET_PROP_AFTER_CURSOR 0x00000002
#define MQSMPO_APPEND_PROPERTY 0x00000004
#define MQSMPO_SET_PROP_BEFORE_CURSOR 0x00000008
#define MQSMPO_NONE 0x00000000

#define MQIMPO_VERSION_1 1
#define MQIMPO_CURRENT_VERSION 1
#define MQIMPO_LENGTH_1 ZOTMQ_BY_PTR(60, 64)
#define MQIMPO_CONVERT_TYPE 0x00000002
#define MQIMPO_QUERY_LENGTH 0x00000004
#define MQIMPO_INQ_FIRST 0x00000000
#define MQIMPO_INQ_NEXT 0x00000008
#define MQIMPO_INQ_PROP_UNDER_CURSOR 0x00000010
#define MQIMPO_CONVERT_VALUE 0x00000020
#define MQIMPO_NONE 0x00000000

#define MQPD_VERSION_1 1
#define MQPD_CURRENT_VERSION 1
#define MQPD_LENGTH_1 24
#define MQPD_NONE 0x00000000
#define MQPD_SUPPORT_OPTIONAL 0x00000001
#define MQPD_SUPPORT_REQUIRED 0x00100000
#define MQPD_SUPPORT_REQUIRED_IF_LOCAL 0x00000400
#define MQPD_NO_CONTEXT 0x00000000
#define MQPD_USER_CONTEXT 0x00000001
#define MQCOPY_NONE 0x00000000
#define MQCOPY_ALL 0x00000001
#define MQCOPY_FORWARD 0x00000002
#define MQCOPY_PUBLISH 0x00000004
#define MQCOPY_REPLY 0x00000008
#define MQCOPY_REPORT 0x00000010
/* 0x16 is MQCOPY_FORWARD | MQCOPY_PUBLISH | MQCOPY_REPORT (2 + 4 + 16), so replies are left out.
   MQCOPY_ALL is a bit of its own, not the sum of the others. */
#define MQCOPY_DEFAULT 0x00000016

#define MQBMHO_VERSION_1 1
#define MQBMHO_CURRENT_VERSION 1
#define MQBMHO_LENGTH_1 12
#define MQBMHO_NONE 0x00000000
#define MQBMHO_DELETE_PROPERTIES 0x00000001

#define MQSD_VERSION_1 1
#define MQSD_CURRENT_VERSION 1
/* The 32 bytes between the two lengths are 4 for each of the five MQCHARVs and 4 for each of the
   three paddings. */
#define MQSD_LENGTH_1 ZOTMQ_BY_PTR(312, 344)
#define MQSO_NONE 0x00000000
#define MQSO_NON_DURABLE 0x00000000
#define MQSO_ALTER 0x00000001
#define MQSO_CREATE 0x00000002
#define MQSO_RESUME 0x00000004
#define MQSO_DURABLE 0x00000008
#define MQSO_MANAGED 0x00000020
#define MQSO_FAIL_IF_QUIESCING 0x00002000

#define MQCBD_VERSION_1 1
#define MQCBD_CURRENT_VERSION 1
#define MQCBD_LENGTH_1 ZOTMQ_BY_PTR(156, 168)
#define MQCBD_FULL_MSG_LENGTH (-1)
#define MQCBDO_NONE 0x00000000
#define MQCBT_MESSAGE_CONSUMER 0x00000001
#define MQCBT_EVENT_HANDLER 0x00000002
#define MQOP_START 0x00000001
#define MQOP_START_WAIT 0x00000002
#define MQOP_STOP 0x00000004
#define MQOP_REGISTER 0x00000100
#define MQOP_DEREGISTER 0x00000200
#define MQOP_SUSPEND 0x00010000
#define MQOP_RESUME 0x00020000

#define MQCTLO_VERSION_1 1
#define MQCTLO_CURRENT_VERSION 1
#define MQCTLO_LENGTH_1 ZOTMQ_BY_PTR(20, 24)
#define MQCTLO_NONE 0x00000000
#define MQCTLO_THREAD_AFFINITY 0x00000001
#define MQCTLO_FAIL_IF_QUIESCING 0x00002000

#define MQSTS_VERSION_1 1
#define MQSTS_VERSION_2 2
/* The layout holds version 2, but MQSTS_DEFAULT starts at version 1, so ObjectString and the
   fields after it need the version raised. */
#define MQSTS_CURRENT_VERSION 2
#define MQSTS_LENGTH_1 224
#define MQSTS_LENGTH_2 ZOTMQ_BY_PTR(272, 280)
#define MQSTAT_TYPE_ASYNC_ERROR 0
#define MQSTAT_TYPE_RECONNECTION 1
#define MQSTAT_TYPE_RECONNECTION_ERROR 2

#define MQCMHO_STRUC_ID "CMHO"
#define MQDMHO_STRUC_ID "DMHO"
#define MQSMPO_STRUC_ID "SMPO"
#define MQIMPO_STRUC_ID "IMPO"
#define MQPD_STRUC_ID "PD  "
#define MQBMHO_STRUC_ID "BMHO"
#define MQSD_STRUC_ID "SD  "
#define MQCBD_STRUC_ID "CBD "
#define MQCTLO_STRUC_ID "CTLO"
/* Not formed from the structure's name, unlike the identifiers above it; take it from here instead
   of deriving it. */
#define MQSTS_STRUC_ID "STAT"

/* Initial values (C and C++ alike: no code of this project passes these structures). */
#define MQCMHO_DEFAULT {'C', 'M', 'H', 'O'}, MQCMHO_VERSION_1, MQCMHO_DEFAULT_VALIDATION
/* These lists stand outside the ZOTMQ_TYPED_DEFAULTS guard, so they are macros for every includer,
   C++ code with typed constants included. */
#define MQDMHO_DEFAULT {'D', 'M', 'H', 'O'}, MQDMHO_VERSION_1, MQDMHO_NONE
#define MQSMPO_DEFAULT                                                                        \
    {'S', 'M', 'P', 'O'}, MQSMPO_VERSION_1, MQSMPO_SET_FIRST, MQENC_NATIVE, MQCCSI_APPL
#define MQIMPO_DEFAULT                                                                        \
    {'I', 'M', 'P', 'O'}, MQIMPO_VERSION_1, MQIMPO_INQ_FIRST, MQENC_NATIVE, MQCCSI_APPL,     \
        MQENC_NATIVE, 0, 0, {ZOTMQ_CHARV_INIT}, {0}
#define MQPD_DEFAULT                                                                          \
    {'P', 'D', ' ', ' '}, MQPD_VERSION_1, MQPD_NONE, MQPD_SUPPORT_OPTIONAL, MQPD_NO_CONTEXT, \
        MQCOPY_DEFAULT
/* The default option is MQBMHO_DELETE_PROPERTIES (1), not MQBMHO_NONE, so a zeroed structure is
   not equal to this one. */
#define MQBMHO_DEFAULT {'B', 'M', 'H', 'O'}, MQBMHO_VERSION_1, MQBMHO_DELETE_PROPERTIES
#define MQSD_DEFAULT                                                                          \
    {'S', 'D', ' ', ' '}, MQSD_VERSION_1, MQSO_NONE, {0}, {0}, {0}, MQEI_UNLIMITED,           \
        {ZOTMQ_CHARV_INIT}, {ZOTMQ_CHARV_INIT}, {ZOTMQ_CHARV_INIT}, {0},                      \
        MQPRI_PRIORITY_AS_PUBLISHED, {0}, {0}, {ZOTMQ_CHARV_INIT}, 1, {ZOTMQ_CHARV_INIT}
#define MQCBD_DEFAULT                                                                         \
    {'C', 'B', 'D', ' '}, MQCBD_VERSION_1, MQCBT_MESSAGE_CONSUMER, MQCBDO_NONE, NULL, NULL,  \
        {0}, MQCBD_FULL_MSG_LENGTH
#define MQCTLO_DEFAULT {'C', 'T', 'L', 'O'}, MQCTLO_VERSION_1, MQCTLO_NONE, MQWI_UNLIMITED, NULL
#define MQSTS_DEFAULT                                                                         \
    {'S', 'T', 'A', 'T'}, MQSTS_VERSION_1, MQCC_OK, MQRC_NONE, 0, 0, 0, MQOT_Q, {0}, {0},    \
        {0}, {0}, {ZOTMQ_CHARV_INIT}, {ZOTMQ_CHARV_INIT}, 0, 0

/* ----------------------------------------------------------------------------------------- */
/* The calls (libmqm). Every output is written through the pointer given; descriptors are */
/* passed as untyped pointers so that any version of them fits. CompCode and Reason always */
/* come back. */
/* ----------------------------------------------------------------------------------------- */
#ifdef __cplusplus
extern "C" {
#endif
/* The handle comes back through pHconn and has to be checked by pCompCode before use. It goes
   first into every later call and is given up with MQDISC. */
MQM_API void MQCONN(const MQCHAR* pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode,
                    PMQLONG pReason);
/* The connect options are a typed pointer here, while the other calls take their descriptors
   untyped; the Version field still decides how much of the structure counts. */
MQM_API void MQCONNX(const MQCHAR* pQMgrName, PMQCNO pConnectOpts, PMQHCONN pHconn,
                     PMQLONG pCompCode, PMQLONG pReason);
MQM_API void MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj,
                    PMQLONG pCompCode, PMQLONG pReason);
/* Only the data is const: the call writes into both structures, such as the message identifier and
   the resolved names. A descriptor shared between threads or kept as a constant cannot be passed. */
MQM_API void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                   MQLONG BufferLength, const MQVOID* pBuffer, PMQLONG pCompCode,
                   PMQLONG pReason);
/* Opens the queue pObjDesc names for output, puts one message on it and closes it again. */
MQM_API void MQPUT1(MQHCONN Hconn, PMQVOID pObjDesc, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                    MQLONG BufferLength, const MQVOID* pBuffer, PMQLONG pCompCode,
                    PMQLONG pReason);
/* BufferLength is the room in pBuffer, and *pDataLength the length of the message, which can be
   larger after truncation. Reading *pDataLength bytes from the buffer without comparing the two
   could run past its end. */
MQM_API void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pGetMsgOpts,
                   MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pDataLength,
                   PMQLONG pCompCode, PMQLONG pReason);
/* Takes the address of the handle so that it can be set to MQHO_UNUSABLE_HOBJ. Copies kept
   elsewhere still hold the old number and must not be used. */
MQM_API void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode,
                     PMQLONG pReason);
MQM_API void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);
/* Units of work: MQCMIT makes the gets and puts since the last sync point permanent, MQBACK */
/* undoes them (messages got under syncpoint go back on their queues, in their places). Either */
/* with no unit of work in progress is MQCC_OK. A bad Hconn gives 2018. */
MQM_API void MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);
/* Takes a connection and no queue: everything got or put under syncpoint on that connection is
   undone together. Work that must be undone separately needs its own connection. */
MQM_API void MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);
/* A queue's attributes, through a handle opened with MQOO_INQUIRE (MQINQ) or MQOO_SET (MQSET). */
MQM_API void MQINQ(MQHCONN Hconn, MQHOBJ Hobj, MQLONG SelectorCount, PMQLONG pSelectors,
                   MQLONG IntAttrCount, PMQLONG pIntAttrs, MQLONG CharAttrLength,
                   PMQCHAR pCharAttrs, PMQLONG pCompCode, PMQLONG pReason);
/* The two value arrays are input here although their types match the output arrays of MQINQ. They
   are filled by the same rule, integers and characters each in selector order. */
MQM_API void MQSET(MQHCONN Hconn, MQHOBJ Hobj, MQLONG SelectorCount, PMQLONG pSelectors,
                   MQLONG IntAttrCount, PMQLONG pIntAttrs, MQLONG CharAttrLength,
                   PMQCHAR pCharAttrs, PMQLONG pCompCode, PMQLONG pReason);

/* Calls of features this queue manager does not offer (message handles and properties, */
/* publish/subscribe, asynchronous consumption, asynchronous put status): they exist so that */
/* a program using them links, and each answers MQCC_FAILED / MQRC_FUNCTION_NOT_SUPPORTED. */
MQM_API void MQCRTMH(MQHCONN Hconn, PMQVOID pCrtMsgHOpts, PMQHMSG pHmsg, PMQLONG pCompCode,
                     PMQLONG pReason);
MQM_API void MQDLTMH(MQHCONN Hconn, PMQHMSG pHmsg, PMQVOID pDltMsgHOpts, PMQLONG pCompCode,
                     PMQLONG pReason);
MQM_API void MQSETMP(MQHCONN Hconn, MQHMSG Hmsg, PMQVOID pSetPropOpts, PMQVOID pName,
                     PMQVOID pPropDesc, MQLONG Type, MQLONG ValueLength, PMQVOID pValue,
                     PMQLONG pCompCode, PMQLONG pReason);
MQM_API void MQINQMP(MQHCONN Hconn, MQHMSG Hmsg, PMQVOID pInqPropOpts, PMQVOID pName,
                     PMQVOID pPropDesc, PMQLONG pType, MQLONG ValueLength, PMQVOID pValue,
                     PMQLONG pDataLength, PMQLONG pCompCode, PMQLONG pReason);
MQM_API void MQBUFMH(MQHCONN Hconn, MQHMSG Hmsg, PMQVOID pBufMsgHOpts, PMQVOID pMsgDesc,
                     MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pDataLength,
                     PMQLONG pCompCode, PMQLONG pReason);
MQM_API void MQSUB(MQHCONN Hconn, PMQVOID pSubDesc, PMQHOBJ pHobj, PMQHOBJ pHsub,
                   PMQLONG pCompCode, PMQLONG pReason);
MQM_API void MQCB(MQHCONN Hconn, MQLONG Operation, PMQVOID pCallbackDesc, MQHOBJ Hobj,
                  PMQVOID pMsgDesc, PMQVOID pGetMsgOpts, PMQLONG pCompCode, PMQLONG pReason);
MQM_API void MQCTL(MQHCONN Hconn, MQLONG Operation, PMQVOID pControlOpts, PMQLONG pCompCode,
                   PMQLONG pReason);
MQM_API void MQSTAT(MQHCONN Hconn, MQLONG Type, PMQVOID pStatus, PMQLONG pCompCode,
                    PMQLONG pReason);
#ifdef __cplusplus
}
#endif

#endif /* ZOTMQ_CMQC_H */
