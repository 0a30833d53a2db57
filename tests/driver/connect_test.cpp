// The connection to the queue manager: the framework's Connect and Connect(long*), the
// connection request they hand MQ, MQSERVER, refusals and the names they use.
#include <cstring>

#include "driver/connection_request.h"
#include "tests/driver/driver_support.h"

namespace {

using namespace drvtest;

class QueueManagerConnect : public DriverTest {};

std::string Field(const char* p, size_t n) { return std::string(p, n); }
std::string Zeros(size_t n) { return std::string(n, '\0'); }
std::string NameField(const std::string& name, size_t n) {
    std::string s = name;
    s.resize(n, '\0');
    return s;
}

// The client channel MQ is handed, field by field as MQ's client-connection default with
// our channel name and the given connection name; character fields zero-filled.
// `wholeLayout`: also the fields beyond version 6, which MQ neither reads nor is given a
// copy of (the queue manager's record holds a channel up to its Version).
void ExpectChannel(const MQCD& cd, const std::string& connectionName, bool wholeLayout = false) {
    EXPECT_EQ(Field(cd.ChannelName, 20), NameField("ZOTBATCHANNEL", 20));
    EXPECT_EQ(cd.Version, 6);
    EXPECT_EQ(cd.ChannelType, 6);
    EXPECT_EQ(cd.TransportType, 2);
    EXPECT_EQ(Field(cd.Desc, 64), Zeros(64));
    EXPECT_EQ(Field(cd.QMgrName, 48), Zeros(48));
    EXPECT_EQ(Field(cd.XmitQName, 48), Zeros(48));
    EXPECT_EQ(Field(cd.ShortConnectionName, 20), Zeros(20));
    EXPECT_EQ(Field(cd.MCAName, 20), Zeros(20));
    EXPECT_EQ(Field(cd.ModeName, 8), Zeros(8));
    EXPECT_EQ(Field(cd.TpName, 64), Zeros(64));
    EXPECT_EQ(cd.BatchSize, 50);
    EXPECT_EQ(cd.DiscInterval, 6000);
    EXPECT_EQ(cd.ShortRetryCount, 10);
    EXPECT_EQ(cd.ShortRetryInterval, 60);
    EXPECT_EQ(cd.LongRetryCount, 999999999);
    EXPECT_EQ(cd.LongRetryInterval, 1200);
    EXPECT_EQ(Field(cd.SecurityExit, 128), Zeros(128));
    EXPECT_EQ(Field(cd.MsgExit, 128), Zeros(128));
    EXPECT_EQ(Field(cd.SendExit, 128), Zeros(128));
    EXPECT_EQ(Field(cd.ReceiveExit, 128), Zeros(128));
    EXPECT_EQ(cd.SeqNumberWrap, 999999999);
    EXPECT_EQ(cd.MaxMsgLength, 4194304);
    EXPECT_EQ(cd.PutAuthority, 1);
    EXPECT_EQ(cd.DataConversion, 0);
    EXPECT_EQ(Field(cd.SecurityUserData, 32), Zeros(32));
    EXPECT_EQ(Field(cd.MsgUserData, 32), Zeros(32));
    EXPECT_EQ(Field(cd.SendUserData, 32), Zeros(32));
    EXPECT_EQ(Field(cd.ReceiveUserData, 32), Zeros(32));
    EXPECT_EQ(Field(cd.UserIdentifier, 12), Zeros(12));
    EXPECT_EQ(Field(cd.Password, 12), Zeros(12));
    EXPECT_EQ(Field(cd.MCAUserIdentifier, 12), Zeros(12));
    EXPECT_EQ(cd.MCAType, 1);
    EXPECT_EQ(Field(cd.ConnectionName, 264), NameField(connectionName, 264));
    EXPECT_EQ(Field(cd.RemoteUserIdentifier, 12), Zeros(12));
    EXPECT_EQ(Field(cd.RemotePassword, 12), Zeros(12));
    EXPECT_EQ(Field(cd.MsgRetryExit, 128), Zeros(128));
    EXPECT_EQ(Field(cd.MsgRetryUserData, 32), Zeros(32));
    EXPECT_EQ(cd.MsgRetryCount, 10);
    EXPECT_EQ(cd.MsgRetryInterval, 1000);
    EXPECT_EQ(cd.HeartbeatInterval, 1);
    EXPECT_EQ(cd.BatchInterval, 0);
    EXPECT_EQ(cd.NonPersistentMsgSpeed, 2);
    // The length of this layout (through ChannelStatistics) on the platform at hand: 1840
    // with 32-bit pointers.
    EXPECT_EQ(cd.StrucLength, MQCD_LENGTH_8);
    EXPECT_EQ(cd.StrucLength, sizeof(void*) == 4 ? 1840 : 1888);
    EXPECT_EQ(cd.ExitNameLength, 128);
    EXPECT_EQ(cd.ExitDataLength, 32);
    EXPECT_EQ(cd.MsgExitsDefined, 0);
    EXPECT_EQ(cd.SendExitsDefined, 0);
    EXPECT_EQ(cd.ReceiveExitsDefined, 0);
    EXPECT_EQ(cd.MsgExitPtr, nullptr);
    EXPECT_EQ(cd.MsgUserDataPtr, nullptr);
    EXPECT_EQ(cd.SendExitPtr, nullptr);
    EXPECT_EQ(cd.SendUserDataPtr, nullptr);
    EXPECT_EQ(cd.ReceiveExitPtr, nullptr);
    EXPECT_EQ(cd.ReceiveUserDataPtr, nullptr);
    EXPECT_EQ(cd.ClusterPtr, nullptr);
    EXPECT_EQ(cd.ClustersDefined, 0);
    EXPECT_EQ(cd.NetworkPriority, 0);
    EXPECT_EQ(cd.LongMCAUserIdLength, 0);
    EXPECT_EQ(cd.LongRemoteUserIdLength, 0);
    EXPECT_EQ(cd.LongMCAUserIdPtr, nullptr);
    EXPECT_EQ(cd.LongRemoteUserIdPtr, nullptr);
    EXPECT_EQ(Bytes(cd.MCASecurityId, 40), Zeros(40));
    EXPECT_EQ(Bytes(cd.RemoteSecurityId, 40), Zeros(40));
    if (!wholeLayout) return;
    EXPECT_EQ(Field(cd.SSLCipherSpec, 32), Zeros(32));
    EXPECT_EQ(cd.SSLPeerNamePtr, nullptr);
    EXPECT_EQ(cd.SSLPeerNameLength, 0);
    EXPECT_EQ(cd.SSLClientAuth, 0);
    EXPECT_EQ(cd.KeepAliveInterval, -1);
    EXPECT_EQ(Field(cd.LocalAddress, 48), Zeros(48));
    EXPECT_EQ(cd.BatchHeartbeat, 0);
    for (MQLONG v : cd.HdrCompList) EXPECT_EQ(v, -1);
    for (MQLONG v : cd.MsgCompList) EXPECT_EQ(v, -1);
    EXPECT_EQ(cd.CLWLChannelRank, 0);
    EXPECT_EQ(cd.CLWLChannelPriority, 0);
    EXPECT_EQ(cd.CLWLChannelWeight, 50);
    EXPECT_EQ(cd.ChannelMonitoring, 0);
    EXPECT_EQ(cd.ChannelStatistics, 0);
}

void ExpectOptions(const MQCNO& cno) {
    EXPECT_EQ(Field(cno.StrucId, 4), "CNO ");
    // Version 1 options would not carry the channel to MQ.
    EXPECT_EQ(cno.Version, 2);
    EXPECT_EQ(cno.Options, 0);
    EXPECT_EQ(cno.ClientConnOffset, 0);
    EXPECT_NE(cno.ClientConnPtr, nullptr);
}

TEST(ConnectionRequest, HoldsTheClientChannelDefaultsFieldByField) {
    for (const std::string& name : std::vector<std::string>{"", "MONITOR_QM", std::string(49, 'N')}) {
        zotdrv::ConnectionRequest request;
        std::memset(&request, 0x5A, sizeof request);
        zotdrv::BuildConnectionRequest(request, name.c_str());
        ExpectChannel(request.Channel, name, true);
        ExpectOptions(request.Options);
        EXPECT_EQ(request.Options.ClientConnPtr, &request.Channel);
        EXPECT_EQ(Bytes(request.Options.ConnTag, 128), Zeros(128));
        EXPECT_EQ(request.Options.SSLConfigPtr, nullptr);
        EXPECT_EQ(request.Options.SSLConfigOffset, 0);
        EXPECT_EQ(Bytes(request.Options.ConnectionId, 24), Zeros(24));
        EXPECT_EQ(request.Options.SecurityParmsOffset, 0);
        EXPECT_EQ(request.Options.SecurityParmsPtr, nullptr);
    }
    // A connection name longer than the field is cut inside it, with a terminator.
    zotdrv::ConnectionRequest request;
    const std::string huge(400, 'h');
    zotdrv::BuildConnectionRequest(request, huge.c_str());
    EXPECT_EQ(Field(request.Channel.ConnectionName, 264), std::string(263, 'h') + '\0');
}

TEST_F(QueueManagerConnect, EmptyNameConnectsToTheDefaultWithOurChannel) {
    RecordingFactory f;
    ConnexionPtr c = NewConnexion();
    ClearCapture();
    mqt::Recorder rec;
    EXPECT_EQ(c->Connect("", &f), 1);

    EXPECT_STREQ(Access::QMName(*c), "MONITOR_QM");
    EXPECT_EQ(Access::Connected(*c), 1);
    EXPECT_EQ(Access::Factory(*c), &f);
    const auto calls = rec.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].verb, mqt::Verb::ConnX);
    EXPECT_EQ(calls[0].qmgr_name, "MONITOR_QM");
    ASSERT_TRUE(calls[0].cno.has_value());
    ExpectOptions(*calls[0].cno);
    ASSERT_TRUE(calls[0].cd.has_value());
    // The connection name is the caller's argument: empty here.
    ExpectChannel(*calls[0].cd, "");
    EXPECT_EQ(Access::HConn(*c), calls[0].out_hconn);

    const auto records = ZOTComCaptureRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].Channel, ZOTComChannel::CommIn);
    EXPECT_EQ(records[0].Method, "Connect");
    EXPECT_EQ(records[0].ClassName, "ZOTComMQConnexion");
    EXPECT_EQ(records[1].Channel, ZOTComChannel::Trace);
    EXPECT_EQ(records[1].Text, "_QMName initialized\n");
    EXPECT_EQ(records[2].Channel, ZOTComChannel::CommOut);
    EXPECT_EQ(records[2].Method, "Connect");
}

TEST_F(QueueManagerConnect, GivenNameIsTheQueueManagerAndTheConnectionName) {
    ASSERT_TRUE(mqt::DefineQueue("QM_B", "Q1"));
    ConnexionPtr c = NewConnexion();
    mqt::Recorder rec;
    EXPECT_EQ(c->Connect("QM_B", nullptr), 1);
    EXPECT_STREQ(Access::QMName(*c), "QM_B");
    const auto calls = rec.Calls(mqt::Verb::ConnX);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].qmgr_name, "QM_B");
    ASSERT_TRUE(calls[0].cd.has_value());
    ExpectChannel(*calls[0].cd, "QM_B");
    EXPECT_EQ(Access::Factory(*c), nullptr);
}

// MQSERVER names the channel; a definition of our own would override it.
TEST_F(QueueManagerConnect, MqserverMakesBothConnectsUseMqconnWithoutAChannel) {
    ConnexionPtr c = Connected();
    setenv("MQSERVER", "SYSTEM.DEF.SVRCONN/TCP/127.0.0.1(1)", 1);
    mqt::Recorder rec;
    mqt::RefuseConnects(MQRC_Q_MGR_NOT_AVAILABLE, 2);
    ConnexionPtr d = NewConnexion();
    EXPECT_EQ(d->Connect("QM_C", nullptr), 0);
    long h = 0;
    EXPECT_EQ(c->Connect(&h), -1);
    unsetenv("MQSERVER");
    const auto calls = rec.Calls(mqt::Verb::AnyConn);
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.verb, mqt::Verb::Conn);
        EXPECT_FALSE(call.cd.has_value());
        EXPECT_FALSE(call.cno.has_value());
        ASSERT_TRUE(call.mqserver.has_value());
    }
    EXPECT_EQ(calls[0].qmgr_name, "QM_C");
    EXPECT_EQ(calls[1].qmgr_name, "MONITOR_QM");
}

TEST_F(QueueManagerConnect, RefusedConnectReportsTheReasonAndTheNextCallTriesAgain) {
    RecordingFactory f;
    ConnexionPtr c = NewConnexion();
    mqt::RefuseConnects(MQRC_Q_MGR_NOT_AVAILABLE, 1);
    ClearCapture();
    EXPECT_EQ(c->Connect("", &f), 0);
    EXPECT_EQ(Traces(), (std::vector<std::string>{"MQCONN ended with reason code 2059\n"}));
    EXPECT_EQ(CommIns().size(), 1u);
    EXPECT_TRUE(CommOuts().empty());
    EXPECT_EQ(Access::Connected(*c), 0);
    EXPECT_STREQ(Access::QMName(*c), "MONITOR_QM");
    EXPECT_EQ(Access::Factory(*c), &f);
    EXPECT_EQ(Access::HConn(*c), MQHC_UNUSABLE_HCONN);

    mqt::Recorder rec;
    EXPECT_EQ(c->Connect("", nullptr), 1);
    EXPECT_EQ(rec.Calls(mqt::Verb::AnyConn).size(), 1u);
    EXPECT_EQ(Access::Connected(*c), 1);
    EXPECT_EQ(Access::Factory(*c), &f);
}

TEST_F(QueueManagerConnect, WarningCountsAsConnected) {
    ConnexionPtr c = NewConnexion();
    mqt::AddFault({.verb = mqt::Verb::AnyConn, .comp_code = MQCC_WARNING,
                   .reason = MQRC_ALREADY_CONNECTED, .after_work = true});
    EXPECT_EQ(c->Connect("", nullptr), 1);
    EXPECT_EQ(Access::Connected(*c), 1);
    long h = 0;
    mqt::AddFault({.verb = mqt::Verb::AnyConn, .comp_code = MQCC_WARNING,
                   .reason = MQRC_ALREADY_CONNECTED, .after_work = true});
    EXPECT_EQ(c->Connect(&h), 0);
}

TEST_F(QueueManagerConnect, ConnectedObjectNeitherConnectsNorRenamesAgain) {
    RecordingFactory f;
    RecordingFactory g;
    ConnexionPtr c = Connected(&f);
    const long hconn = Access::HConn(*c);
    ClearCapture();
    mqt::Recorder rec;
    EXPECT_EQ(c->Connect("OTHER_QM", &g), 1);
    EXPECT_TRUE(rec.Calls().empty());
    EXPECT_STREQ(Access::QMName(*c), "MONITOR_QM");
    EXPECT_EQ(Access::HConn(*c), hconn);
    EXPECT_EQ(Access::Factory(*c), &f);  // a factory once set is kept
    EXPECT_EQ(Traces(), (std::vector<std::string>{"_QMName initialized\n"}));
    EXPECT_EQ(CommOuts().size(), 1u);

    // A factory still missing is taken even by an object already connected.
    ConnexionPtr d = Connected(nullptr);
    EXPECT_EQ(d->Connect("OTHER_QM", &g), 1);
    EXPECT_EQ(Access::Factory(*d), &g);
}

TEST_F(QueueManagerConnect, FurtherConnectionUsesTheRecordedName) {
    ConnexionPtr c = Connected();
    const long own = Access::HConn(*c);
    ClearCapture();
    mqt::Recorder rec;
    long h = 12345;
    int result = -2;
    // On a thread of its own, as the listener makes it: a new connection.
    OnOwnThread([&] {
        result = c->Connect(&h);
        MQHCONN extra = static_cast<MQHCONN>(h);
        MQLONG cc = 0;
        MQLONG rc = 0;
        if (result == 0) MQDISC(&extra, &cc, &rc);
    });
    EXPECT_EQ(result, 0);
    const auto calls = rec.Calls(mqt::Verb::ConnX);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].qmgr_name, "MONITOR_QM");
    ASSERT_TRUE(calls[0].cd.has_value());
    ExpectChannel(*calls[0].cd, "MONITOR_QM");
    ExpectOptions(*calls[0].cno);
    EXPECT_EQ(h, calls[0].out_hconn);
    EXPECT_NE(h, own);
    EXPECT_EQ(Access::HConn(*c), own);
    EXPECT_EQ(Traces(), (std::vector<std::string>{"Connect with _QMName <MONITOR_QM> \n"}));
    EXPECT_EQ(CommIns(), (std::vector<std::string>{"ZOTComMQConnexion::Connect"}));
    EXPECT_EQ(CommOuts(), (std::vector<std::string>{"ZOTComMQConnexion::Connect"}));
    // The object's own connection is left open.
    ASSERT_EQ(mqt::Connections().size(), 1u);
    EXPECT_EQ(mqt::Connections()[0].hconn, own);
}

TEST_F(QueueManagerConnect, RefusedFurtherConnectionStillMarksItsExit) {
    ConnexionPtr c = Connected();
    mqt::RefuseConnects(MQRC_Q_MGR_NOT_AVAILABLE, 1);
    ClearCapture();
    long h = 0;
    EXPECT_EQ(c->Connect(&h), -1);
    EXPECT_EQ(h, MQHC_UNUSABLE_HCONN);
    EXPECT_EQ(Traces(), (std::vector<std::string>{"Connect with _QMName <MONITOR_QM> \n",
                                                  "MQCONN ended with reason code 2059\n"}));
    EXPECT_EQ(CommOuts().size(), 1u);
}

// A name MQ cannot be given (null, or longer than _QMName holds) is refused before anything
// is written: _QMName keeps its terminator and MQ is not called.
TEST_F(QueueManagerConnect, UnusableNameIsRefusedWithoutTouchingTheRecordedName) {
    ConnexionPtr c = NewConnexion();
    std::strcpy(Access::QMName(*c), "EARLIER");
    mqt::Recorder rec;
    ClearCapture();
    EXPECT_EQ(c->Connect(nullptr, nullptr), 0);
    const std::string fifty(50, 'Q');
    EXPECT_EQ(c->Connect(fifty.c_str(), nullptr), 0);
    EXPECT_TRUE(rec.Calls().empty());
    EXPECT_STREQ(Access::QMName(*c), "EARLIER");
    EXPECT_EQ(Access::Connected(*c), 0);
    EXPECT_EQ(Traces(),
              (std::vector<std::string>{
                  "ZOTComMQConnexion::Connect failed because qmName is NULL\n",
                  "ZOTComMQConnexion::Connect failed because qmName is longer than 49 characters\n"}));
    EXPECT_TRUE(CommOuts().empty());

    // 49 characters fit.
    const std::string fortyNine(49, 'Q');
    mqt::RefuseConnects(MQRC_Q_MGR_NAME_ERROR, 1);
    EXPECT_EQ(c->Connect(fortyNine.c_str(), nullptr), 0);
    EXPECT_EQ(std::string(Access::QMName(*c)), fortyNine);
    EXPECT_EQ(rec.Calls(mqt::Verb::AnyConn).size(), 1u);
}

}  // namespace
