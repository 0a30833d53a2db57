// Connect routing: where an MQCONN(X) goes and the connection it makes.
//
// - A forced local binding (MQCNO_LOCAL_BINDING) goes to the machine-local store.
// - A client MQCD whose ConnectionName is of the host(port) form goes to the PostgreSQL store
//   there; one whose ConnectionName is blank, or a bare name (letters, digits and . / _ % -),
//   is a local (bindings) connection to the queue manager named by QMgrName: the driver places
//   the queue manager's name there, and on a machine with a local queue manager that is where
//   it goes. Anything else there is an address that cannot be read: 2059, never a local store.
// - A ConnectionName with a comma is a list of addresses (host(port) or a bare host, as MQ
//   allows), which no queue-manager name can be: the store is at the first of them whose server
//   takes writes. A list that does not parse is a channel definition in error: 2059
//   (MQRC_Q_MGR_NOT_AVAILABLE), as MQ answers a client channel that cannot start.
// - Without an MQCD, MQSERVER (CHANNEL/TCP/host(port)[,host(port)...]) goes to the PostgreSQL
//   store; one that does not parse is 2058 (MQRC_Q_MGR_NAME_ERROR).
// - When no address of a list can be reached the connect fails with 2538
//   (MQRC_HOST_NOT_AVAILABLE); a single address, or a list where a server answered but none
//   takes writes, gives 2059.
// - Anything else is local.
// A second MQCONN(X) from a thread that already holds a live, unshared connection to the same
// store instance returns that connection's handle with WARNING 2002 (MQRC_ALREADY_CONNECTED), as
// MQ does. A broken connection is not live: the thread then gets a new one.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "qmgr/descriptors.h"
#include "qmgr/diagnostics.h"
#include "qmgr/location.h"
#include "qmgr/names.h"
#include "qmgr/redact.h"
#include "qmgr/registry.h"
#include "qmgr/settings.h"
#include "qmgr/verbs.h"

namespace zotmq {

namespace {

// A ConnectionName that is a bare name: a queue manager's, as the driver passes it.
bool ReadsAsName(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::strchr("./_%-", c) != nullptr;
    });
}

MQLONG CheckCnoOptions(MQLONG o) {
    constexpr MQLONG kBinding = MQCNO_FASTPATH_BINDING | MQCNO_SHARED_BINDING |
                                MQCNO_ISOLATED_BINDING;
    constexpr MQLONG kWhere = MQCNO_LOCAL_BINDING | MQCNO_CLIENT_BINDING;
    constexpr MQLONG kShare = MQCNO_HANDLE_SHARE_NONE | MQCNO_HANDLE_SHARE_BLOCK |
                              MQCNO_HANDLE_SHARE_NO_BLOCK;
    constexpr MQLONG kReconnect = MQCNO_RECONNECT | MQCNO_RECONNECT_DISABLED |
                                  MQCNO_RECONNECT_Q_MGR;
    constexpr MQLONG kTag = MQCNO_SERIALIZE_CONN_TAG_Q_MGR | MQCNO_SERIALIZE_CONN_TAG_QSG |
                            MQCNO_RESTRICT_CONN_TAG_Q_MGR | MQCNO_RESTRICT_CONN_TAG_QSG;
    constexpr MQLONG kAccounting = MQCNO_ACCOUNTING_MQI_ENABLED | MQCNO_ACCOUNTING_MQI_DISABLED |
                                   MQCNO_ACCOUNTING_Q_ENABLED | MQCNO_ACCOUNTING_Q_DISABLED;
    constexpr MQLONG kKnown = kBinding | kWhere | kShare | kReconnect | kTag | kAccounting |
                              MQCNO_NO_CONV_SHARING | MQCNO_ALL_CONVS_SHARE |
                              MQCNO_CD_FOR_OUTPUT_ONLY | MQCNO_USE_CD_SELECTION;
    auto count = [](MQLONG v) { return __builtin_popcount(static_cast<unsigned>(v)); };
    if (o & ~kKnown) return MQRC_OPTIONS_ERROR;
    if (count(o & kBinding) > 1 || count(o & kWhere) > 1 || count(o & kShare) > 1 ||
        count(o & kReconnect) > 1 || count(o & kTag) > 1) {
        return MQRC_OPTIONS_ERROR;
    }
    if ((o & MQCNO_ACCOUNTING_MQI_ENABLED) && (o & MQCNO_ACCOUNTING_MQI_DISABLED)) {
        return MQRC_OPTIONS_ERROR;
    }
    if ((o & MQCNO_ACCOUNTING_Q_ENABLED) && (o & MQCNO_ACCOUNTING_Q_DISABLED)) {
        return MQRC_OPTIONS_ERROR;
    }
    return MQRC_NONE;
}

// The MQCD an MQCNO points to (version 2 and later). Sets *reason on misuse.
const MQCD* ChannelOf(const MQCNO* cno, MQLONG* reason) {
    *reason = MQRC_NONE;
    if (cno == nullptr || !IdIs(cno->StrucId, MQCNO_STRUC_ID) || cno->Version < MQCNO_VERSION_2) {
        return nullptr;
    }
    if (cno->ClientConnPtr != nullptr && cno->ClientConnOffset != 0) {
        *reason = MQRC_CLIENT_CONN_ERROR;
        return nullptr;
    }
    if (cno->ClientConnPtr != nullptr) return static_cast<const MQCD*>(cno->ClientConnPtr);
    if (cno->ClientConnOffset != 0) {
        return reinterpret_cast<const MQCD*>(reinterpret_cast<const char*>(cno) +
                                             cno->ClientConnOffset);
    }
    return nullptr;
}

struct Route {
    MQLONG reason = MQRC_NONE;  // why the connect fails, if it does
    Location location;
    bool remote = false;
    bool shared = false;
    bool share_no_block = false;
    std::string key;            // the store instance
};

// The options of an MQCNO, if one was passed; the reason when it or they cannot be used.
MQLONG ReadCnoOptions(const MQCNO* cno, MQLONG* options) {
    *options = MQCNO_NONE;
    if (cno == nullptr) return MQRC_NONE;
    if (!IdIs(cno->StrucId, MQCNO_STRUC_ID) || cno->Version < MQCNO_VERSION_1 || cno->Version > 8) {
        return MQRC_CNO_ERROR;
    }
    *options = cno->Options;
    return CheckCnoOptions(*options);
}

// Where a client channel leads: the server (or list of servers) its ConnectionName names, with
// *remote set, or this machine when it names none. A host that only knows a server's address
// passes it as the queue-manager name too (the driver puts its one name in both fields): that
// asks for the queue manager the server runs by default, so *name is then cleared, as a blank
// name would be.
MQLONG PlaceByChannel(const MQCD& cd, std::string* name, Location* location, bool* remote) {
    if (cd.Version < MQCD_VERSION_1) return MQRC_CD_ERROR;
    const std::string conn_name = cd.Version >= MQCD_VERSION_2
                                      ? FieldText(cd.ConnectionName, MQ_CONN_NAME_LENGTH)
                                      : std::string();
    NetAddress address;
    if (ParseHostPort(conn_name, &address)) {
        if (cd.TransportType != MQXPT_TCP) return MQRC_Q_MGR_NOT_AVAILABLE;
        *remote = true;
        location->host = address.host;
        location->port = address.port;
    } else if (conn_name.find(',') != std::string::npos) {
        if (cd.TransportType != MQXPT_TCP ||
            !ParseConnectionList(conn_name, kDefaultPgPort, &location->servers)) {
            return MQRC_Q_MGR_NOT_AVAILABLE;
        }
        *remote = true;
        location->host = location->servers.front().host;
        location->port = location->servers.front().port;
    } else if (!ReadsAsName(conn_name)) {
        // Meant as an address, but not one (127.0.0.1:5432, a parenthesis left open, a
        // connection string): a local store would take the host's messages where no other
        // host ever looks.
        return MQRC_Q_MGR_NOT_AVAILABLE;
    }
    // Otherwise (blank, or a queue-manager name rather than host(port)): local.
    if (*remote && *name == conn_name) name->clear();
    return MQRC_NONE;
}

// The server (or list of servers) MQSERVER names.
MQLONG PlaceByMqServer(const std::string& text, Location* location) {
    MqServer server;
    switch (ParseMqServer(text, kDefaultPgPort, &server)) {
        case MqServerError::None: break;
        case MqServerError::UnsupportedTransport: return MQRC_Q_MGR_NOT_AVAILABLE;
        case MqServerError::Malformed:
        case MqServerError::UnknownTransport: return MQRC_Q_MGR_NAME_ERROR;
    }
    location->host = server.address.host;
    location->port = server.address.port;
    if (server.addresses.size() > 1) location->servers = server.addresses;
    return MQRC_NONE;
}

// Which side a connect goes to, in the order of the rules at the top of this file: a forced
// local binding, then a client channel, then MQSERVER.
MQLONG Place(const ConnectRequest& rq, MQLONG options, std::string* name, Location* location,
             bool* remote) {
    *remote = false;
    if (options & MQCNO_LOCAL_BINDING) return MQRC_NONE;
    if (rq.cd != nullptr) return PlaceByChannel(*rq.cd, name, location, remote);
    if (rq.mqserver) {
        *remote = true;
        return PlaceByMqServer(*rq.mqserver, location);
    }
    // A client connection with no channel to use.
    if (options & MQCNO_CLIENT_BINDING) return MQRC_Q_MGR_NAME_ERROR;
    return MQRC_NONE;
}

// The store instance a location reaches: connections of one thread to the same instance share
// a handle.
std::string StoreKey(const Location& location) {
    switch (location.kind) {
        case Location::Kind::Postgres: {
            std::string key = "pg:" + location.host + ":" + std::to_string(location.port);
            for (size_t i = 1; i < location.servers.size(); ++i) {
                key += "," + location.servers[i].host + ":" + std::to_string(location.servers[i].port);
            }
            return key + "/" + location.qmgr;
        }
        case Location::Kind::Memory: return "mem:/" + location.qmgr;
        case Location::Kind::File: break;
    }
    return "file:" + location.data_dir + "/" + location.qmgr;
}

Route RouteOf(const ConnectRequest& rq) {
    Route route;
    auto fail = [&](MQLONG reason) {
        route.reason = reason;
        return route;
    };
    if (rq.qmgr_name == nullptr) return fail(MQRC_Q_MGR_NAME_ERROR);
    std::string name = FieldText(rq.qmgr_name, MQ_Q_MGR_NAME_LENGTH);
    MQLONG options = MQCNO_NONE;
    if (MQLONG reason = ReadCnoOptions(rq.cno, &options); reason != MQRC_NONE) return fail(reason);
    Location& location = route.location;
    bool remote = false;
    if (MQLONG reason = Place(rq, options, &name, &location, &remote); reason != MQRC_NONE) {
        return fail(reason);
    }
    if (!IsValidQMgrName(name, remote)) return fail(MQRC_Q_MGR_NAME_ERROR);
    name = EffectiveQMgrName(std::move(name));

    if (remote) {
        location.kind = Location::Kind::Postgres;
        location.qmgr = name;
    } else {
        location = LocalLocation(name);
    }
    // Queue managers are created by their administrator (zotcom qm create), all but the
    // default one, which its first connect creates so that a new machine works at once.
    location.create = name == kDefaultQMgrName;
    route.key = StoreKey(location);
    route.remote = remote;
    route.shared = (options & (MQCNO_HANDLE_SHARE_BLOCK | MQCNO_HANDLE_SHARE_NO_BLOCK)) != 0;
    route.share_no_block = (options & MQCNO_HANDLE_SHARE_NO_BLOCK) != 0;
    return route;
}

}  // namespace

ConnectRequest ReadConnectRequest(const MQCHAR* qmgr_name, const MQCNO* cno) {
    ConnectRequest rq;
    rq.qmgr_name = qmgr_name;
    rq.cno = cno;
    rq.cd = ChannelOf(cno, &rq.cd_reason);
    if (const char* v = std::getenv("MQSERVER"); v != nullptr) rq.mqserver = std::string(v);
    return rq;
}

namespace {

// The reason a connect answers when the store its route reaches cannot be opened; says why on
// the diagnostics sink where 2059 alone would leave a person guessing.
MQLONG OpenFailure(const Route& route, Status status, const std::string& error) {
    if (status == Status::UnknownQMgr) {
        DiagnoseOnce(error + "; queue managers other than " + kDefaultQMgrName +
                     " are created by an administrator before their first connect");
        return MQRC_Q_MGR_NAME_ERROR;
    }
    // A machine-local store that cannot be used is a setup fault only a person can mend,
    // and 2059 alone does not say which: say why, once per cause (reconnect loops repeat).
    if (route.location.kind == Location::Kind::File) {
        DiagnoseOnce("queue manager " + EscapeName(route.location.qmgr) +
                     " is not available: " + (error.empty() ? "its store cannot be opened" : error));
    }
    if (status == Status::Unreachable) return MQRC_HOST_NOT_AVAILABLE;
    // A refused user or password is the operator's to mend too; the server's reason (its
    // passwords taken out) says which.
    if (status == Status::NotAuthorized) {
        DiagnoseOnce("not authorized to connect to queue manager " +
                     EscapeName(route.location.qmgr) + ": " + error);
        return MQRC_NOT_AUTHORIZED;
    }
    return MQRC_Q_MGR_NOT_AVAILABLE;
}

// The connection of the calling thread over a session its route opened.
std::shared_ptr<Connection> NewConnection(const Route& route, std::unique_ptr<Session> session) {
    auto conn = std::make_shared<Connection>();
    conn->thread = std::this_thread::get_id();
    conn->qmgr = route.location.qmgr;
    conn->location = route.location;
    conn->location_key = route.key;
    conn->remote = route.remote;
    conn->shared = route.shared;
    conn->share_no_block = route.share_no_block;
    conn->session = std::move(session);
    return conn;
}

}  // namespace

namespace verbs {

Result Connect(const ConnectRequest& rq, PMQHCONN pHconn) {
    Result r;
    if (pHconn == nullptr) {
        r.Fail(MQRC_HCONN_ERROR);
        return r;
    }
    *pHconn = MQHC_UNUSABLE_HCONN;
    if (rq.cd_reason != MQRC_NONE) {
        r.Fail(rq.cd_reason);
        return r;
    }
    const Route route = RouteOf(rq);
    if (route.reason != MQRC_NONE) {
        r.Fail(route.reason);
        return r;
    }
    // A setting that cannot be read means the queue manager cannot run as it was set up
    // (settings.h): no connect, whichever store it would reach.
    if (const std::string refused = settings::FirstRefusal(); !refused.empty()) {
        DiagnoseOnce(refused);
        r.Fail(MQRC_Q_MGR_NOT_AVAILABLE);
        return r;
    }

    HandleRegistry& m = HandleRegistry::Get();
    if (!route.shared) {
        if (const MQHCONN live = m.LiveConnectionOfThread(route.key); live != 0) {
            *pHconn = live;
            r.cc = MQCC_WARNING;
            r.reason = MQRC_ALREADY_CONNECTED;
            return r;
        }
    }

    Status status = Status::Ok;
    std::string error;
    std::unique_ptr<Session> session = OpenSession(route.location, &status, &error);
    if (!session) {
        r.Fail(OpenFailure(route, status, error));
        return r;
    }
    auto conn = NewConnection(route, std::move(session));
    if (!m.AddConnection(conn)) {
        r.Fail(MQRC_MAX_CONNS_LIMIT_REACHED);
        return r;
    }
    *pHconn = conn->hconn;
    return r;
}

}  // namespace verbs
}  // namespace zotmq
