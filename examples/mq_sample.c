/* An MQ application in C, as MQ's own samples are written: it connects, opens a queue, puts a
   message with MQPUT and another with MQPUT1, inquires the queue's depth and attributes, browses
   both messages, gets them (waiting), closes, tries the calls that are not offered and
   disconnects. It checks every answer and exits 0 when all were what MQ documents.

       mq_sample [queue [queue-manager]]      default: ZOT.C.SAMPLE on the default queue manager

   The queue is emptied first, so that the depth it inquires is its own two messages. */
#include <cmqc.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(const char* what, MQLONG cc, MQLONG reason, MQLONG want_reason) {
    int ok = reason == want_reason && (want_reason != MQRC_NONE || cc == MQCC_OK);
    printf("%-34s CompCode %ld, Reason %ld%s\n", what, (long)cc, (long)reason,
           ok ? "" : "   <- not what was expected");
    if (!ok) failures++;
}

static void expect_text(const char* what, const char* got, MQLONG length, const char* want) {
    int ok = (size_t)length == strlen(want) && memcmp(got, want, (size_t)length) == 0;
    printf("%-34s \"%.*s\"%s\n", what, (int)length, got, ok ? "" : "   <- not what was put");
    if (!ok) failures++;
}

/* A name into a fixed-width field: as much as fits, the rest NUL (MQ reads up to the first). */
static void set_name(MQCHAR* field, size_t size, const char* text) {
    size_t n = strlen(text);
    if (n > size) n = size;
    memset(field, 0, size);
    memcpy(field, text, n);
}

static void put_message(MQHCONN hconn, MQHOBJ hobj, const char* text) {
    MQMD md = {MQMD_DEFAULT};
    MQPMO pmo = {MQPMO_DEFAULT};
    MQLONG cc, reason;
    memcpy(md.Format, MQFMT_STRING, (size_t)MQ_FORMAT_LENGTH);
    pmo.Options = MQPMO_NO_SYNCPOINT | MQPMO_FAIL_IF_QUIESCING;
    MQPUT(hconn, hobj, &md, &pmo, (MQLONG)strlen(text), text, &cc, &reason);
    check("MQPUT", cc, reason, MQRC_NONE);
}

static void put1_message(MQHCONN hconn, const char* queue, const char* text) {
    MQOD od = {MQOD_DEFAULT};
    MQMD md = {MQMD_DEFAULT};
    MQPMO pmo = {MQPMO_DEFAULT};
    MQLONG cc, reason;
    set_name(od.ObjectName, sizeof od.ObjectName, queue);
    memcpy(md.Format, MQFMT_STRING, (size_t)MQ_FORMAT_LENGTH);
    pmo.Options = MQPMO_NO_SYNCPOINT;
    MQPUT1(hconn, &od, &md, &pmo, (MQLONG)strlen(text), text, &cc, &reason);
    check("MQPUT1", cc, reason, MQRC_NONE);
}

/* One get (or browse) into `buffer`; returns the reason, and the completion code in *cc. */
static MQLONG get_message(MQHCONN hconn, MQHOBJ hobj, MQLONG options, MQLONG wait_ms, char* buffer,
                          MQLONG size, MQLONG* length, MQLONG* cc) {
    MQMD md = {MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    MQLONG reason;
    gmo.Options = options | MQGMO_NO_SYNCPOINT | MQGMO_FAIL_IF_QUIESCING;
    gmo.WaitInterval = wait_ms;
    *length = 0;
    MQGET(hconn, hobj, &md, &gmo, size, buffer, length, cc, &reason);
    return reason;
}

static void inquire(MQHCONN hconn, MQHOBJ hobj, const char* queue) {
    MQLONG selectors[5] = {MQIA_CURRENT_Q_DEPTH, MQIA_Q_TYPE, MQIA_MAX_Q_DEPTH, MQCA_Q_NAME,
                           MQIA_OPEN_INPUT_COUNT};
    MQLONG ints[4] = {-1, -1, -1, -1};
    MQCHAR name[MQ_Q_NAME_LENGTH];
    MQLONG cc, reason;
    MQINQ(hconn, hobj, 5, selectors, 4, ints, MQ_Q_NAME_LENGTH, name, &cc, &reason);
    check("MQINQ", cc, reason, MQRC_NONE);
    printf("  depth %ld, type %ld, max depth %ld, open for input %ld, name \"%.*s\"\n",
           (long)ints[0], (long)ints[1], (long)ints[2], (long)ints[3], MQ_Q_NAME_LENGTH, name);
    if (ints[0] != 2 || ints[1] != MQQT_LOCAL || ints[2] <= 0 || ints[3] != 1 ||
        strncmp(name, queue, strlen(queue)) != 0) {
        printf("  <- not the queue's attributes\n");
        failures++;
    }
}

/* The calls of message properties, publish/subscribe and asynchronous consumption compile and
   link with their documented initial values, and refuse cleanly: not offered; MQSTAT answers. */
static void not_offered(MQHCONN hconn) {
    MQCMHO cmho = {MQCMHO_DEFAULT};
    MQDMHO dmho = {MQDMHO_DEFAULT};
    MQSD sd = {MQSD_DEFAULT};
    MQCTLO ctlo = {MQCTLO_DEFAULT};
    MQSTS sts = {MQSTS_DEFAULT};
    MQHMSG hmsg = MQHM_UNUSABLE_HMSG;
    MQHOBJ hobj = MQHO_NONE, hsub = MQHO_NONE;
    MQLONG cc, reason;
    MQCRTMH(hconn, &cmho, &hmsg, &cc, &reason);
    check("MQCRTMH (not offered)", cc, reason, MQRC_FUNCTION_NOT_SUPPORTED);
    MQDLTMH(hconn, &hmsg, &dmho, &cc, &reason);
    check("MQDLTMH (not offered)", cc, reason, MQRC_FUNCTION_NOT_SUPPORTED);
    MQSUB(hconn, &sd, &hobj, &hsub, &cc, &reason);
    check("MQSUB (not offered)", cc, reason, MQRC_FUNCTION_NOT_SUPPORTED);
    MQCTL(hconn, MQOP_START, &ctlo, &cc, &reason);
    check("MQCTL (not offered)", cc, reason, MQRC_FUNCTION_NOT_SUPPORTED);
    /* Offered: no put asked for no response, so there is no outcome to tell. */
    MQSTAT(hconn, MQSTAT_TYPE_ASYNC_ERROR, &sts, &cc, &reason);
    check("MQSTAT", cc, reason, MQRC_NONE);
}

int main(int argc, char** argv) {
    const char* queue = argc > 1 ? argv[1] : "ZOT.C.SAMPLE";
    MQCHAR48 qmgr = {0};
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    MQOD od = {MQOD_DEFAULT};
    MQLONG cc, reason, length;
    char buffer[256];
    if (argc > 2) set_name(qmgr, sizeof qmgr, argv[2]);

    MQCONN(qmgr, &hconn, &cc, &reason);
    check("MQCONN", cc, reason, MQRC_NONE);
    if (cc == MQCC_FAILED) return 1;

    set_name(od.ObjectName, sizeof od.ObjectName, queue);
    MQOPEN(hconn, &od, MQOO_INPUT_SHARED | MQOO_OUTPUT | MQOO_BROWSE | MQOO_INQUIRE, &hobj, &cc,
           &reason);
    check("MQOPEN", cc, reason, MQRC_NONE);
    if (cc == MQCC_FAILED) return 1;
    while (get_message(hconn, hobj, MQGMO_NO_WAIT, 0, buffer, sizeof buffer, &length, &cc) ==
           MQRC_NONE) {
    }

    put_message(hconn, hobj, "first, by MQPUT");
    put1_message(hconn, queue, "second, by MQPUT1");
    inquire(hconn, hobj, queue);

    reason = get_message(hconn, hobj, MQGMO_BROWSE_FIRST, 0, buffer, sizeof buffer, &length, &cc);
    check("MQGET browse first", cc, reason, MQRC_NONE);
    expect_text("  browsed", buffer, length, "first, by MQPUT");
    reason = get_message(hconn, hobj, MQGMO_BROWSE_NEXT, 0, buffer, sizeof buffer, &length, &cc);
    check("MQGET browse next", cc, reason, MQRC_NONE);
    expect_text("  browsed", buffer, length, "second, by MQPUT1");
    reason = get_message(hconn, hobj, MQGMO_BROWSE_NEXT, 0, buffer, sizeof buffer, &length, &cc);
    check("MQGET browse past the last", cc, reason, MQRC_NO_MSG_AVAILABLE);

    reason = get_message(hconn, hobj, MQGMO_WAIT, 5000, buffer, sizeof buffer, &length, &cc);
    check("MQGET wait", cc, reason, MQRC_NONE);
    expect_text("  got", buffer, length, "first, by MQPUT");
    reason = get_message(hconn, hobj, MQGMO_WAIT, 5000, buffer, sizeof buffer, &length, &cc);
    check("MQGET wait", cc, reason, MQRC_NONE);
    expect_text("  got", buffer, length, "second, by MQPUT1");
    reason = get_message(hconn, hobj, MQGMO_WAIT, 100, buffer, sizeof buffer, &length, &cc);
    check("MQGET wait on an empty queue", cc, reason, MQRC_NO_MSG_AVAILABLE);

    MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &reason);
    check("MQCLOSE", cc, reason, MQRC_NONE);
    not_offered(hconn);
    MQDISC(&hconn, &cc, &reason);
    check("MQDISC", cc, reason, MQRC_NONE);

    printf("%s\n", failures == 0 ? "all calls answered as expected" : "some calls did not");
    return failures == 0 ? 0 : 1;
}
