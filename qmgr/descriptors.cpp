#include "qmgr/descriptors.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>

#include "qmgr/names.h"

namespace zotmq {

namespace {

// Formatting the date and time costs more than the rest of a small put's descriptor, so each
// thread formats them once a second and writes in only the hundredths in between.
void PutDateTime(MQMD& md) {
    // No current time equals -1, so the first call on a thread fills both buffers before they are
    // copied.
    thread_local std::time_t formatted_second = -1;
    thread_local char date[8];
    thread_local char hms[6];
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // The milliseconds within the second, cut down to hundredths: 987 gives 98, written below as
    // '9' and '8'.
    const auto hundredths = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000 / 10);
    if (t != formatted_second) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[32];
        // The formatting goes through a larger buffer because snprintf ends its text with a null,
        // for which the 8 and 6 byte arrays have no room; the remainder keeps the year within four
        // digits.
        std::snprintf(text, sizeof text, "%04d%02d%02d", (tm.tm_year + 1900) % 10000,
                      tm.tm_mon + 1, tm.tm_mday);
        std::memcpy(date, text, 8);
        std::snprintf(text, sizeof text, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::memcpy(hms, text, 6);
        formatted_second = t;
    }
    std::memcpy(md.PutDate, date, 8);
    std::memcpy(md.PutTime, hms, 6);
    md.PutTime[6] = static_cast<char>('0' + hundredths / 10);
    md.PutTime[7] = static_cast<char>('0' + hundredths % 10);
}

const std::string& UserName() {
    // Worked out at the first call and then kept, so a later change of USER has no effect. An
    // unset or empty USER falls back to the password entry, and a missing entry gives an empty
    // name.
    static const std::string name = [] {
        if (const char* u = std::getenv("USER"); u != nullptr && *u != '\0') return std::string(u);
        if (passwd* pw = getpwuid(getuid()); pw != nullptr) return std::string(pw->pw_name);
        return std::string();
    }();
    return name;
}

const std::string& ProgramName() {
    static const std::string name = [] {
        std::string p = program_invocation_name != nullptr ? program_invocation_name : "";
        // PutApplName holds 28 characters, so a longer name keeps its end: of a 40-character path
        // the first 12 are dropped.
        return p.size() > 28 ? p.substr(p.size() - 28) : p;
    }();
    return name;
}

}  // namespace

size_t MdLength(MQLONG version) { return version >= MQMD_VERSION_2 ? MQMD_LENGTH_2 : MQMD_LENGTH_1; }

size_t GmoLength(MQLONG version) {
    if (version >= MQGMO_VERSION_3) return MQGMO_LENGTH_3;
    return version == MQGMO_VERSION_2 ? MQGMO_LENGTH_2 : MQGMO_LENGTH_1;
}

size_t PmoLength(MQLONG version) {
    return version >= MQPMO_VERSION_2 ? MQPMO_LENGTH_2 : MQPMO_LENGTH_1;
}

size_t OdLength(MQLONG version) {
    switch (version) {
        case 1: return MQOD_LENGTH_1;
        case 2: return MQOD_LENGTH_2;
        case 3: return MQOD_LENGTH_3;
        default: return version >= 4 ? MQOD_LENGTH_4 : MQOD_LENGTH_1;
    }
}

size_t CnoLength(MQLONG version) {
    switch (version) {
        case 2: return MQCNO_LENGTH_2;
        case 3: return MQCNO_LENGTH_3;
        case 4: return MQCNO_LENGTH_4;
        default: return version >= 5 ? MQCNO_LENGTH_5 : MQCNO_LENGTH_1;
    }
}

size_t CdLength(MQLONG version) {
    // Entry 0 is padding, so that a version is its own index: 3 finds MQCD_LENGTH_3. The checks
    // below keep the index in range.
    static constexpr MQLONG kLengths[] = {MQCD_LENGTH_1, MQCD_LENGTH_1, MQCD_LENGTH_2,
                                          MQCD_LENGTH_3, MQCD_LENGTH_4, MQCD_LENGTH_5,
                                          MQCD_LENGTH_6, MQCD_LENGTH_7, MQCD_LENGTH_8};
    if (version < 1) return MQCD_LENGTH_1;
    if (version >= 8) return sizeof(MQCD);
    return static_cast<size_t>(kLengths[version]);
}

Id24 NewId(const std::string& qmgr) {
    static std::atomic<uint64_t> counter{[] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }()};
    Id24 id;
    std::memcpy(id.data(), "AMQ ", 4);
    for (size_t i = 0; i < 12; ++i) {
        id[4 + i] = static_cast<unsigned char>(i < qmgr.size() ? qmgr[i] : ' ');
    }
    // The atomic step gives concurrent callers different values; writing the highest byte first
    // makes a value of 0x0102 end the identifier in bytes 1 and 2.
    const uint64_t v = counter.fetch_add(1);
    for (int i = 0; i < 8; ++i) id[16 + i] = static_cast<unsigned char>(v >> (56 - 8 * i));
    return id;
}

namespace {

// The fields a stored message keeps apart from its descriptor (its identifiers and its place in
// a group), written into a version-2 descriptor.
void SetIdentity(MQMD& md, const StoredMessage& m) {
    md.Version = MQMD_VERSION_2;
    std::memcpy(md.MsgId, m.msg_id.data(), 24);
    std::memcpy(md.CorrelId, m.correl_id.data(), 24);
    std::memcpy(md.GroupId, m.group_id.data(), 24);
    md.MsgSeqNumber = m.msg_seq_number;
    md.Offset = m.offset;
    md.MsgFlags = m.msg_flags;
}

}  // namespace

MQMD StoredDescriptor(const MQMD& md, const StoredMessage& msg, MQLONG o, MQLONG length,
                      const std::string& qmgr) {
    MQMD stored = MQMD_DEFAULT;
    std::memcpy(&stored, &md, MdLength(md.Version));
    SetIdentity(stored, msg);
    if (stored.CodedCharSetId == MQCCSI_Q_MGR) stored.CodedCharSetId = kQMgrCcsid;
    if (!FieldText(stored.ReplyToQ, MQ_Q_NAME_LENGTH).empty() &&
        FieldText(stored.ReplyToQMgr, MQ_Q_MGR_NAME_LENGTH).empty()) {
        SetFieldBlank(stored.ReplyToQMgr, MQ_Q_MGR_NAME_LENGTH, qmgr);
    }
    if (md.Version < MQMD_VERSION_2) stored.OriginalLength = MQOL_UNDEFINED;
    if ((msg.msg_flags & MQMF_SEGMENT) && stored.MsgType != MQMT_REPORT) {
        stored.OriginalLength = length;
    }
    stored.Priority = msg.priority;
    stored.Persistence = msg.persistence;
    stored.BackoutCount = 0;
    if (!(o & MQPMO_SET_ALL_CONTEXT)) PutDateTime(stored);
    if (o & MQPMO_NO_CONTEXT) {
        SetFieldBlank(stored.UserIdentifier, 12, "");
        std::memset(stored.AccountingToken, 0, 32);
        SetFieldBlank(stored.ApplIdentityData, 32, "");
        stored.PutApplType = MQAT_NO_CONTEXT;
        SetFieldBlank(stored.PutApplName, 28, "");
        SetFieldBlank(stored.ApplOriginData, 4, "");
    } else if (!(o & (MQPMO_SET_ALL_CONTEXT | MQPMO_SET_IDENTITY_CONTEXT))) {
        SetFieldBlank(stored.UserIdentifier, 12, UserName());
        std::memset(stored.AccountingToken, 0, 32);
        SetFieldBlank(stored.ApplIdentityData, 32, "");
        stored.PutApplType = MQAT_UNIX;
        SetFieldBlank(stored.PutApplName, 28, ProgramName());
        SetFieldBlank(stored.ApplOriginData, 4, "");
    } else if (o & MQPMO_SET_IDENTITY_CONTEXT) {
        stored.PutApplType = MQAT_UNIX;
        SetFieldBlank(stored.PutApplName, 28, ProgramName());
        SetFieldBlank(stored.ApplOriginData, 4, "");
    }
    return stored;
}

bool NeedsExtension(const MQMD& stored) {
    MQBYTE none[24] = {};
    return std::memcmp(stored.GroupId, none, 24) != 0 || stored.MsgSeqNumber != 1 ||
           stored.Offset != 0 || stored.MsgFlags != MQMF_NONE ||
           stored.OriginalLength != MQOL_UNDEFINED;
}

namespace {
constexpr size_t kExpiryBytes = 8;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

void AppendExpiry(std::string* descriptor, MQLONG expiry) {
    if (expiry <= 0) return;  // MQEI_UNLIMITED
    const int64_t at = NowMs() + int64_t{expiry} * 100;
    for (int i = 0; i < 8; ++i) descriptor->push_back(static_cast<char>(at >> (56 - 8 * i)));
}

std::optional<int64_t> MsToExpiry(const StoredMessage& m) {
    if (m.descriptor.size() < sizeof(MQMD) + kExpiryBytes) return std::nullopt;
    uint64_t at = 0;
    for (size_t i = 0; i < kExpiryBytes; ++i) {
        at = (at << 8) | static_cast<unsigned char>(m.descriptor[sizeof(MQMD) + i]);
    }
    return static_cast<int64_t>(at) - NowMs();
}

MQMD Descriptor(const StoredMessage& m) {
    MQMD md = MQMD_DEFAULT;
    std::memcpy(&md, m.descriptor.data(), std::min(m.descriptor.size(), sizeof md));
    SetIdentity(md, m);
    md.Priority = m.priority;
    md.Persistence = m.persistence;
    md.BackoutCount = m.backout_count;
    return md;
}

MQMDE Extension(const MQMD& stored) {
    MQMDE e = MQMDE_DEFAULT;
    e.Encoding = stored.Encoding;
    e.CodedCharSetId = stored.CodedCharSetId;
    std::memcpy(e.Format, stored.Format, 8);
    std::memcpy(e.GroupId, stored.GroupId, 24);
    e.MsgSeqNumber = stored.MsgSeqNumber;
    e.Offset = stored.Offset;
    e.MsgFlags = stored.MsgFlags;
    e.OriginalLength = stored.OriginalLength;
    return e;
}

}  // namespace zotmq
