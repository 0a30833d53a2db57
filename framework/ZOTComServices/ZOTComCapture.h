// Capture of the trace channels, for tests, and the opening of a trace file that a host's own
// trace shares (exported from libZOTComServices).
//
// While a capture is on, every trace and debug call is recorded as one record holding its text
// exactly as formatted, and every COMM_IN / COMM_OUT as one record holding its three
// arguments, in the order the calls took the library's lock. Whether the calls still reach
// their destinations (ZOTCOM_TRACE / ZOTCOM_DEBUG) is chosen when the capture starts; by
// default they do not. Records are kept until cleared, also after the capture stops.
// Everything here is safe across threads; nothing throws.
#pragma once

#include <string>
#include <vector>

#include "platform/ZOTComServices.h"

enum class ZOTComChannel { Trace, Debug, CommIn, CommOut };

struct ZOTComRecord {
    ZOTComChannel Channel;
    std::string Text;       // trace / debug: the formatted text; empty for COMM_IN / COMM_OUT
    std::string Method;     // COMM_IN / COMM_OUT: the method ("(null)" for a null pointer)
    std::string ClassName;  // COMM_IN / COMM_OUT: the class ("(null)" for a null pointer)
    int Level = 0;          // COMM_IN / COMM_OUT: the third argument
};

// Starts recording (clearing earlier records). `alsoWrite`: the calls still go to their
// destinations as well.
ZOTCOMSERVICES_API void ZOTComCaptureStart(bool alsoWrite = false);
// Stops recording; the records stay until cleared.
ZOTCOMSERVICES_API void ZOTComCaptureStop();
ZOTCOMSERVICES_API bool ZOTComCaptureActive();
// A copy of every record so far (empty if memory ran out).
ZOTCOMSERVICES_API std::vector<ZOTComRecord> ZOTComCaptureRecords();
// The texts of one channel's records, in order (for COMM_IN / COMM_OUT: "Class::Method").
ZOTCOMSERVICES_API std::vector<std::string> ZOTComCaptureTexts(ZOTComChannel channel);
// The records so far, removed from the capture in the same step.
ZOTCOMSERVICES_API std::vector<ZOTComRecord> ZOTComCaptureTake();
ZOTCOMSERVICES_API void ZOTComCaptureClear();

// Reads ZOTCOM_TRACE and ZOTCOM_DEBUG again (they are otherwise read once, at first use) and
// closes files opened for the previous destinations.
ZOTCOMSERVICES_API void ZOTComReloadDestinations();

// Opens a trace or debug file for appending, as the channels do: created with mode 0600, never
// through a symbolic link (a link planted in a shared directory would send the lines into any
// file the user may write), closed on exec. The process's own descriptors (/dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N) are links by nature: such a name gives a copy of the
// descriptor it names. -1 when it cannot be opened, `why` then says why.
ZOTCOMSERVICES_API int ZOTComOpenTraceFile(const char* path, std::string* why);

// Captures for the life of the object.
class ZOTComCaptureScope {
public:
    explicit ZOTComCaptureScope(bool alsoWrite = false) { ZOTComCaptureStart(alsoWrite); }
    ~ZOTComCaptureScope() {
        ZOTComCaptureStop();
        ZOTComCaptureClear();
    }
    ZOTComCaptureScope(const ZOTComCaptureScope&) = delete;
    ZOTComCaptureScope& operator=(const ZOTComCaptureScope&) = delete;
};
