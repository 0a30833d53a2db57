// qm unload and qm load: a queue's messages to a text file and back, with every descriptor
// field, in the format tools/zotcom/README.md describes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <memory>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/zotcom/descriptor.h"
#include "tools/zotcom/qm.h"
#include "tools/zotcom/reasons.h"

namespace zotcom {
namespace {

namespace admin = zotmq::admin;

// ReadMessages compares the first line with this text exactly, so changing it makes files already
// written unreadable.
constexpr char kHeader[] = "# zotcom queue unload, format 1";
// 64 digits hold 32 bytes of data. ReadMessages refuses longer lines, so a smaller value would
// reject files written with this one.
constexpr size_t kHexPerLine = 64;

// A text field is written as ShownField writes it, which Unescape reads back.
bool Unescape(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out->push_back(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            out->push_back('\\');
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x') {
            // Takes "\x" and two digits: "\x41" becomes the one byte 0x41. ParseId fills an
            // identifier from the front, so the byte is at index 0; i moves on by 3 here and by 1
            // in the loop.
            zotmq::Id24 byte{};
            if (!ParseId(text.substr(i + 2, 2), &byte)) return false;
            out->push_back(static_cast<char>(byte[0]));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

// Fills a fixed descriptor field, padded with blanks and without a terminating null, as MQ
// expects: "MQSTR" in the 8 characters of Format is followed by three blanks. A value of exactly N
// characters fits; a longer one is refused and not cut, and the field is then unchanged.
template <size_t N>
bool FieldIn(const std::string& text, char (&field)[N]) {
    std::string value;
    if (!Unescape(text, &value) || value.size() > N) return false;
    std::memset(field, ' ', N);
    std::memcpy(field, value.data(), value.size());
    return true;
}

// Reads exactly N bytes of hex. ParseId takes at most 48 digits, so the text is read in pieces of
// 24 bytes: the 32 bytes of AccountingToken come from digits 0 to 47 and then 48 to 63. When a
// later piece is bad, the earlier ones are already in the field.
template <size_t N>
bool BytesIn(const std::string& hex, unsigned char (&field)[N]) {
    if (hex.size() != 2 * N) return false;
    for (size_t i = 0; i < N; i += 24) {
        zotmq::Id24 part{};
        const size_t n = std::min<size_t>(24, N - i);
        if (!ParseId(hex.substr(2 * i, 2 * n), &part)) return false;
        std::memcpy(field + i, part.data(), n);
    }
    return true;
}

// The reverse of BytesIn, in the same pieces of 24 bytes. Hex writes a whole identifier, so the
// last piece is cut to the digits in use: for 32 bytes, 48 digits and then 16.
template <size_t N>
std::string BytesOut(const unsigned char (&field)[N]) {
    std::string hex;
    for (size_t i = 0; i < N; i += 24) {
        zotmq::Id24 part{};
        std::memcpy(part.data(), field + i, std::min<size_t>(24, N - i));
        hex += Hex(part).substr(0, 2 * std::min<size_t>(24, N - i));
    }
    return hex;
}

// Writes one message as lines of a name, a space and a value, the form FieldReader::Field reads. A
// field added here needs its line there too, or the load stops at an unknown name. Length must
// stay last, because ReadMessages goes straight from it to the data and "end".
void WriteMessage(std::ostream& out, int n, const zotmq::StoredMessage& m) {
    const MQMD md = DescriptorOf(m);
    out << "\nmessage " << n << "\n";
    out << "MsgId " << Hex(m.msg_id) << "\nCorrelId " << Hex(m.correl_id) << "\nGroupId "
        << Hex(m.group_id) << "\nMsgSeqNumber " << m.msg_seq_number << "\nOffset " << m.offset
        << "\nMsgFlags " << m.msg_flags << "\nPriority " << m.priority << "\nPersistence "
        << m.persistence << "\nReport " << md.Report << "\nMsgType " << md.MsgType
        << "\nExpiry " << md.Expiry << "\nFeedback " << md.Feedback << "\nEncoding "
        << md.Encoding << "\nCodedCharSetId " << md.CodedCharSetId << "\nFormat "
        << ShownField(md.Format) << "\nBackoutCount " << md.BackoutCount << "\nReplyToQ "
        << ShownField(md.ReplyToQ) << "\nReplyToQMgr " << ShownField(md.ReplyToQMgr)
        << "\nUserIdentifier " << ShownField(md.UserIdentifier) << "\nAccountingToken "
        << BytesOut(md.AccountingToken) << "\nApplIdentityData " << ShownField(md.ApplIdentityData)
        << "\nPutApplType " << md.PutApplType << "\nPutApplName " << ShownField(md.PutApplName)
        << "\nPutDate " << ShownField(md.PutDate) << "\nPutTime " << ShownField(md.PutTime)
        << "\nApplOriginData " << ShownField(md.ApplOriginData) << "\nOriginalLength "
        << md.OriginalLength << "\nLength " << m.data.size() << "\n";
    zotmq::Id24 chunk{};
    // Each turn writes one line of up to 32 bytes: 40 bytes of data give a line of 64 digits and
    // one of 16. Within a line the bytes pass through `chunk` in pieces of 24 and 8; what an
    // earlier piece left in it is cut off by substr.
    for (size_t at = 0; at < m.data.size(); at += kHexPerLine / 2) {
        const size_t count = std::min(kHexPerLine / 2, m.data.size() - at);
        std::string line;
        for (size_t i = 0; i < count; i += 24) {
            const size_t k = std::min<size_t>(24, count - i);
            std::memcpy(chunk.data(), m.data.data() + at + i, k);
            line += Hex(chunk).substr(0, 2 * k);
        }
        out << line << "\n";
    }
    out << "end\n";
}

// The reader of one message's fields: a name, the rest of the line its value.
struct FieldReader {
    // A field read into md that the file leaves out keeps its MQMD_DEFAULT value. Those that Done
    // copies over from m take the value in m instead.
    MQMD md = MQMD_DEFAULT;
    zotmq::StoredMessage m;
    size_t length = 0;

    // Accepts a decimal number only when the whole text is used and it fits 32 bits: "12x" and
    // "3000000000" both fail, and *out is then unchanged. The empty text needs its own test, since
    // strtol stops at its end as if all had been read.
    bool Number(const std::string& v, int32_t* out) {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX) return false;
        *out = static_cast<int32_t>(n);
        return true;
    }

    // Stores one value by its name, in whatever order the lines come. An unknown name returns
    // false just as a bad value does, and ReadMessages then gives up the whole file.
    bool Field(const std::string& name, const std::string& v) {
        // ParseId also accepts shorter identifiers, so the length is tested too: all 24 bytes, 48
        // digits, must be there.
        if (name == "MsgId") return ParseId(v, &m.msg_id) && v.size() == 48;
        if (name == "CorrelId") return ParseId(v, &m.correl_id) && v.size() == 48;
        if (name == "GroupId") return ParseId(v, &m.group_id) && v.size() == 48;
        if (name == "MsgSeqNumber") return Number(v, &m.msg_seq_number);
        if (name == "Offset") return Number(v, &m.offset);
        if (name == "MsgFlags") return Number(v, &m.msg_flags);
        if (name == "Priority") return Number(v, &m.priority);
        if (name == "Persistence") return Number(v, &m.persistence);
        if (name == "Report") return Number(v, &md.Report);
        if (name == "MsgType") return Number(v, &md.MsgType);
        if (name == "Expiry") return Number(v, &md.Expiry);
        if (name == "Feedback") return Number(v, &md.Feedback);
        if (name == "Encoding") return Number(v, &md.Encoding);
        if (name == "CodedCharSetId") return Number(v, &md.CodedCharSetId);
        if (name == "Format") return FieldIn(v, md.Format);
        if (name == "BackoutCount") return Number(v, &md.BackoutCount);
        if (name == "ReplyToQ") return FieldIn(v, md.ReplyToQ);
        if (name == "ReplyToQMgr") return FieldIn(v, md.ReplyToQMgr);
        if (name == "UserIdentifier") return FieldIn(v, md.UserIdentifier);
        if (name == "AccountingToken") return BytesIn(v, md.AccountingToken);
        if (name == "ApplIdentityData") return FieldIn(v, md.ApplIdentityData);
        if (name == "PutApplType") return Number(v, &md.PutApplType);
        if (name == "PutApplName") return FieldIn(v, md.PutApplName);
        if (name == "PutDate") return FieldIn(v, md.PutDate);
        if (name == "PutTime") return FieldIn(v, md.PutTime);
        if (name == "ApplOriginData") return FieldIn(v, md.ApplOriginData);
        if (name == "OriginalLength") return Number(v, &md.OriginalLength);
        return false;
    }

    // The message as the store keeps it: the descriptor agrees with the fields kept apart.
    zotmq::StoredMessage Done() {
        // The group fields, Offset, MsgFlags and OriginalLength exist only from version 2 of the
        // descriptor, so an MQMD marked as version 1 would not carry them.
        md.Version = MQMD_VERSION_2;
        std::memcpy(md.MsgId, m.msg_id.data(), sizeof md.MsgId);
        std::memcpy(md.CorrelId, m.correl_id.data(), sizeof md.CorrelId);
        std::memcpy(md.GroupId, m.group_id.data(), sizeof md.GroupId);
        md.MsgSeqNumber = m.msg_seq_number;
        md.Offset = m.offset;
        md.MsgFlags = m.msg_flags;
        md.Priority = m.priority;
        md.Persistence = m.persistence;
        // The store gets the raw bytes of the structure, so this has to follow all the copies
        // above.
        m.descriptor.assign(reinterpret_cast<const char*>(&md), sizeof md);
        // Moves m out, so Done works once per reader; ReadMessages drops the reader right after
        // the call.
        return std::move(m);
    }
};

// Reads a file that WriteMessage wrote; false with *error naming the line at fault.
bool ReadMessages(std::istream& in, std::vector<zotmq::StoredMessage>* out, std::string* error) {
    std::string line;
    int number = 0;
    // Returns false so that a caller can write `return fail(...)`. It sees `number` by reference
    // and so names the line read last.
    auto fail = [&](const std::string& why) {
        *error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    if (!std::getline(in, line) || (++number, line != kHeader)) {
        return fail("not a zotcom unload file (its first line is \"" + std::string(kHeader) + "\")");
    }
    // Null between messages, set from a "message" line to the matching "end". This decides which
    // lines are allowed.
    std::unique_ptr<FieldReader> reader;
    while (std::getline(in, line)) {
        ++number;
        // Blank lines and comments may stand between fields and messages, but not in the data,
        // which the inner loop below reads itself.
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first space only, so a value may hold spaces: "PutApplName my app" gives
        // the value "my app". A line without a space has an empty value.
        const size_t space = line.find(' ');
        const std::string name = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (!reader) {
            // These lines are for the human reader: the target queue comes from the options of the
            // load, and the count is not compared. The number after "message" is not looked at
            // either.
            if (name == "queue" || name == "queue_manager" || name == "messages") continue;
            if (name != "message") return fail("expected \"message N\"");
            reader = std::make_unique<FieldReader>();
            continue;
        }
        if (name == "Length") {
            int32_t length = 0;
            if (!reader->Number(value, &length) || length < 0) return fail("bad Length");
            std::string data;
            data.reserve(static_cast<size_t>(length));
            // The size is tested before getline, so once the data is complete, or at once when
            // Length is 0, the "end" line is left for the check below.
            while (data.size() < static_cast<size_t>(length) && std::getline(in, line)) {
                ++number;
                // When data is missing, the loop meets "end" too early, and its three characters
                // fail the test for an even length.
                if (line.size() % 2 != 0 || line.size() > kHexPerLine) return fail("bad data line");
                for (size_t i = 0; i < line.size(); i += 2) {
                    zotmq::Id24 byte{};
                    if (!ParseId(line.substr(i, 2), &byte)) return fail("bad data line");
                    data.push_back(static_cast<char>(byte[0]));
                }
            }
            // Catches a file that ends within the data and a last line that runs past Length, such
            // as 32 bytes where Length says 10.
            if (data.size() != static_cast<size_t>(length)) return fail("the data is not Length bytes");
            if (!std::getline(in, line) || (++number, line != "end")) return fail("expected \"end\"");
            reader->m.data = std::move(data);
            out->push_back(reader->Done());
            reader.reset();
            continue;
        }
        if (!reader->Field(name, value)) return fail("bad field " + Shown(name));
    }
    // Reached with a reader still set when the fields of the last message are not followed by a
    // Length line.
    if (reader) return fail("the file ends inside a message");
    return true;
}

}  // namespace

// Without --purge the queue is browsed into `messages` and then written. With it, TakeMessages
// receives `write` as a callback and calls it with the messages it takes.
int RunUnload(const Common& common, const QmOptions& options) {
    std::vector<zotmq::StoredMessage> messages;
    const bool to_stdout = options.file.empty() || options.file == "-";
    // Written whole before the messages leave the queue (--purge): a file that cannot be
    // written leaves them where they were.
    std::string error;
    auto write = [&](const std::vector<zotmq::StoredMessage>& all) {
        // The text is built in memory first, so the output is one write whose success can be
        // judged as a whole.
        std::ostringstream text;
        text << kHeader << "\nqueue " << Shown(options.queue) << "\nqueue_manager "
             << Shown(QmName(common)) << "\nmessages " << all.size() << "\n";
        int n = 0;
        for (const auto& m : all) WriteMessage(text, ++n, m);
        const std::string body = text.str();
        if (to_stdout) {
            // The flush belongs to the test: output is buffered, and a full disk may show only
            // when the buffer is written out.
            if (std::fwrite(body.data(), 1, body.size(), Out()) != body.size() || std::fflush(Out()) != 0) {
                error = std::string("cannot write to standard output: ") + std::strerror(errno);
                return false;
            }
        } else {
            // Written beside the target and renamed over it at the end, so a failed write leaves
            // an existing file of that name as it was.
            const std::string temp = options.file + ".partial";
            std::ofstream file(temp, std::ios::binary | std::ios::trunc);
            file << body;
            file.flush();
            // The order matters: the file is closed before the rename, and the stream is tested
            // again after closing, because the last bytes may fail only then.
            if (!file || (file.close(), !file) || std::rename(temp.c_str(), options.file.c_str()) != 0) {
                error = "cannot write " + Shown(options.file) + ": " + std::strerror(errno);
                std::remove(temp.c_str());
                return false;
            }
        }
        // For the purge this is what fills `messages`, whose size the closing line reports. In the
        // browse path `all` is `messages` itself, and assigning a vector to itself leaves it
        // unchanged.
        messages = all;
        return true;
    };
    admin::Outcome outcome;
    if (options.purge) {
        outcome = admin::TakeMessages(common.qm, options.queue, write);
    } else {
        outcome = admin::BrowseQueue(common.qm, options.queue, &messages);
        if (outcome.ok() && !write(messages)) outcome.status = zotmq::Status::Cancelled;
    }
    // Tested before the outcome: only `write` sets `error`, so a failed write is reported with its
    // own cause and kExitIo, not as a queue failure.
    if (!error.empty()) {
        Fail(error + (options.purge ? "; the messages stay on queue " + Shown(options.queue) : ""));
        return kExitIo;
    }
    if (!outcome.ok()) return Report(outcome, &common.qm);
    // Goes to standard error because standard output may be carrying the unloaded messages.
    std::fprintf(stderr, "zotcom: %s %zu message(s) of queue %s%s\n",
                 options.purge ? "moved" : "unloaded", messages.size(), Shown(options.queue).c_str(),
                 to_stdout ? "" : (" to " + Shown(options.file)).c_str());
    return kExitOk;
}

int RunLoad(const Common& common, const QmOptions& options) {
    std::vector<zotmq::StoredMessage> messages;
    std::string error;
    const bool from_stdin = options.file.empty() || options.file == "-";
    std::ifstream file;
    if (!from_stdin) {
        file.open(options.file, std::ios::binary);
        if (!file) {
            Fail("cannot open " + Shown(options.file) + ": " + std::strerror(errno));
            return kExitIo;
        }
    }
    const std::string label = from_stdin ? std::string("standard input") : Shown(options.file);
    // The whole file is parsed before the first message is put, so a bad line anywhere leaves the
    // queue untouched.
    if (!ReadMessages(from_stdin ? std::cin : file, &messages, &error)) {
        Fail(label + ": " + error + "; nothing was loaded");
        return kExitIo;
    }
    int64_t loaded = 0;
    // Counted now because LoadMessages gets the vector through a pointer that lets it change the
    // contents.
    const size_t total = messages.size();
    admin::Outcome outcome = admin::LoadMessages(common.qm, options.queue, &messages, &loaded);
    if (!outcome.ok()) {
        // A failure can come partway, so the error line gives the number loaded so far; those
        // messages are not taken back here.
        Fail(outcome.error + "; loaded " + std::to_string(loaded) + " of " + std::to_string(total) +
             " message(s) from " + label);
        return kExitAdmin;
    }
    std::fprintf(Out(), "loaded %" PRId64 " message(s) from %s onto queue %s\n", loaded, label.c_str(),
                 Shown(options.queue).c_str());
    return kExitOk;
}

}  // namespace zotcom
