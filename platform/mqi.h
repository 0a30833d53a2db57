// The Message Queue Interface (MQI) for this project's C++ code: MQ's C declarations (cmqc.h and
// cmqxc.h, beside this header; C programs include those by MQ's names) with the default values
// as typed constants, and static assertions that pin the documented structure lengths and
// offsets on 32- and 64-bit targets.
//
// Default values are typed constants, usable both ways:
//     MQMD md = {MQMD_DEFAULT};        or        MQMD md = MQMD_DEFAULT;
// Identifier and format values (MQMI_NONE, MQFMT_NONE, MQMD_STRUC_ID...) are string literals
// for memcpy into the fixed-width fields; character fields are never NUL-terminated by MQ.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef MQMD_DEFAULT
#error "platform/mqi.h must come before <cmqc.h>: it gives the defaults as typed constants"
#endif
#define ZOTMQ_TYPED_DEFAULTS 1
#include "platform/cmqc.h"
#include "platform/cmqxc.h"

// ---------------------------------------------------------------------------------------------
// Default values of the structures: the initializer lists of cmqc.h and cmqxc.h.
// ---------------------------------------------------------------------------------------------
inline constexpr MQCNO MQCNO_DEFAULT = {ZOTMQ_CNO_INIT};
inline constexpr MQCD MQCD_DEFAULT = {ZOTMQ_CD_GENERAL_INIT};
inline constexpr MQCD MQCD_CLIENT_CONN_DEFAULT = {ZOTMQ_CD_CLIENT_INIT};
inline constexpr MQCHARV MQCHARV_DEFAULT = {ZOTMQ_CHARV_INIT};
inline constexpr MQOD MQOD_DEFAULT = {ZOTMQ_OD_INIT};
inline constexpr MQMD MQMD_DEFAULT = {ZOTMQ_MD_INIT};
inline constexpr MQMDE MQMDE_DEFAULT = {ZOTMQ_MDE_INIT};
inline constexpr MQPMO MQPMO_DEFAULT = {ZOTMQ_PMO_INIT};
inline constexpr MQGMO MQGMO_DEFAULT = {ZOTMQ_GMO_INIT};

// ---------------------------------------------------------------------------------------------
// Layout checks: the documented lengths and the offsets code relies on.
// ---------------------------------------------------------------------------------------------
static_assert(sizeof(MQLONG) == 4 && sizeof(MQHCONN) == 4 && sizeof(MQHOBJ) == 4);

// The first field of a version must start where the version before it ends. This pattern, repeated
// for the other structures, is what lets a callee treat a longer structure as an older one.
static_assert(offsetof(MQMD, GroupId) == MQMD_LENGTH_1);
static_assert(sizeof(MQMD) == MQMD_LENGTH_2);
static_assert(offsetof(MQMD, Format) == 32 && offsetof(MQMD, MsgId) == 48 &&
              offsetof(MQMD, CorrelId) == 72 && offsetof(MQMD, PutDate) == 304 &&
              offsetof(MQMD, MsgFlags) == 356);
static_assert(sizeof(MQMDE) == MQMDE_LENGTH_2 && offsetof(MQMDE, GroupId) == 32);

static_assert(offsetof(MQGMO, MatchOptions) == MQGMO_LENGTH_1);
static_assert(offsetof(MQGMO, MsgToken) == MQGMO_LENGTH_2);
// SegmentStatus at 77 confirms that the status characters are packed byte by byte, and
// ReturnedLength at 96 that the 16-byte token follows them at 80.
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
static_assert(offsetof(MQCNO, ConnectionId) + 0 == ZOTMQ_BY_PTR(156, 164));
static_assert(sizeof(MQCNO) == MQCNO_LENGTH_5);
static_assert(offsetof(MQCNO, ClientConnPtr) == 16);

static_assert(offsetof(MQCD, Version) == 20);
static_assert(offsetof(MQCD, UserIdentifier) == MQCD_LENGTH_1);
static_assert(offsetof(MQCD, ConnectionName) == 1024);
static_assert(offsetof(MQCD, MsgRetryExit) == MQCD_LENGTH_2);
static_assert(offsetof(MQCD, HeartbeatInterval) == MQCD_LENGTH_3);
static_assert(offsetof(MQCD, StrucLength) == 1492);
static_assert(offsetof(MQCD, MsgExitPtr) == ZOTMQ_BY_PTR(1516, 1520));
static_assert(offsetof(MQCD, ClusterPtr) == MQCD_LENGTH_4);
static_assert(offsetof(MQCD, LongMCAUserIdLength) == MQCD_LENGTH_5);
static_assert(offsetof(MQCD, SSLCipherSpec) == MQCD_LENGTH_6);
static_assert(offsetof(MQCD, HdrCompList) == MQCD_LENGTH_7);
static_assert(offsetof(MQCD, ChannelStatistics) == ZOTMQ_BY_PTR(1836, 1880));
static_assert(sizeof(MQCD) == MQCD_LENGTH_8);
static_assert(sizeof(MQCMHO) == MQCMHO_LENGTH_1 && sizeof(MQDMHO) == MQDMHO_LENGTH_1 &&
              sizeof(MQBMHO) == MQBMHO_LENGTH_1);
static_assert(sizeof(MQSMPO) == MQSMPO_LENGTH_1 && sizeof(MQPD) == MQPD_LENGTH_1);
static_assert(offsetof(MQIMPO, ReturnedName) == 32 && sizeof(MQIMPO) == MQIMPO_LENGTH_1);
static_assert(offsetof(MQSD, SubExpiry) == 112 && offsetof(MQSD, SubLevel) == ZOTMQ_BY_PTR(288, 312));
static_assert(sizeof(MQSD) == MQSD_LENGTH_1);
static_assert(offsetof(MQCBD, CallbackName) == ZOTMQ_BY_PTR(24, 32) &&
              sizeof(MQCBD) == MQCBD_LENGTH_1);
static_assert(sizeof(MQCTLO) == MQCTLO_LENGTH_1);
static_assert(offsetof(MQSTS, ObjectString) == MQSTS_LENGTH_1 && sizeof(MQSTS) == MQSTS_LENGTH_2);
#if !defined(__LP64__) && !defined(_WIN64)
static_assert(sizeof(MQCD) == 1840, "a 32-bit channel definition through ChannelStatistics");
#endif
