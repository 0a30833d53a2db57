/*
 * Turns a stored message's identifiers and raw MQMD into text, JSON and a field-by-field dump, and
 * parses hexadecimal identifiers back into bytes. DescriptorOf copies the raw bytes into an MQMD,
 * from which the put time, the JSON and the dump take the fields that StoredMessage does not hold
 * itself. PutSeconds builds on the text of PutText, so the layout of that text is a contract
 * between the two. The functions share no state and can be called in any order.
 */
#include "tools/zotcom/descriptor.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/zotcom/host.h"

namespace zotcom {
namespace {

// A template so that it takes both Id24 and the plain byte arrays of the MQMD. The buffer holds
// two digits and the terminator.
template <typename Bytes>
std::string HexBytes(const Bytes& bytes) {
    std::string hex;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02X", c);
        hex += two;
    }
    return hex;
}

}  // namespace

std::string Hex(const zotmq::Id24& id) { return HexBytes(id); }

// MQMD text fields have a fixed width and may fill it without a terminator, so the scan stops at
// width or at the first NUL. Only trailing blanks go: "AB C  " becomes "AB C".
std::string ShownField(const char* field, size_t width) {
    size_t n = 0;
    while (n < width && field[n] != '\0') ++n;
    while (n > 0 && field[n - 1] == ' ') --n;
    return Shown(std::string_view(field, n));
}

// Gives the id as text when it is printable ASCII followed only by zeros, otherwise as 48
// hexadecimal digits. "HOST1" and 19 zeros give "HOST1"; a nonzero byte after the first zero
// forces hexadecimal, so that no byte is hidden. An id of only zeros gives an empty string.
std::string IdText(const zotmq::Id24& id) {
    size_t end = 0;
    bool printable = true;
    for (size_t i = 0; i < id.size(); ++i) {
        if (id[i] == 0) {
            // Checks the tail after the first zero; end keeps the length of the text before it.
            for (size_t j = i; j < id.size(); ++j) printable = printable && id[j] == 0;
            break;
        }
        printable = printable && id[i] >= 0x20 && id[i] < 0x7f;
        end = i + 1;
    }
    if (printable) return std::string(reinterpret_cast<const char*>(id.data()), end);
    return Hex(id);
}

// Accepts 2 to 48 digits in either case, an even number. "4a6F" gives the bytes 4A 6F and 22
// zeros. The result is built in a local, so *out is untouched when the input is refused.
bool ParseId(const std::string& hex, zotmq::Id24* out) {
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * out->size()) return false;
    zotmq::Id24 id{};
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char c = hex[j];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        id[i / 2] = static_cast<unsigned char>(value);
    }
    *out = id;
    return true;
}

// A descriptor shorter than an MQMD yields all zeros rather than a partial copy. memcpy is used
// because the stored bytes need not be aligned for the struct.
MQMD DescriptorOf(const zotmq::StoredMessage& s) {
    MQMD md{};
    if (s.descriptor.size() >= sizeof md) std::memcpy(&md, s.descriptor.data(), sizeof md);
    return md;
}

// Joins PutDate (YYYYMMDD) and PutTime (HHMMSSTH, with hundredths): "20240315" and "09304512" give
// "2024-03-15 09:30:45.12". A single character that is not a digit, as in a blank or zeroed field,
// gives an empty string.
std::string PutText(const zotmq::StoredMessage& s) {
    const MQMD md = DescriptorOf(s);
    for (char c : std::string(md.PutDate, 8) + std::string(md.PutTime, 8)) {
        if (c < '0' || c > '9') return "";
    }
    const std::string d(md.PutDate, 8), t(md.PutTime, 8);
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " " + t.substr(0, 2) +
           ":" + t.substr(2, 2) + ":" + t.substr(4, 2) + "." + t.substr(6, 2);
}

// Seconds since 1970, with the hundredths dropped; 0 means no usable put time.
int64_t PutSeconds(const zotmq::StoredMessage& s) {
    const std::string text = PutText(s);
    if (text.empty()) return 0;
    std::tm t{};
    // The offsets follow the layout of PutText and must change with it. It has let only digits
    // through, so stoi cannot throw here. tm counts years from 1900 and months from 0: 2024-03
    // becomes 124 and 2.
    t.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    t.tm_mday = std::stoi(text.substr(8, 2));
    t.tm_hour = std::stoi(text.substr(11, 2));
    t.tm_min = std::stoi(text.substr(14, 2));
    t.tm_sec = std::stoi(text.substr(17, 2));
    if (t.tm_year < 70 || t.tm_mon < 0 || t.tm_mday < 1) return 0;
    // The put time is in UTC; mktime would read it as local time.
    return static_cast<int64_t>(timegm(&t));
}

const char* SegmentText(const zotmq::StoredMessage& s) {
    if (!s.is_segment()) return "none";
    return s.is_last_segment() ? "last" : "segment";
}

std::string MsgTypeText(int32_t type) {
    switch (type) {
        case MQMT_DATAGRAM: return "DATAGRAM";
        case MQMT_REQUEST: return "REQUEST";
        case MQMT_REPLY: return "REPLY";
        case MQMT_REPORT: return "REPORT";
        default: return std::to_string(type);
    }
}

// Each inner pair starts with a string, which makes nlohmann build an object, in the order
// written. A missing put time becomes null, not an empty string. With a short descriptor the
// values taken from md are zero or empty, while those from s still hold.
nlohmann::ordered_json DescriptorJson(const zotmq::StoredMessage& s) {
    const MQMD md = DescriptorOf(s);
    const std::string put = PutText(s);
    return {{"host", IdText(s.msg_id)},
            {"msg_id", Hex(s.msg_id)},
            {"correl_id", Hex(s.correl_id)},
            {"put", put.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(put)},
            {"persistent", s.persistence != 0},
            {"priority", s.priority},
            {"msg_type", MsgTypeText(md.MsgType)},
            {"format", ShownField(md.Format)},
            {"expiry", md.Expiry},
            {"reply_to_q", ShownField(md.ReplyToQ)},
            {"reply_to_qmgr", ShownField(md.ReplyToQMgr)},
            {"backout_count", md.BackoutCount},
            {"user_identifier", ShownField(md.UserIdentifier)},
            {"appl_identity_data", ShownField(md.ApplIdentityData)},
            {"put_appl_name", ShownField(md.PutApplName)},
            {"encoding", md.Encoding},
            {"ccsid", md.CodedCharSetId},
            {"length", s.data.size()},
            {"segment", SegmentText(s)},
            {"group_id", Hex(s.group_id)},
            {"sequence", s.msg_seq_number},
            {"offset", s.offset},
            {"msg_flags", s.msg_flags}};
}

std::string DescriptorDump(const zotmq::StoredMessage& s) {
    const MQMD md = DescriptorOf(s);
    std::string out;
    auto line = [&out](const char* name, const std::string& value) {
        // The longest name here has 16 characters, making a head of 21 and the terminator;
        // snprintf would cut a name of more than 26.
        char head[32];
        std::snprintf(head, sizeof head, "  %-16s : ", name);
        out += head + value + "\n";
    };
    auto quoted = [](const std::string& v) { return "'" + v + "'"; };
    line("MsgType", std::to_string(md.MsgType) + " (" + MsgTypeText(md.MsgType) + ")");
    line("Expiry", std::to_string(md.Expiry));
    line("Feedback", std::to_string(md.Feedback));
    line("Encoding", std::to_string(md.Encoding));
    line("CodedCharSetId", std::to_string(md.CodedCharSetId));
    line("Format", quoted(ShownField(md.Format)));
    line("Priority", std::to_string(s.priority));
    line("Persistence", std::to_string(s.persistence));
    line("MsgId", "X'" + Hex(s.msg_id) + "'");
    line("CorrelId", "X'" + Hex(s.correl_id) + "'");
    line("BackoutCount", std::to_string(md.BackoutCount));
    line("ReplyToQ", quoted(ShownField(md.ReplyToQ)));
    line("ReplyToQMgr", quoted(ShownField(md.ReplyToQMgr)));
    line("UserIdentifier", quoted(ShownField(md.UserIdentifier)));
    line("AccountingToken", "X'" + HexBytes(md.AccountingToken) + "'");
    line("ApplIdentityData", quoted(ShownField(md.ApplIdentityData)));
    line("PutApplType", std::to_string(md.PutApplType));
    line("PutApplName", quoted(ShownField(md.PutApplName)));
    // The raw fields, so a date or time that PutText refuses can still be seen here.
    line("PutDate", quoted(ShownField(md.PutDate)));
    line("PutTime", quoted(ShownField(md.PutTime)));
    line("ApplOriginData", quoted(ShownField(md.ApplOriginData)));
    line("GroupId", "X'" + Hex(s.group_id) + "'");
    line("MsgSeqNumber", std::to_string(s.msg_seq_number));
    line("Offset", std::to_string(s.offset));
    line("MsgFlags", std::to_string(s.msg_flags));
    line("OriginalLength", std::to_string(md.OriginalLength));
    return out;
}

}  // namespace zotcom
