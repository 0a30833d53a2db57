// Communication services: byte messages and their pieces, the trace channels and their
// capture, and this host's name.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "framework/ZOTComServices/ZOTComCapture.h"
#include "platform/ZOTComServices.h"

namespace {

// The largest piece NextChunk may hand over, 50000 bytes. The sizes below are chosen around its
// multiples, where a message starts to split or gains another piece.
constexpr long kChunk = ZOTComMessage::ChunkSize;

// Byte i is (i * 31 + 7) % 251, so the sequence starts 7, 38, 69 and repeats every 251 bytes.
// 50000 is not a multiple of 251: byte 50000 is 82 where byte 0 is 7, so a piece that is repeated,
// swapped or taken from the wrong offset does not compare equal.
std::vector<char> Pattern(long length) {
    std::vector<char> bytes(static_cast<size_t>(length));
    for (long i = 0; i < length; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((i * 31 + 7) % 251);
    return bytes;
}

// Drains a message the way a sender does, into a 50000-byte buffer with guard bytes behind
// it; returns the piece lengths and appends the bytes to *joined.
std::vector<long> Drain(ZOTComMessage& m, std::vector<char>* joined, bool* guardIntact) {
    std::vector<char> buffer(static_cast<size_t>(kChunk) + 64, '\x5a');
    std::vector<long> pieces;
    *guardIntact = true;
    // A negative return ends the drain. The limit of ten calls makes a message that never reports
    // its end come back with too many pieces instead of hanging the test; the longest case here
    // needs five calls, four pieces and the end.
    for (int calls = 0; calls < 10; ++calls) {
        long length = -99;
        if (m.NextChunk(buffer.data(), &length) < 0) break;
        pieces.push_back(length);
        joined->insert(joined->end(), buffer.begin(), buffer.begin() + length);
        // Checked after each piece, because a later piece is written over the same buffer. Only
        // the 64 bytes from index 50000 on are guard; what a short piece leaves behind below that
        // index is not looked at.
        for (size_t i = static_cast<size_t>(kChunk); i < buffer.size(); ++i)
            if (buffer[i] != '\x5a') *guardIntact = false;
    }
    return pieces;
}

// Each size is drained twice, with a Rewind between. 50000 bytes still travel as one piece, while
// 50001 become 50000, 1 and an empty piece that marks the end. 100000 needs that empty piece too,
// since its last full piece looks like any other. A message of size 0 hands over one empty piece
// and is not split.
TEST(ZOTComByteMessage, PiecesOfAtMost50000WithAFinalEmptyPieceOnlyWhenSplit) {
    struct Case {
        long size;
        bool split;
        std::vector<long> pieces;
    };
    const Case cases[] = {
        {0, false, {0}},
        {1, false, {1}},
        {50000, false, {50000}},
        {50001, true, {50000, 1, 0}},
        {100000, true, {50000, 50000, 0}},
        {100001, true, {50000, 50000, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        std::vector<char> payload = Pattern(c.size);
        ZOTComByteMessage m(payload.data(), c.size);
        ASSERT_TRUE(m.Valid());
        EXPECT_EQ(m.IsSplitted() != 0, c.split);
        EXPECT_EQ(m.TotalLength(), c.size);
        std::vector<char> joined;
        bool guardIntact = false;
        EXPECT_EQ(Drain(m, &joined, &guardIntact), c.pieces);
        EXPECT_TRUE(guardIntact) << "a piece was written past 50000 bytes";
        EXPECT_EQ(joined, payload);
        EXPECT_EQ(m.HandedOver(), c.size);
        // With everything handed over, a null buffer is acceptable: the end is reported before any
        // copy, and asking again does not start the message over.
        long length = -99;
        EXPECT_LT(m.NextChunk(nullptr, &length), 0);  // stays at the end
        EXPECT_LT(m.NextChunk(nullptr, &length), 0);
        m.Rewind();
        // Drain appends to what it is given, so the bytes of the first pass must go before the
        // second.
        joined.clear();
        EXPECT_EQ(Drain(m, &joined, &guardIntact), c.pieces) << "after Rewind";
    }
}

// A null pointer is refused only together with a nonzero length; null with length 0 is a valid
// empty message. A refused negative length must read back as 0, so that code using Length()
// without asking Valid() never sees -1.
TEST(ZOTComByteMessage, RefusesBadArgumentsWithoutTouchingMemory) {
    ZOTComByteMessage negative("abc", -1);
    EXPECT_FALSE(negative.Valid());
    EXPECT_EQ(negative.Length(), 0);
    ZOTComByteMessage nullData(nullptr, 5);
    EXPECT_FALSE(nullData.Valid());
    ZOTComByteMessage empty(nullptr, 0);
    EXPECT_TRUE(empty.Valid());
    EXPECT_EQ(empty.Data(), nullptr);

    ZOTComByteMessage m("abc", 3);
    EXPECT_LT(m.NextChunk(nullptr, nullptr), 0);
    long length = 0;
    EXPECT_LT(m.NextChunk(nullptr, &length), 0);  // data but no buffer
}

// The payload is 3 * 50000 + 1200 = 151200 bytes, fed as a receiver would: the first segment
// through the factory, the other three through AppendSegment. The refused appends at the end must
// leave both length and bytes as they were.
TEST(ZOTComByteMessage, AppendSegmentAccumulatesAndGuardsLengths) {
    std::vector<char> payload = Pattern(3 * kChunk + 1200);
    ZOTComByteMessageFactory factory;
    ZOTComMessage* created = factory.CreateMessage(payload.data(), kChunk);
    ASSERT_NE(created, nullptr);
    auto* m = static_cast<ZOTComByteMessage*>(created);
    // Exactly 50000 bytes, which still fit in one piece; the next append makes it 100000.
    EXPECT_EQ(m->IsSplitted(), 0);
    EXPECT_EQ(m->AppendSegment(payload.data() + kChunk, kChunk), 0);
    EXPECT_NE(m->IsSplitted(), 0);  // grown past one piece, it would travel as segments
    EXPECT_EQ(m->AppendSegment(payload.data() + 2 * kChunk, kChunk), 0);
    EXPECT_EQ(m->AppendSegment(payload.data() + 3 * kChunk, 1200), 0);
    EXPECT_EQ(m->AppendSegment(nullptr, 0), 0);  // an empty last segment adds nothing
    ASSERT_EQ(m->Length(), static_cast<long>(payload.size()));
    EXPECT_EQ(std::memcmp(m->Data(), payload.data(), payload.size()), 0);

    EXPECT_LT(m->AppendSegment(payload.data(), -1), 0);
    EXPECT_LT(m->AppendSegment(nullptr, 10), 0);
    // 151200 + LONG_MAX does not fit in a long, so the sum has to be refused before any copying:
    // the payload holds nowhere near that many bytes.
    EXPECT_LT(m->AppendSegment(payload.data(), LONG_MAX), 0);  // length overflow, nothing read
    EXPECT_EQ(m->Length(), static_cast<long>(payload.size()));
    EXPECT_EQ(std::memcmp(m->Data(), payload.data(), payload.size()), 0);
    delete created;
}

// A large received message leaves its block behind for the next one to grow into. Messages
// built one after the other, side by side, and on several threads at once must each hold
// exactly their own bytes, whatever block they grew into (the sanitizer builds check that
// no block is used twice, freed twice or lost).
TEST(ZOTComByteMessage, LargeMessagesBuiltOneAfterAnotherHoldOnlyTheirOwnBytes) {
    ZOTComByteMessageFactory factory;
    // The salt is XORed into every byte, so two messages of different salts differ at every
    // position and a single byte from a neighbour is enough to fail the comparison.
    auto payload = [](long length, char salt) {
        std::vector<char> bytes = Pattern(length);
        for (char& c : bytes) c = static_cast<char>(c ^ salt);
        return bytes;
    };
    // Sends the first piece through the factory and the rest through AppendSegment. For 21 * 50000
    // + 1 bytes that is one create, 20 full appends and a last one of a single byte. The source
    // vector dies on return, so the message must hold its own copy. The caller owns the result.
    auto build = [&](long length, char salt) {
        const std::vector<char> bytes = payload(length, salt);
        ZOTComMessage* m = factory.CreateMessage(const_cast<char*>(bytes.data()), std::min(length, kChunk));
        for (long at = kChunk; m != nullptr && at < length; at += kChunk)
            EXPECT_EQ(m->AppendSegment(const_cast<char*>(bytes.data()) + at, std::min(kChunk, length - at)), 0);
        return m;
    };
    // The cast keeps a null pointer null, so a failed build is reported as false here instead of
    // being dereferenced. The length is compared first, which keeps memcmp within the message's
    // bytes.
    auto holds = [&](ZOTComMessage* m, long length, char salt) {
        auto* bytes = static_cast<ZOTComByteMessage*>(m);
        const std::vector<char> expected = payload(length, salt);
        return bytes != nullptr && bytes->Length() == length &&
               std::memcmp(bytes->Data(), expected.data(), expected.size()) == 0;
    };
    // Larger, then smaller into the larger one's block.
    for (long length : {21 * kChunk + 1, 60 * kChunk, 5 * kChunk}) {
        // The low byte of the length serves as salt: 145, 192 and 144 for these three, so bytes
        // left from the previous message cannot pass for the new one's.
        ZOTComMessage* m = build(length, static_cast<char>(length));
        EXPECT_TRUE(holds(m, length, static_cast<char>(length))) << length;
        delete m;
    }
    // Several at once: one grows into the kept block, the others as usual, and none may
    // write into another's.
    ZOTComMessage* a = build(30 * kChunk, 'a');
    // Built while the first is still alive, and 7 bytes longer so that its length differs as well
    // as its salt.
    ZOTComMessage* b = build(30 * kChunk + 7, 'b');
    // Built and freed at once, so that a block of 40 pieces can be waiting when the small message
    // is built next, with the two earlier ones still alive.
    delete build(40 * kChunk, 'x');
    ZOTComMessage* c = build(3 * kChunk, 'c');
    // Compared only after all of them were built, so that a write by a later message into an
    // earlier one's block shows.
    EXPECT_TRUE(holds(a, 30 * kChunk, 'a'));
    EXPECT_TRUE(holds(b, 30 * kChunk + 7, 'b'));
    EXPECT_TRUE(holds(c, 3 * kChunk, 'c'));
    // Deleted in another order than they were built, so that giving a block back does not depend
    // on last in, first out.
    delete b;
    delete a;
    delete c;

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Lengths overlap between threads but are never equal: thread 0 goes from 5 to 24
                // pieces, thread 3 from 26 to 45 with 3 bytes more. The extra t bytes also give
                // threads 1 to 3 a short last segment.
                const long length = (5 + t * 7 + round) * kChunk + t;
                ZOTComMessage* m = build(length, static_cast<char>(t));
                // Gives the other threads a chance to build or free between this message's build
                // and its check, which is when a shared block would be overwritten.
                std::this_thread::yield();
                if (!holds(m, length, static_cast<char>(t))) ++wrong;
                delete m;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ZOTComByteMessageFactory, CreateMessageCopiesTheBytesItIsGiven) {
    char buffer[] = "received bytes";
    ZOTComByteMessageFactory factory;
    ZOTComMessage* created = factory.CreateMessage(buffer, 14);
    ASSERT_NE(created, nullptr);
    // The fill takes the terminating zero as well, so the check below builds its string from
    // Data() and Length() and relies on no terminator.
    std::memset(buffer, 'X', sizeof buffer);  // the next get overwrites the caller's buffer
    auto* m = static_cast<ZOTComByteMessage*>(created);
    EXPECT_EQ(std::string(m->Data(), static_cast<size_t>(m->Length())), "received bytes");
    delete created;

    EXPECT_EQ(factory.CreateMessage(buffer, -1), nullptr);
    EXPECT_EQ(factory.CreateMessage(nullptr, 1), nullptr);
    ZOTComMessage* empty = factory.CreateMessage(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->TotalLength(), 0);
    delete empty;
}

// What LogHandler saw: how often it ran and the address of the last message. The address is only
// compared; it dangles once that message is deleted.
struct HandlerLog {
    int calls = 0;
    ZOTComByteMessage* message = nullptr;
};

void LogHandler(ZOTComByteMessage& m, void* context) {
    auto* log = static_cast<HandlerLog*>(context);
    ++log->calls;
    log->message = &m;
}

// The handler and its context are given to the factory once, and each message it creates carries
// them; Process then passes the message itself, not a copy, which the address comparison proves.
TEST(ZOTComByteMessage, ProcessCallsTheHandlerTheFactoryGave) {
    HandlerLog log;
    ZOTComByteMessageFactory factory(LogHandler, &log);
    ZOTComMessage* m = factory.CreateMessage(const_cast<char*>("x"), 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Process(), 0);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.message, m);
    delete m;

    ZOTComByteMessage plain("y", 1);
    EXPECT_EQ(plain.Process(), 0);  // no handler: nothing happens
    EXPECT_EQ(log.calls, 1);
}

// ---------------------------------------------------------------------------------------------

// Restores the trace destinations after a test that redirected them.
class TraceChannels : public ::testing::Test {
protected:
    // The variables must be unset before the reload, which would otherwise take up the test's
    // destinations again. The files go last, when the trace no longer points to them.
    void TearDown() override {
        ZOTComCaptureStop();
        ZOTComCaptureClear();
        unsetenv("ZOTCOM_TRACE");
        unsetenv("ZOTCOM_DEBUG");
        ZOTComReloadDestinations();
        for (const std::string& path : _Files) std::remove(path.c_str());
    }
    // The process id keeps test processes running side by side apart. A leftover of the same name
    // is removed first, as a test may count on the file being absent; the path is remembered for
    // TearDown.
    std::string TempFile(const char* tag) {
        std::string path = ::testing::TempDir() + "zotcom_" + tag + "_" + std::to_string(getpid()) + ".log";
        std::remove(path.c_str());
        _Files.push_back(path);
        return path;
    }
    // Opened afresh on each call, so it sees what has reached the file by then. A missing file
    // reads as an empty string.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> _Files;
};

// Six calls go in, across all four channels, and the seventh comes after the stop. Stopping keeps
// the records, which can then be read repeatedly.
TEST_F(TraceChannels, CaptureRecordsEachCallExactlyAsFormattedInOrder) {
    ZOTComCaptureStart();
    ZOTComUtil::COMM_IN("GetQueueHandle", "ZOTComMQConnexion", 0);
    ZOTComUtil::debug("\n-> ZOTComMQConnexion::GetQueueHandle \n");
    ZOTComUtil::trace("MQOPEN ended with reason code %ld\n", 2085L);
    ZOTComUtil::debug("MQGET msgId is <%s> \n", "HOST1");
    ZOTComUtil::COMM_OUT("GetQueueHandle", "ZOTComMQConnexion", 0);
    std::string longText(5000, 'L');
    ZOTComUtil::trace("%s|%d", longText.c_str(), 7);  // longer than any fixed buffer
    ZOTComCaptureStop();
    ZOTComUtil::trace("not recorded\n");

    std::vector<ZOTComRecord> r = ZOTComCaptureRecords();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].Channel, ZOTComChannel::CommIn);
    EXPECT_EQ(r[0].Method, "GetQueueHandle");
    EXPECT_EQ(r[0].ClassName, "ZOTComMQConnexion");
    EXPECT_EQ(r[0].Level, 0);
    EXPECT_EQ(r[1].Channel, ZOTComChannel::Debug);
    EXPECT_EQ(r[1].Text, "\n-> ZOTComMQConnexion::GetQueueHandle \n");
    EXPECT_EQ(r[2].Channel, ZOTComChannel::Trace);
    EXPECT_EQ(r[2].Text, "MQOPEN ended with reason code 2085\n");
    EXPECT_EQ(r[3].Text, "MQGET msgId is <HOST1> \n");
    EXPECT_EQ(r[4].Channel, ZOTComChannel::CommOut);
    EXPECT_EQ(r[5].Text, longText + "|7");

    EXPECT_EQ(ZOTComCaptureTexts(ZOTComChannel::Trace),
              (std::vector<std::string>{"MQOPEN ended with reason code 2085\n", longText + "|7"}));
    EXPECT_EQ(ZOTComCaptureTexts(ZOTComChannel::CommIn),
              std::vector<std::string>{"ZOTComMQConnexion::GetQueueHandle"});
    // Taking returns the records and empties the store; the reads above left it as it was.
    EXPECT_EQ(ZOTComCaptureTake().size(), 6u);
    EXPECT_TRUE(ZOTComCaptureRecords().empty());
}

TEST_F(TraceChannels, CaptureKeepsTextOutOfDestinationsUnlessAskedToWriteToo) {
    std::string traceFile = TempFile("trace");
    setenv("ZOTCOM_TRACE", traceFile.c_str(), 1);
    ZOTComReloadDestinations();
    {
        ZOTComCaptureScope capture;
        ZOTComUtil::trace("captured only\n");
    }
    // With true the text is recorded and also written. The text captured in the scope above is no
    // longer among the records at the end, so a new capture does not continue the old one.
    ZOTComCaptureStart(true);
    ZOTComUtil::trace("captured and written\n");
    ZOTComCaptureStop();
    EXPECT_EQ(Read(traceFile), "captured and written\n");
    EXPECT_EQ(ZOTComCaptureTexts(ZOTComChannel::Trace), std::vector<std::string>{"captured and written\n"});
}

// Changed variables are applied here through a reload. The file is read straight after the calls,
// so each text must have been written out by the time its call returns. COMM_IN goes where debug
// goes.
TEST_F(TraceChannels, DestinationsFollowTheEnvironment) {
    std::string debugFile = TempFile("debug");
    setenv("ZOTCOM_TRACE", "off", 1);
    setenv("ZOTCOM_DEBUG", debugFile.c_str(), 1);
    ZOTComReloadDestinations();
    ZOTComUtil::trace("trace goes nowhere\n");
    ZOTComUtil::debug("step %d\n", 1);
    ZOTComUtil::COMM_IN("DeclareWait", "ZOTComMQConnexion", 0);
    std::string written = Read(debugFile);
    EXPECT_EQ(written.find("trace goes nowhere"), std::string::npos);
    // rfind with position 0 matches only at the very start, so nothing may come before the first
    // debug text, not even a prefix.
    EXPECT_EQ(written.rfind("step 1\n", 0), 0u) << written;
    EXPECT_NE(written.find("ZOTComMQConnexion::DeclareWait"), std::string::npos) << written;

    // Debug is off by default: nothing more reaches the old file.
    unsetenv("ZOTCOM_DEBUG");
    ZOTComReloadDestinations();
    ZOTComUtil::debug("not written\n");
    EXPECT_EQ(Read(debugFile), written);
}

// Eight threads write 300 lines each, with bodies from 2000 to 6900 bytes of one letter per
// thread. Any mixing puts a foreign letter or a wrong length into a line.
TEST_F(TraceChannels, ConcurrentWritersNeverInterleaveWithinACall) {
    std::string traceFile = TempFile("lines");
    setenv("ZOTCOM_TRACE", traceFile.c_str(), 1);
    ZOTComReloadDestinations();
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            // Lines longer than a pipe's atomic write and than any fixed format buffer.
            std::string body(static_cast<size_t>(2000 + 700 * t), static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) ZOTComUtil::trace("T%d-%d:%s\n", t, i, body.c_str());
        });
    for (auto& w : writers) w.join();

    std::ifstream in(traceFile);
    std::string line;
    std::vector<int> next(kThreads, 0);
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        int t = -1, i = -1, consumed = 0;
        // %n stores how many characters were read but does not count in the result, hence 2: for
        // "T3-12:" consumed becomes 6. Without the colon it stays 0 and the comparison of the body
        // fails.
        ASSERT_EQ(std::sscanf(line.c_str(), "T%d-%d:%n", &t, &i, &consumed), 2) << line.substr(0, 40);
        // The range is asserted before t is used as an index into next.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++);  // each thread's lines in its own order
        std::string expected(static_cast<size_t>(2000 + 700 * t), static_cast<char>('a' + t));
        ASSERT_EQ(line.substr(static_cast<size_t>(consumed)), expected) << "line of thread " << t << " mixed";
    }
    // A line lost at the end of a thread leaves no gap in its numbering; only this total of 2400
    // shows it.
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(TraceChannels, ConcurrentCaptureKeepsOneRecordPerCall) {
    ZOTComCaptureStart();
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                ZOTComUtil::debug("D%d-%d\n", t, i);
                ZOTComUtil::COMM_IN("M", "C", t);
            }
        });
    for (auto& w : writers) w.join();
    ZOTComCaptureStop();
    std::vector<ZOTComRecord> records = ZOTComCaptureRecords();
    // Six threads, 500 rounds, two calls a round: 6000 records.
    EXPECT_EQ(records.size(), 6u * 500u * 2u);
    std::vector<int> next(6, 0);
    for (const ZOTComRecord& r : records) {
        if (r.Channel != ZOTComChannel::Debug) continue;
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(r.Text.c_str(), "D%d-%d\n", &t, &i), 2);
        // sscanf ignores whatever follows the numbers, so the text is rebuilt and compared whole.
        // Order is required only within a thread; records of different threads may alternate
        // freely.
        EXPECT_EQ(r.Text, "D" + std::to_string(t) + "-" + std::to_string(i) + "\n");
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++);
    }
}

TEST_F(TraceChannels, AFileIsNeverReachedThroughALinkAndANewOneIsPrivate) {
    // A link planted where the trace would go, to a file of the user's own.
    const std::string victim = TempFile("victim");
    std::ofstream(victim) << "export PATH\n";
    for (const char* variable : {"ZOTCOM_TRACE", "ZOTCOM_DEBUG"}) {
        SCOPED_TRACE(variable);
        // TempFile has removed anything of that name, which symlink needs, as it fails on an
        // existing path. TearDown's remove deletes the link and not its target.
        const std::string link = TempFile(variable);
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        setenv(variable, link.c_str(), 1);
        ::testing::internal::CaptureStderr();
        ZOTComReloadDestinations();
        ZOTComUtil::trace("trace line\n");
        ZOTComUtil::debug("debug line\n");
        const std::string err = ::testing::internal::GetCapturedStderr();
        unsetenv(variable);
        EXPECT_EQ(Read(victim), "export PATH\n");
        const std::string said = std::string("cannot open ") + variable + "=" + link +
                                 " (a symbolic link, not followed)";
        // One refusal is expected for the reload and both writes together, hence the second search
        // from just behind the first hit.
        const size_t first = err.find(said);
        ASSERT_NE(first, std::string::npos) << err;
        EXPECT_EQ(err.find(said, first + 1), std::string::npos) << err;
        // The lines still reach a person.
        EXPECT_NE(err.find(std::strcmp(variable, "ZOTCOM_TRACE") == 0 ? "trace line" : "debug line"),
                  std::string::npos) << err;
    }

    // The mask is fixed so that 0600 can only come from the mode the file is created with: an
    // ordinary 0666 under 022 would give 0644. It belongs to the whole process and is restored
    // once the file has been written.
    const mode_t old_mask = umask(022);
    const std::string fresh = TempFile("fresh");
    setenv("ZOTCOM_TRACE", fresh.c_str(), 1);
    ZOTComReloadDestinations();
    ZOTComUtil::trace("private\n");
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Read(fresh), "private\n");
}

// The process's own descriptors are links by nature (a host hands the trace a pipe this way).
TEST_F(TraceChannels, TheProcessOwnDescriptorIsTakenByItsName) {
    for (const char* prefix : {"/proc/self/fd/", "/dev/fd/"}) {
        SCOPED_TRACE(prefix);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Gives a path such as /proc/self/fd/7, which the system shows as a symbolic link and
        // which must be accepted all the same.
        setenv("ZOTCOM_TRACE", (prefix + std::to_string(fds[1])).c_str(), 1);
        ZOTComReloadDestinations();
        ZOTComUtil::trace("through the pipe\n");
        char buffer[64] = {};
        // The text has 17 bytes with its newline. One byte less than the buffer is read, so the
        // zero at the end remains for the string comparison.
        EXPECT_EQ(read(fds[0], buffer, sizeof buffer - 1), 17);
        EXPECT_STREQ(buffer, "through the pipe\n");
        unsetenv("ZOTCOM_TRACE");
        // Reloaded while the pipe is still open, so that no destination refers to a descriptor
        // number that is about to be closed and may be given out again.
        ZOTComReloadDestinations();
        close(fds[0]);
        close(fds[1]);
    }
}

// ---------------------------------------------------------------------------------------------

class HostName : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("ZOTCOM_HOSTNAME"); }
};

// The first character decides for the whole name: "myHost.example-1" is converted throughout,
// "MyHost" not at all, though it has lower-case letters too.
TEST_F(HostName, UpperCasedWholeOnlyWhenItBeginsWithALowerCaseLetter) {
    struct Case {
        const char* configured;
        const char* expected;
    };
    // A hex escape runs on for as long as hex digits follow. After \xe9 the letters z and t end
    // it; a case with a to f in that place would need the literal split in two.
    const Case cases[] = {
        {"myhost", "MYHOST"},
        {"myHost.example-1", "MYHOST.EXAMPLE-1"},
        {"zot_9x", "ZOT_9X"},
        {"MyHost", "MyHost"},   // begins upper case: unchanged
        {"Myhost", "Myhost"},
        {"1host", "1host"},     // begins with a digit: unchanged
        {"_abc", "_abc"},
        {"-abc", "-abc"},
        {"a", "A"},
        {"a\xe9z", "A\xe9Z"},   // bytes above 127 are left to toupper, unchanged in "C"
        {"\xe9t\xe9", "\xe9t\xe9"},
    };
    for (const Case& c : cases) {
        setenv("ZOTCOM_HOSTNAME", c.configured, 1);
        const char* name = ZOTComDriver::GetComHostname();
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.expected) << "ZOTCOM_HOSTNAME=" << c.configured;
    }
}

TEST_F(HostName, ChangesOfTheVariableAreSeenAndEarlierResultsStayValid) {
    setenv("ZOTCOM_HOSTNAME", "first", 1);
    const char* first = ZOTComDriver::GetComHostname();
    setenv("ZOTCOM_HOSTNAME", "second", 1);
    const char* second = ZOTComDriver::GetComHostname();
    EXPECT_STREQ(second, "SECOND");
    EXPECT_STREQ(first, "FIRST");  // not overwritten by the later call
    setenv("ZOTCOM_HOSTNAME", "first", 1);
    // Both sides are char pointers, so this compares addresses, not text: asking for a name again
    // gives the very string handed out the first time.
    EXPECT_EQ(ZOTComDriver::GetComHostname(), first);  // one stable string per name

    std::string fromThread;
    std::thread other([&] { fromThread = ZOTComDriver::GetComHostname(); });
    other.join();
    EXPECT_EQ(fromThread, "FIRST");
}

TEST_F(HostName, WithoutTheVariableTheMachineNameInCanonicalForm) {
    char machine[256] = {};
    // One byte less than the array, so the name ends in a zero even if it is cut to fit.
    ASSERT_EQ(gethostname(machine, sizeof machine - 1), 0);
    // The canonical form, spelt out in ASCII (no locale): upper case when the name begins with
    // a lower-case letter, else the name as it is.
    std::string expected = machine;
    if (!expected.empty() && expected[0] >= 'a' && expected[0] <= 'z')
        for (char& ch : expected)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    // The cast gives both list elements the type const char*; with a bare nullptr the list would
    // have no common type.
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        if (unset == nullptr)
            unsetenv("ZOTCOM_HOSTNAME");
        else
            setenv("ZOTCOM_HOSTNAME", unset, 1);  // set but empty counts as unset
        EXPECT_EQ(std::string(ZOTComDriver::GetComHostname()), expected);
    }
}

// ---------------------------------------------------------------------------------------------

class ReceivingConnexion : public ZOTComConnexion {
public:
    // Stored atomically because Receiving() may be read in another thread at the same moment.
    void SetReceiving(int v) { std::atomic_ref<int>(_Receiving).store(v); }
};

TEST(ZOTComConnexion, ReceivingReadsWhatAnotherThreadStored) {
    ReceivingConnexion c;
    EXPECT_EQ(c.Status(), 0);
    EXPECT_EQ(c.Receiving(), 0);
    // The writer stores 1 and waits until this thread has read it, then stores 0.
    std::atomic<bool> seenOne{false};
    std::thread writer([&] {
        c.SetReceiving(1);
        // Without this wait the 0 could follow so quickly that the reader never saw the 1. The
        // deadlines on both sides turn a value that never arrives into a failure instead of a
        // hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!seenOne.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        c.SetReceiving(0);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (c.Receiving() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been
    // joined, which ends the process. The flag is set in either case, so the writer can finish.
    EXPECT_EQ(c.Receiving(), 1) << "a value another thread stored was never read";
    seenOne = true;
    writer.join();
    EXPECT_EQ(c.Receiving(), 0);
    c.SetReceiving(1);
    ZOTComConnexion copy(c);
    EXPECT_EQ(copy.Receiving(), 1);
    // Starts at a value the call does not give, so that the -1 below proves the base class's loop
    // wrote it along with returning no message.
    int status = 5;
    EXPECT_EQ(copy.WaitingLoop(nullptr, 0, status), nullptr);
    EXPECT_EQ(status, -1);
}

}  // namespace
