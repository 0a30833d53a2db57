#include "driver/returning.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "driver/ZOTComMQConnexion.h"
#include "driver/piece_buffers.h"

namespace zotdrv {

namespace {

constexpr char kPutBack[] =
    "ZOTComMQConnexion::~ZOTComMQConnexion: message received and not yet dispatched put back on queue <%s>\n";
constexpr char kNotPutBack[] =
    "ZOTComMQConnexion::~ZOTComMQConnexion: message received and not yet dispatched not put back on queue <%s>, reason code %ld: message lost\n";
constexpr char kFormDiffers[] =
    "ZOTComMQConnexion::~ZOTComMQConnexion: message received and not yet dispatched not put back on queue <%s>: its serialised form is not the %ld bytes received, message lost\n";

// Return's answer when the message does not hand out the bytes it was built from: putting what
// it does hand out would bring back another message.
constexpr MQLONG kNotTheBytesReceived = -1;

constexpr MQLONG kOpenOptions = MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING;

// The message's next piece, into `buffer` (room for one chunk); false at its end, which an
// empty piece also marks (a split message's closing piece, or a message of no bytes).
bool NextPiece(ZOTComMessage& message, char* buffer, long* length) {
    *length = 0;
    return message.NextChunk(buffer, length) >= 0 && *length > 0;
}

void FillDescriptor(const ReceivedForm& form, MQMD& md) {
    md.Version = MQMD_VERSION_2;
    std::memcpy(md.MsgId, form.MsgId, sizeof md.MsgId);
    std::memcpy(md.CorrelId, form.CorrelId, sizeof md.CorrelId);
    std::memcpy(md.Format, form.Format, sizeof md.Format);
    md.MsgType = form.MsgType;
    md.Encoding = form.Encoding;
    md.CodedCharSetId = form.CodedCharSetId;
    md.Persistence = form.Persistence;
    md.Priority = form.Priority;
}

}  // namespace

ReturnableThrMessage::ReturnableThrMessage(ZOTComMessage* message, const ReceivedForm& form,
                                           const char* queueName)
    : ZOTCommThrMessage(message), _Form(form) {
    std::memcpy(_QueueName, queueName, strnlen(queueName, MQ_Q_NAME_LENGTH));
}

Returning::~Returning() {
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    if (_Hobj != MQHO_NONE) {
        MQCLOSE(_Hconn, &_Hobj, MQCO_NONE, &compCode, &reason);
    }
    // Every message was committed or backed out: the disconnect ends no work of anybody's.
    if (_Hconn != MQHC_UNUSABLE_HCONN && !_Borrowed) {
        MQDISC(&_Hconn, &compCode, &reason);
    }
}

void Returning::PutBack(ReturnableThrMessage& wrapper) {
    ZOTComMessage* message = wrapper._ComMessage;
    if (message == nullptr) {
        return;
    }
    wrapper._ComMessage = nullptr;
    const MQLONG reason = Return(*message, wrapper.Form(), wrapper.QueueName());
    if (reason == MQRC_NONE) {
        ZOTComUtil::trace(kPutBack, wrapper.QueueName());
    } else if (reason == kNotTheBytesReceived) {
        ZOTComUtil::trace(kFormDiffers, wrapper.QueueName(), wrapper.Form().Length);
    } else {
        ZOTComUtil::trace(kNotPutBack, wrapper.QueueName(), static_cast<long>(reason));
    }
    delete message;
}

MQLONG Returning::Return(ZOTComMessage& message, const ReceivedForm& form,
                         const char* queueName) {
    // Nobody has read it since it was built, so its pieces start from the first.
    if (message.HandedOver() != 0 || message.TotalLength() != form.Length) {
        return kNotTheBytesReceived;
    }
    if (const MQLONG reason = Ready(queueName); reason != MQRC_NONE) {
        return reason;
    }
    MQMD md = MQMD_DEFAULT;
    FillDescriptor(form, md);
    const MQLONG reason = form.Segmented ? PutSegments(message, form, md) : PutWhole(message, form, md);
    if (reason != MQRC_NONE && _Hobj != MQHO_NONE) {
        // The handle may be left inside an unfinished logical message, which the next put
        // through it would continue.
        MQLONG compCode = MQCC_OK;
        MQLONG closeReason = MQRC_NONE;
        MQCLOSE(_Hconn, &_Hobj, MQCO_NONE, &compCode, &closeReason);
        _Hobj = MQHO_NONE;
        _Opened[0] = '\0';
    }
    return reason;
}

MQLONG Returning::Ready(const char* queueName) {
    if (!_Tried) {
        _Tried = true;
        char name[sizeof _Connexion._QMName];
        {
            std::lock_guard<std::mutex> lock(_Connexion._QMNameLock);
            std::memcpy(name, _Connexion._QMName, sizeof name);
        }
        name[sizeof name - 1] = '\0';
        // MQ hands this thread the connection it holds already (2002), the object's own when
        // it was made here; otherwise a new one, which is this object's to end.
        long hconn = MQHC_UNUSABLE_HCONN;
        long compCode = MQCC_OK;
        long reason = MQRC_NONE;
        _Connexion.ConnectTo(name, name, &hconn, &compCode, &reason);
        if (compCode == MQCC_FAILED) {
            _ConnectReason = static_cast<MQLONG>(reason);
        } else {
            _Hconn = static_cast<MQHCONN>(hconn);
            _Borrowed = reason == MQRC_ALREADY_CONNECTED;
        }
    }
    if (_Hconn == MQHC_UNUSABLE_HCONN) {
        return _ConnectReason != MQRC_NONE ? _ConnectReason : MQRC_HCONN_ERROR;
    }
    if (_Hobj != MQHO_NONE && std::strncmp(_Opened, queueName, MQ_Q_NAME_LENGTH) == 0) {
        return MQRC_NONE;
    }
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    if (_Hobj != MQHO_NONE) {
        MQCLOSE(_Hconn, &_Hobj, MQCO_NONE, &compCode, &reason);
        _Hobj = MQHO_NONE;
    }
    MQOD od = MQOD_DEFAULT;
    std::memset(od.ObjectName, 0, sizeof od.ObjectName);
    std::memcpy(od.ObjectName, queueName, strnlen(queueName, sizeof od.ObjectName));
    MQOPEN(_Hconn, &od, kOpenOptions, &_Hobj, &compCode, &reason);
    if (compCode == MQCC_FAILED) {
        _Hobj = MQHO_NONE;
        _Opened[0] = '\0';
        return reason;
    }
    std::memset(_Opened, 0, sizeof _Opened);
    std::memcpy(_Opened, queueName, strnlen(queueName, MQ_Q_NAME_LENGTH));
    return MQRC_NONE;
}

// One put outside any unit of work: there is nothing to take back part way.
MQLONG Returning::PutWhole(ZOTComMessage& message, const ReceivedForm& form, MQMD& md) {
    // Room for the last piece even when the message hands out more than it was built from.
    const std::size_t room = static_cast<std::size_t>(form.Length) + kPieceSize;
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[room]);
    if (bytes == nullptr) {
        return MQRC_STORAGE_NOT_AVAILABLE;
    }
    long filled = 0;
    long piece = 0;
    while (NextPiece(message, bytes.get() + filled, &piece)) {
        if (piece > kPieceSize || filled + piece > form.Length) {
            return kNotTheBytesReceived;
        }
        filled += piece;
    }
    if (filled != form.Length) {
        return kNotTheBytesReceived;
    }
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = MQPMO_NO_SYNCPOINT | MQPMO_FAIL_IF_QUIESCING;
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQPUT(_Hconn, _Hobj, &md, &pmo, static_cast<MQLONG>(filled), bytes.get(), &compCode, &reason);
    return compCode == MQCC_FAILED ? reason : MQRC_NONE;
}

// The segments of one logical message, in order, under one unit of work: all of them come
// back, or none.
MQLONG Returning::PutSegments(ZOTComMessage& message, const ReceivedForm& form, MQMD& md) {
    char* buffer = _Connexion._ChunkBuffers.Take();
    if (buffer == nullptr) {
        return MQRC_STORAGE_NOT_AVAILABLE;
    }
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Version = MQPMO_VERSION_2;
    pmo.Options = MQPMO_SYNCPOINT | MQPMO_LOGICAL_ORDER | MQPMO_FAIL_IF_QUIESCING;
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    long total = 0;
    long piece = 0;
    while (reason == MQRC_NONE && NextPiece(message, buffer, &piece)) {
        if (piece > kPieceSize || total + piece > form.Length) {
            reason = kNotTheBytesReceived;
            break;
        }
        total += piece;
        md.MsgFlags = MQMF_SEGMENT;
        MQPUT(_Hconn, _Hobj, &md, &pmo, static_cast<MQLONG>(piece), buffer, &compCode, &reason);
        if (compCode != MQCC_FAILED) {
            reason = MQRC_NONE;
        }
    }
    if (reason == MQRC_NONE && total != form.Length) {
        reason = kNotTheBytesReceived;
    }
    // The closing segment carries no bytes, as the driver's own sends end.
    if (reason == MQRC_NONE) {
        md.MsgFlags = MQMF_LAST_SEGMENT;
        MQPUT(_Hconn, _Hobj, &md, &pmo, 0, buffer, &compCode, &reason);
        reason = compCode == MQCC_FAILED ? reason : MQRC_NONE;
    }
    if (reason == MQRC_NONE) {
        MQCMIT(_Hconn, &compCode, &reason);
        reason = compCode == MQCC_OK ? MQRC_NONE : reason;
    } else {
        MQLONG backCode = MQCC_OK;
        MQLONG backReason = MQRC_NONE;
        MQBACK(_Hconn, &backCode, &backReason);
    }
    _Connexion._ChunkBuffers.Give(buffer);
    return reason;
}

}  // namespace zotdrv
