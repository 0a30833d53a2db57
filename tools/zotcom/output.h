// Where received messages go: one file each in a directory, or standard output.
#pragma once

#include <string>

#include "platform/ZOTComServices.h"

namespace zotcom {

class MessageWriter {
public:
    // `dir` empty: standard output (the payloads one after the other, nothing between them).
    // Otherwise the directory is made if it is missing.
    bool Open(const std::string& dir, std::string* error);

    // Writes one message. In a directory it appears whole under the next free name msg-NNNNNN
    // (numbered from 1; existing files are never overwritten). *name gets the file's path.
    bool Write(const char* data, long length, std::string* name, std::string* error);

    int Written() const { return written_; }

private:
    std::string dir_;
    int next_ = 1;
    int written_ = 0;
};

// What the factory's handler gets: it writes each processed message through `writer`.
struct WriteContext {
    MessageWriter* writer = nullptr;
    bool list_names = false;  // print each file's path on standard output
    bool failed = false;      // a write failed; `error` says why (the first failure)
    std::string error;
    int processed = 0;
};

// A ZOTComByteHandler; `context` is a WriteContext.
void WriteHandler(ZOTComByteMessage& message, void* context);

// Where a receiving command's messages go: `factory` makes messages whose processing writes
// them through `writer`; `ctx` tells how many were written and the first failure.
struct MessageSink {
    MessageWriter writer;
    WriteContext ctx;
    ZOTComByteMessageFactory factory{&WriteHandler, &ctx};

    MessageSink() { ctx.writer = &writer; }
    MessageSink(const MessageSink&) = delete;
    MessageSink& operator=(const MessageSink&) = delete;

    // Opens `dir` as MessageWriter::Open does (each file's path is then listed on standard
    // output). False, with the error printed, when it cannot be used.
    bool Open(const std::string& dir);
};

}  // namespace zotcom
