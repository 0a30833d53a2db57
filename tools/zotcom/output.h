// Where received messages go: one file each in a directory, or standard output.
#pragma once

#include <string>

#include "platform/ZOTComServices.h"

namespace zotcom {

// How messages written to standard output are told apart and shown.
struct StdoutStyle {
    std::string separator;  // written after each message (nothing by default)
    bool raw = false;       // bytes unchanged even on a terminal
};

// `separator` as given on the command line, with \n, \t, \0 and \\ read as the bytes they name.
// False (with *error) for any other backslash sequence.
bool ParseSeparator(const std::string& text, std::string* out, std::string* error);

// `data` with the bytes that steer a terminal (control characters but newline and tab, DEL,
// and the C1 controls as UTF-8 writes them) shown as \xHH, and a backslash as \\, so that a
// payload cannot move the cursor, recolour or retitle the terminal it is shown on.
std::string EscapeForTerminal(const char* data, long length);

class MessageWriter {
public:
    // `dir` empty: standard output, in `style` (on a terminal, unless raw, escaped as
    // EscapeForTerminal does). Otherwise the directory is made if it is missing.
    bool Open(const std::string& dir, std::string* error, const StdoutStyle& style = {});

    // Writes one message. In a directory it appears whole under the next free name msg-NNNNNN
    // (numbered from 1; existing files are never overwritten). *name gets the file's path.
    bool Write(const char* data, long length, std::string* name, std::string* error);

    int Written() const { return written_; }

private:
    std::string dir_;
    std::string separator_;
    bool escape_ = false;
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
    bool Open(const std::string& dir, const StdoutStyle& style = {});
};

}  // namespace zotcom
