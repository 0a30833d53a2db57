// Where received messages go: one file each in a directory, or standard output.
#pragma once

#include <string>

class ZOTComByteMessage;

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

}  // namespace zotcom
