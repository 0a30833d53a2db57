// Communication services of the host framework (library ZOTComServices).
//
// What a communication driver calls: the base connection class whose virtual interface the
// framework drives, the trace channels, this host's name, and the framework message with its
// factory. Also a concrete byte-payload message and factory for applications and tests.
//
// Virtual operations are declared in the table order that drivers rely on; positions are
// counted from 0 in declaration order, the destructor counting as one.
#pragma once

#include <cstddef>

#define ZOTCOMSERVICES_API __attribute__((visibility("default")))

class ZOTComMessage;
class ZOTComMessageFactory;

// Base of every connection. A driver derives from it and overrides every virtual operation;
// the defaults here report failure and do nothing else.
class ZOTCOMSERVICES_API ZOTComConnexion {
public:
    ZOTComConnexion();
    ZOTComConnexion(const ZOTComConnexion&);
    ZOTComConnexion& operator=(const ZOTComConnexion&);

    virtual ~ZOTComConnexion();                                            // 0
    virtual int Connect(const char* qmName, ZOTComMessageFactory* factory); // 1
    virtual int Disconnect();                                              // 2
    virtual int PutComMessage(ZOTComMessage& message, char* queueName, char* host,
                              char* reserved);                              // 3
    virtual ZOTComMessage* GetComMessage(char* queueName, int waitMs, char* reserved); // 4
    virtual long DeclareWait(char* queueName);                             // 5
    virtual ZOTComMessage* WaitingLoop(char* reserved, int timeoutMs, int& status); // 6

    int Status() const { return _Status; }
    int Receiving() const;  // read atomically; drivers write it from several threads

protected:
    int _Status;     // 1 once a driver's connection object is fully constructed
    int _Receiving;  // 1 while a receive runs; written with atomic stores by drivers
};

// Trace channels. `trace` is for failures and notable events, `debug` for the step-by-step
// account. Destinations come from ZOTCOM_TRACE / ZOTCOM_DEBUG, read once at first use:
// "stderr", "off" or a file path (defaults: trace to stderr, debug off). Each call writes its
// text whole, also when several threads write at once. Tests capture the channels through
// framework/ZOTComServices/ZOTComCapture.h.
class ZOTCOMSERVICES_API ZOTComUtil {
public:
    static void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Entry to and exit from a method; recorded (and written to the debug channel).
    static void COMM_IN(const char* method, const char* className, int level);
    static void COMM_OUT(const char* method, const char* className, int level);
};

class ZOTCOMSERVICES_API ZOTComDriver {
public:
    // This host's name: ZOTCOM_HOSTNAME if set, else the machine's host name, upper-cased
    // when its first character is a lower-case letter (the form a sender gives an address).
    // ZOTCOM_HOSTNAME is read on every call (set but empty counts as unset). The string is
    // the library's, must not be written, and stays valid for the life of the process.
    static char* GetComHostname();
};

// A framework message, owned by whoever holds the pointer.
class ZOTCOMSERVICES_API ZOTComMessage {
public:
    ZOTComMessage();
    virtual ~ZOTComMessage();                                  // 0

    // Total length of the serialised form, in bytes.
    virtual long TotalLength() const;                          // 1
    // Writes the next piece of the serialised form into `buffer` (at most ChunkSize bytes)
    // and its length into `*length`; a negative result means there is nothing (more).
    virtual int NextChunk(char* buffer, long* length);         // 2
    // Bytes handed over by NextChunk so far (for progress reports).
    virtual long HandedOver() const;                           // 3
    // Adds one received segment; the bytes are the caller's, to be copied.
    virtual int AppendSegment(char* buffer, long length);      // 4
    // Handles a delivered message, on the application's main thread.
    virtual int Process();                                     // 5

    // Non-zero when the message is to travel as MQ segments.
    int IsSplitted() const { return _Splitted; }

    static constexpr long ChunkSize = 50000;

protected:
    int _Splitted = 0;
};

class ZOTCOMSERVICES_API ZOTComMessageFactory {
public:
    // Builds a new message from received bytes, which stay the caller's; null on failure.
    virtual ZOTComMessage* CreateMessage(char* buffer, long length);  // 0
    virtual ~ZOTComMessageFactory();                                  // 1
};

class ZOTComByteMessage;
// Called by ZOTComByteMessage::Process() with the message and the context given with it.
typedef void (*ZOTComByteHandler)(ZOTComByteMessage& message, void* context);

// A message whose serialised form is its payload. Pieces are at most 50000 bytes; a payload
// over 50000 bytes reports itself split and, after its last data piece, hands over one empty
// piece, then a negative result. A payload of 50000 bytes or fewer is one piece, then a
// negative result.
class ZOTCOMSERVICES_API ZOTComByteMessage : public ZOTComMessage {
public:
    // Copies `length` bytes from `data` (which may be null when length is 0).
    ZOTComByteMessage(const char* data, long length);
    ~ZOTComByteMessage() override;

    long TotalLength() const override;
    int NextChunk(char* buffer, long* length) override;
    long HandedOver() const override;
    int AppendSegment(char* buffer, long length) override;
    int Process() override;

    // Null only when the message is empty.
    const char* Data() const { return _Data; }
    long Length() const { return _Length; }
    // False when an allocation failed (the message then holds what it had before).
    bool Valid() const { return _Valid; }

    void SetHandler(ZOTComByteHandler handler, void* context);
    // Restarts NextChunk from the first piece.
    void Rewind();

    ZOTComByteMessage(const ZOTComByteMessage&) = delete;
    ZOTComByteMessage& operator=(const ZOTComByteMessage&) = delete;

private:
    char* _Data = nullptr;
    long _Length = 0;
    long _Capacity = 0;
    long _Sent = 0;        // bytes handed over by NextChunk
    int _State = 0;        // 0 data pieces, 1 final empty piece due, 2 done
    bool _Valid = true;
    ZOTComByteHandler _Handler = nullptr;
    void* _Context = nullptr;
};

// Makes ZOTComByteMessages from received bytes; each carries the factory's handler.
class ZOTCOMSERVICES_API ZOTComByteMessageFactory : public ZOTComMessageFactory {
public:
    ZOTComByteMessageFactory();
    explicit ZOTComByteMessageFactory(ZOTComByteHandler handler, void* context = nullptr);
    ZOTComMessage* CreateMessage(char* buffer, long length) override;
    ~ZOTComByteMessageFactory() override;

    void SetHandler(ZOTComByteHandler handler, void* context);

private:
    ZOTComByteHandler _Handler = nullptr;
    void* _Context = nullptr;
};
