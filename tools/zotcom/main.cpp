// zotcom: a command-line host for the ZOTComDrvMQss driver. It loads the module as a framework
// does (dlopen, get_connexion) and drives it through the virtual interface of ZOTComConnexion.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/ZOTComServices.h"
#include "tools/zotcom/args.h"
#include "tools/zotcom/commands.h"
#include "tools/zotcom/qm.h"
#include "tools/zotcom/reasons.h"
#include "tools/zotcom/signals.h"
#include "tools/zotcom/trace_tap.h"

namespace {

// MQ's limit for queue and queue-manager names.
constexpr size_t kMaxMqName = 48;

// Shared by receive and listen. The separator is stored as typed, escapes included; ReadSeparators
// turns it into bytes after parsing.
void AddStdoutStyle(CLI::App* command, zotcom::StdoutStyle* style) {
    command->add_option("--separator", style->separator,
                        "written after each message on standard output (\\n, \\t, \\0 and \\\\ "
                        "stand for newline, tab, a zero byte and a backslash; default: nothing)");
    command->add_flag("--raw", style->raw,
                      "write the bytes unchanged on a terminal too (by default control bytes are "
                      "shown as \\xHH there)");
}

// Check for options that take a queue or queue-manager name. CLI11 reads an empty result as
// acceptance and other text as the error. Only the length is judged, in bytes: 48 pass, 49 do not,
// and an empty name passes too, which alter needs for --backout-queue "".
CLI::Validator MqNameLength() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (value.size() > kMaxMqName) {
                return "names have at most " + std::to_string(kMaxMqName) + " characters";
            }
            return "";
        },
        "NAME", "MQ name length");
}

// What --help says after the options: how the program ends, what it reads from the
// environment, and how it is used. The man page gets the same text as sections of its own
// (--man-sections, for help2man's --include).
struct Entry {
    // The status number or variable name; it starts the line in --help and is the bold tag in the
    // man page.
    const char* key;
    // One paragraph without line breaks: Footer wraps it to the terminal's width of 96, and Roff
    // guards only its first character.
    const char* text;
};

// Read by both Footer and ManSections, so a change here reaches the help and the man page
// together. Footer indents wrapped lines by 5 columns, which assumes keys of one digit.
constexpr Entry kExitStatuses[] = {
    {"0", "done"},
    {"1", "a file could not be read or written; an unexpected failure"},
    {"2", "bad arguments, or a command that cannot run in this setting (listen in batch mode)"},
    {"3", "nothing (or not everything) came within the wait"},
    {"4", "the driver module cannot be loaded or has no get_connexion entry"},
    {"5", "the queue manager refused the connection (2058: it was never created; see qm create)"},
    {"6", "a queue operation failed (open, put, get)"},
    {"7", "roundtrip: a message came back different"},
    {"8", "qm, browse: the store refused the request, or the queue manager does not exist"},
};

// Keys must fit the 17 columns Footer reserves for them; a longer one would push its text out of
// line and, from 21 characters on, be cut by the key buffer.
constexpr Entry kEnvironment[] = {
    {"MQSERVER", "CHANNEL/TCP/host(port): the queue manager lives on that PostgreSQL server (user, "
                 "password, database and TLS from PGUSER, PGPASSFILE, PGDATABASE, PGSSLMODE, ...); "
                 "unset: a machine-local queue manager; set but empty: an error"},
    {"ZOTMQ_DATA", "directory of the machine-local queue managers (:memory: for one private to the "
                   "process)"},
    {"ZOTMQ_STRICT", "unset: a queue never defined (qm define) answers 2085, except with "
                     "ZOTMQ_DATA=:memory:; 1: on every store; 0: it is defined on first open"},
    {"ZOTMQ_PG_SCHEMA", "auto (default): the store creates its tables; manual: they must be "
                        "installed first (qm schema --install)"},
    {"ZOTCOM_HOSTNAME", "this host's name (default: the machine's), the address receive and listen "
                        "take messages for"},
    {"ZOTCOM_TRACE", "stderr, off or a file: where the driver's trace lines go (default: nowhere "
                     "unless --verbose)"},
    {"ZOTCOM_DEBUG", "stderr, off (default) or a file: the driver's step-by-step account"},
    {"ZOTCOM_BATCH", "non-empty and not 0: batch mode, in which the driver starts no listener "
                     "(listen and roundtrip then refuse to run)"},
};

// Printed one per line as they stand, without wrapping. The doubled backslash is C++ escaping: the
// help shows '\n' in quotes, which the shell hands to zotcom as two characters.
constexpr const char* kExamples[] = {
    "zotcom --qm APP.QM qm create",
    "zotcom qm define --queue APP.IN --persistent",
    "zotcom send --queue APP.IN --to nodeb report.pdf",
    "echo hello | zotcom send --queue APP.IN --to nodeb",
    "ZOTCOM_HOSTNAME=NODEB zotcom receive --queue APP.IN --count 0 --separator '\\n'",
    "zotcom listen --queue APP.IN --out inbox/",
    "zotcom roundtrip --queue APP.IN",
    "zotcom browse --queue APP.IN --count 10",
    "zotcom -v browse --queue APP.IN --msgid 4E4F44454200",
    "zotcom receive --queue APP.IN --any --count 0 --out taken/",
    "zotcom qm unload --queue APP.IN --file app-in.txt --purge",
    "zotcom qm load --queue APP.COPY --file app-in.txt",
    "zotcom qm show --queue APP.IN",
    "zotcom qm status --queue APP.IN --watch 5",
    "zotcom qm list --json",
    "MQSERVER='ZOTBATCHANNEL/TCP/db.example(5432)' zotcom qm incomplete --queue APP.IN",
};

// `text` broken into lines of at most `width` characters, each after `indent` spaces but the
// first (which follows what is already on the line).
std::string Wrapped(const std::string& text, size_t indent, size_t width) {
    std::string out, line;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        // The width includes the indent. With indent 5 and width 96, a line of 80 characters still
        // takes a word of 10 (5 + 80 + 1 + 10 = 96), while a word of 11 starts the next line. A
        // word longer than the width gets a line to itself and is not split.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line;
}

// The text below the options of zotcom --help. The indents given to Wrapped equal the columns
// already used on the first line: two spaces, a digit and two spaces make 5; two spaces, 17 for
// the key and one more make 20.
std::string Footer() {
    std::string out = "Exit status:\n";
    for (const Entry& e : kExitStatuses) out += "  " + std::string(e.key) + "  " + Wrapped(e.text, 5, 96) + "\n";
    out += "\nEnvironment:\n";
    for (const Entry& e : kEnvironment) {
        char key[24];
        std::snprintf(key, sizeof key, "  %-17s ", e.key);
        out += key + Wrapped(e.text, 20, 96) + "\n";
    }
    out += "\nExamples:\n";
    for (const char* e : kExamples) out += "  " + std::string(e) + "\n";
    // Drops the last newline, so that the footer's end does not add a blank line to the help.
    out.pop_back();
    return out;
}

// Text as roff reads it literally.
std::string Roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A bare backslash would start a roff escape, and a bare hyphen may be typeset as a hyphen
        // instead of the minus sign that a command line needs when copied. So --qm becomes \-\-qm.
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out.push_back(c);
    }
    // A line beginning with a period or an apostrophe is a request to roff; the zero-width \& in
    // front makes it text. It goes in after the loop, so that its backslash is not escaped in
    // turn.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// Every subcommand of `app` (and theirs) with its options, as roff for the man page.
void ManCommands(const CLI::App& app, const std::string& prefix, std::string* out) {
    // The empty filter asks CLI11 for the declared subcommands; the call without an argument would
    // give those seen while parsing, and nothing has been parsed when the man page is made.
    for (const CLI::App* sub : app.get_subcommands({})) {
        const std::string name = prefix + " " + sub->get_name();
        *out += ".SS \"" + Roff(name) + "\"\n" + Roff(sub->get_description()) + "\n";
        for (const CLI::Option* opt : sub->get_options()) {
            const std::string own = opt->get_name();
            // The help flags repeat on each command and would only lengthen the page. An empty
            // group is how CLI11 marks an option as hidden.
            if (own == "--help" || own == "--help-all" || opt->get_group().empty()) continue;
            // The two flags ask for the full set of names, so a queue option reads "-q,--queue"
            // and not just its long form.
            std::string names = opt->get_name(true, true);
            // A type size of 0 means a flag, which takes no value and so gets no value name after
            // it.
            if (opt->get_type_size() != 0) names += " " + opt->get_type_name();
            *out += ".TP\n.B " + Roff(names) + "\n" + Roff(opt->get_description()) + "\n";
        }
        // The name built so far becomes the prefix, which is how a nested command gets a heading
        // such as "zotcom qm define".
        ManCommands(*sub, name, out);
    }
}

// The footer's sections and every command's options, for help2man's --include (the man page
// is made from --help, which names the commands only).
std::string ManSections(const CLI::App& app) {
    std::string out = "[COMMANDS]\n";
    ManCommands(app, "zotcom", &out);
    out += "[EXIT STATUS]\n";
    for (const Entry& e : kExitStatuses) out += ".TP\n.B " + Roff(e.key) + "\n" + Roff(e.text) + "\n";
    out += "[ENVIRONMENT]\n";
    for (const Entry& e : kEnvironment) out += ".TP\n.B " + Roff(e.key) + "\n" + Roff(e.text) + "\n";
    // The .nf request switches off line filling, so that each example keeps its own line; .fi
    // further down switches it on again for the closing paragraph.
    out += "[EXAMPLES]\n.nf\n";
    for (const char* e : kExamples) out += Roff(e) + "\n";
    out += ".fi\n[SEE ALSO]\nThe README of zotcom (tools/zotcom/README.md in the sources) describes every command at length.\n";
    return out;
}

// --help-all as a man page needs it: the subcommands of subcommands (qm define, ...) with their
// options too, not only their names.
class ExpandingFormatter : public CLI::Formatter {
public:
    // Builds one command's block for --help-all. Nested commands pass through here as well, and
    // their finished text is indented again with the parent's, two more spaces for each level.
    std::string make_expanded(const CLI::App* sub) const override {
        std::stringstream out;
        out << sub->get_display_name(true) << "\n";
        out << make_description(sub);
        out << make_positionals(sub);
        out << make_groups(sub, CLI::AppFormatMode::Sub);
        // Mode All is what makes the nested commands come out with their options; with Sub they
        // would be listed by name and description.
        out << make_subcommands(sub, CLI::AppFormatMode::All);
        std::string tmp = CLI::detail::find_and_replace(out.str(), "\n\n", "\n");
        // The last newline is taken off before the indenting and put back after it; otherwise the
        // block would end in a line of two spaces.
        tmp = tmp.substr(0, tmp.size() - 1);
        return CLI::detail::find_and_replace(tmp, "\n", "\n  ") + "\n";
    }
};

// Every subcommand's --help ends with this line instead of the whole footer.
constexpr char kSubcommandFooter[] =
    "Exit statuses, environment and examples: zotcom --help (or man zotcom).";

// Walks the whole tree, because the commands under qm print help of their own. It has to run after
// Declare, since it reaches only commands that exist by then.
void SetSubcommandFooters(CLI::App* app) {
    for (CLI::App* sub : app->get_subcommands({})) {
        sub->footer(kSubcommandFooter);
        SetSubcommandFooters(sub);
    }
}

using namespace zotcom;

// The command line: every option and subcommand, what they are parsed into, and the run of
// the command it names. It outlives the parser, whose callbacks write into it.
class CommandLine {
public:
    // Every option and subcommand, declared on `app`.
    void Declare(CLI::App& app);
    // The separators as given turned into their bytes; false (said) for one that cannot be.
    bool ReadSeparators();
    // Runs the command that was parsed: its exit status.
    int Run();

private:
    // How the program itself behaves, and the options every subcommand shares.
    void AddProgramOptions(CLI::App& app);
    void AddSend(CLI::App& app);
    void AddReceive(CLI::App& app);
    void AddListen(CLI::App& app);
    void AddRoundtrip(CLI::App& app);
    void AddBrowse(CLI::App& app);
    // The qm subcommands, in the order help lists them: the queue managers and their queues;
    // one queue's attributes and its messages as a whole; a queue's messages and how it
    // stands; the store's upkeep.
    void AddQmListings();
    void AddQmQueueCommands();
    void AddQmMessageCommands();
    void AddQmMaintenanceCommands();

    bool man_sections = false;  // taken by the parser; main answers it before parsing
    // The parser writes straight into these members through references taken in Declare, so the
    // object must stay at its address until parsing is over.
    Common common;
    SendOptions send;
    ReceiveOptions receive;
    ListenOptions listen;
    RoundtripOptions roundtrip;
    // One set of options serves many commands: queue, json, purge and file are each bound by
    // several. That works because exactly one command can be given, and its callback records in
    // qm.action which one it was.
    QmOptions qm;  // qm and browse
    // Kept so that Run can ask which command was parsed. The commands under qm need no such
    // pointer, as qm.action tells them apart.
    CLI::App* send_cmd = nullptr;
    CLI::App* receive_cmd = nullptr;
    CLI::App* listen_cmd = nullptr;
    CLI::App* roundtrip_cmd = nullptr;
    CLI::App* browse_cmd = nullptr;
    CLI::App* qm_cmd = nullptr;
};

// The program's options come first because CLI11 subcommands take over settings such as
// fallthrough and the formatter from their parent at the moment they are added. Set later, they
// would not reach the commands already made.
void CommandLine::Declare(CLI::App& app) {
    AddProgramOptions(app);
    AddSend(app);
    AddReceive(app);
    AddListen(app);
    AddRoundtrip(app);
    AddBrowse(app);
    qm_cmd = app.add_subcommand("qm", "administer queue managers and their queues");
    // Exactly one command must follow qm; "zotcom qm" alone is a usage error.
    qm_cmd->require_subcommand(1);
    AddQmListings();
    AddQmQueueCommands();
    AddQmMessageCommands();
    AddQmMaintenanceCommands();
}

void CommandLine::AddProgramOptions(CLI::App& app) {
    app.require_subcommand(1);
    // Lets "zotcom qm show --queue APP.IN --qm APP.QM" find --qm, which the show command does not
    // know, on the program above it.
    app.fallthrough();  // the common options may also follow the subcommand
    app.set_version_flag("--version", "zotcom " ZOTCOM_VERSION);
    app.set_help_all_flag("--help-all", "Print the help of every subcommand too and exit");
    app.formatter(std::make_shared<ExpandingFormatter>());
    // The empty group keeps the flag out of the help. It is declared so that the parser knows the
    // name; main answers it from argv when it stands alone.
    app.add_flag("--man-sections", man_sections, "the man page's sections (for help2man --include)")
        ->group("");

    app.add_option("--module", common.module,
                   "path of libZOTComDrvMQss.so (default: beside the program, then ../lib)");
    app.add_option("--qm", common.qm, "queue manager (default: the driver's own, MONITOR_QM)")
        ->check(MqNameLength());
    app.add_flag("-v,--verbose", common.verbose,
                 "pass the driver's trace lines on to standard error");
    app.add_flag("--strict-host", common.strict_host,
                 "refuse a host name (--to, or this host's) longer than the 24 bytes of a MsgId, "
                 "which would collide with every name that begins with the same 24 bytes "
                 "(by default: a warning)");
}

void CommandLine::AddSend(CLI::App& app) {
    send_cmd = app.add_subcommand("send", "send each FILE (or standard input) as one message");
    send_cmd->add_option("-q,--queue", send.queue, "queue to put to")->required()->check(MqNameLength());
    // The option being required does not rule out --to "", so the check turns an empty host away;
    // as an address it would name nobody.
    send_cmd->add_option("-t,--to", send.to, "host the messages are for")
        ->required()
        ->check([](const std::string& v) { return v.empty() ? std::string("empty host") : std::string(); });
    CLI::Option* files_opt =
        send_cmd->add_option("files", send.files, "files to send, one message each ('-': standard input)");
    // Lines come from standard input and files are whole messages, so the two cannot be combined;
    // the parser refuses them together.
    send_cmd->add_flag("--lines", send.lines,
                       "send each line of standard input as one message (without its newline)")
        ->excludes(files_opt);
}

void CommandLine::AddReceive(CLI::App& app) {
    receive_cmd = app.add_subcommand("receive", "receive messages for this host");
    receive_cmd->add_option("-q,--queue", receive.queue, "queue to get from")->required()->check(MqNameLength());
    // The range ends at the largest 32-bit signed integer, and -1 is the one negative value let
    // through, for a wait without limit.
    receive_cmd->add_option("-w,--wait", receive.wait_ms, "wait for each message, in ms (-1: no limit)")
        ->capture_default_str()
        ->check(CLI::Range(-1, 2147483647));
    receive_cmd->add_option("-n,--count", receive.count, "messages to receive (0: until a wait ends empty)")
        ->capture_default_str()
        ->check(NonNegativeCount());
    receive_cmd->add_option("-o,--out", receive.out, "directory for the messages (default: standard output)");
    AddStdoutStyle(receive_cmd, &receive.style);
    // Asking for any message contradicts asking for a certain identifier, so --msgid and
    // --correlid each exclude this flag. They do not exclude each other and may be given together.
    CLI::Option* any_opt = receive_cmd->add_flag(
        "--any", receive.any, "take any message, whatever host it is for (through the MQI, as a plain MQ program)");
    receive_cmd->add_option("--msgid", receive.msg_id, "take only messages with this MsgId (hexadecimal; any host)")
        ->excludes(any_opt);
    receive_cmd->add_option("--correlid", receive.correl_id,
                            "take only messages with this CorrelId (hexadecimal; any host)")
        ->excludes(any_opt);
}

void CommandLine::AddListen(CLI::App& app) {
    listen_cmd = app.add_subcommand("listen", "process messages for this host as they arrive");
    listen_cmd->add_option("-q,--queue", listen.queue, "queue to listen on")->required()->check(MqNameLength());
    // The default count is shown in the help. RunListen compares it with the messages processed
    // only when it is above 0, so 0 runs until a signal or a failure.
    listen_cmd->add_option("-n,--count", listen.count, "stop after this many messages (0: at Ctrl-C or SIGTERM)")
        ->capture_default_str()
        ->check(NonNegativeCount());
    listen_cmd->add_option("-o,--out", listen.out, "directory for the messages (default: standard output)");
    AddStdoutStyle(listen_cmd, &listen.style);
}

void CommandLine::AddRoundtrip(CLI::App& app) {
    roundtrip_cmd = app.add_subcommand(
        "roundtrip", "send messages to this host, receive them back, check and time them");
    roundtrip_cmd->add_option("-q,--queue", roundtrip.queue, "queue to use")->required()->check(MqNameLength());
    roundtrip_cmd->add_option("-n,--count", roundtrip.count, "messages of each size (0: by size)")
        ->capture_default_str()
        ->check(NonNegativeCount());
    // The range is checked for each size given, from 0 to 1073741824 bytes (1 GiB). The long
    // literals give the range the same type at both ends.
    roundtrip_cmd->add_option("-s,--size", roundtrip.sizes, "message sizes in bytes (default: 0 B to 8 MiB)")
        ->check(CLI::Range(0L, 1L << 30));
    roundtrip_cmd->add_option("--timeout", roundtrip.timeout_ms, "wait for each message to come back, in ms")
        ->capture_default_str()
        ->check(CLI::Range(1, 2147483647));
    roundtrip_cmd->add_flag("--json", roundtrip.json, "the results as one JSON document instead of the table");
}

// A command at the top level that shares its options and its way of running with qm: the callback
// sets the action, and Run sends both to RunQm.
void CommandLine::AddBrowse(CLI::App& app) {
    browse_cmd = app.add_subcommand(
        "browse", "show the messages on a queue without taking them (MQ's browse; with -v every "
                  "descriptor field of each, as a dump)");
    browse_cmd->add_option("-q,--queue", qm.queue, "queue to browse")->required()->check(MqNameLength());
    browse_cmd->add_option("-n,--count", qm.browse_count, "messages to show, from the head (0: all)")
        ->capture_default_str()
        ->check(NonNegativeCount());
    browse_cmd->add_option("--bytes", qm.browse_bytes, "bytes of each message to show")
        ->capture_default_str()
        ->check(CLI::Range(0, 4096));
    // Bound to a field of its own, apart from --bytes, which keeps its limit of 4096. No default
    // is shown in the help, as the option matters only when given.
    browse_cmd->add_option("--max-bytes", qm.browse_max_bytes,
                           "bytes of each message to show, past the 4096 of --bytes (0: all)")
        ->check(CLI::Range(0L, 1L << 30));
    browse_cmd->add_option("--msgid", qm.msg_id, "only messages with this MsgId (hexadecimal)");
    browse_cmd->add_option("--correlid", qm.correl_id, "only messages with this CorrelId (hexadecimal)");
    browse_cmd->add_flag("--json", qm.json, "one JSON document instead of the table");
    browse_cmd->callback([&] { qm.action = QmAction::Browse; });
}

// The callbacks here and in the sibling methods run while the parser works, and only for the
// command that was named. They capture this object and not the local command pointers, which are
// gone by then.
void CommandLine::AddQmListings() {
    CLI::App* create_cmd = qm_cmd->add_subcommand(
        "create", "create the queue manager (--qm; MONITOR_QM is also made by its first use)");
    create_cmd->callback([&] { qm.action = QmAction::Create; });
    CLI::App* list_cmd = qm_cmd->add_subcommand(
        "list", "list the queue managers of the data directory (or database, with MQSERVER)");
    list_cmd->add_flag("--json", qm.json, "one JSON document instead of the list");
    list_cmd->callback([&] { qm.action = QmAction::List; });
    CLI::App* queues_cmd = qm_cmd->add_subcommand("queues", "list the queues with their depth");
    queues_cmd->add_flag("--json", qm.json, "one JSON document instead of the table");
    queues_cmd->callback([&] { qm.action = QmAction::Queues; });
}

// Define fills plain fields and shows its defaults for depth and length. Alter writes the new_
// fields and shows none, so its help does not suggest that an omitted limit is reset.
void CommandLine::AddQmQueueCommands() {
    CLI::App* show_cmd = qm_cmd->add_subcommand(
        "show", "a queue's depth (in all and per host), oldest message, limits, incomplete messages");
    show_cmd->add_option("-q,--queue", qm.queue, "queue to show")->required()->check(MqNameLength());
    show_cmd->add_flag("--json", qm.json, "one JSON document instead of the table");
    show_cmd->callback([&] { qm.action = QmAction::Show; });
    CLI::App* define_cmd = qm_cmd->add_subcommand("define", "define a queue");
    define_cmd->add_option("-q,--queue", qm.queue, "queue to define")->required()->check(MqNameLength());
    define_cmd->add_option("--max-depth", qm.max_depth, "most messages the queue holds")
        ->capture_default_str()
        ->check(CLI::Range(1, 999999999));
    // The upper limit is 104857600 bytes, which is 100 MiB (100 * 1048576).
    define_cmd->add_option("--max-length", qm.max_length, "longest message (or segment) in bytes")
        ->capture_default_str()
        ->check(CLI::Range(0, 104857600));
    define_cmd->add_flag("--persistent", qm.persistent,
                         "messages put with the queue's default persistence (as the driver puts a split "
                         "message's segments) survive a restart or crash of the queue manager");
    define_cmd->add_option("--backout-threshold", qm.backout_threshold,
                           "a receiver moves a message backed out this many times to the backout queue (0: never)")
        ->check(CLI::Range(0, 999999999));
    define_cmd->add_option("--backout-queue", qm.backout_queue, "where such messages go")->check(MqNameLength());
    define_cmd->add_flag("--inhibit-get", qm.inhibit_get, "gets and browses of the queue fail (2016) until allowed");
    define_cmd->add_flag("--inhibit-put", qm.inhibit_put, "puts to the queue fail (2051) until allowed");
    define_cmd->callback([&] { qm.action = QmAction::Define; });
    CLI::App* alter_cmd = qm_cmd->add_subcommand("alter", "change a queue's limits or default persistence");
    alter_cmd->add_option("-q,--queue", qm.queue, "queue to alter")->required()->check(MqNameLength());
    alter_cmd->add_option("--max-depth", qm.new_max_depth, "most messages the queue holds")
        ->check(CLI::Range(1, 999999999));
    alter_cmd->add_option("--max-length", qm.new_max_length, "longest message (or segment) in bytes")
        ->check(CLI::Range(0, 104857600));
    CLI::Option* alter_persistent = alter_cmd->add_flag(
        "--persistent", qm.alter_persistent, "messages put with the queue's default persistence survive a restart");
    // Two flags instead of one with a value: each has a field of its own, and the exclusion keeps
    // both from being set in one call.
    alter_cmd->add_flag("--not-persistent", qm.alter_not_persistent, "the queue's default persistence: not persistent")
        ->excludes(alter_persistent);
    alter_cmd->add_option("--backout-threshold", qm.new_backout_threshold,
                          "a receiver moves a message backed out this many times to the backout queue (0: never)")
        ->check(CLI::Range(0, 999999999));
    alter_cmd->add_option("--backout-queue", qm.new_backout_queue, "where such messages go (\"\": none)")
        ->check(MqNameLength());
    // One flag of each pair sets the attribute; the pairs are exclusive.
    const auto inhibit_pair = [&](const char* inhibit, const char* allow, std::optional<bool>& target,
                                  const char* what) {
        // The callback outlives this helper's call, yet its reference stays good: target is bound
        // to a member of qm, not to a local. With neither flag given, the optional is left as it
        // was, so a request to switch off stays distinct from no request.
        CLI::Option* on = alter_cmd->add_flag_callback(
            inhibit, [&target] { target = true; }, std::string(what) + " of the queue fail until allowed");
        alter_cmd->add_flag_callback(allow, [&target] { target = false; }, std::string(what) + " are allowed again")
            ->excludes(on);
    };
    inhibit_pair("--inhibit-get", "--allow-get", qm.new_inhibit_get, "gets and browses");
    inhibit_pair("--inhibit-put", "--allow-put", qm.new_inhibit_put, "puts");
    alter_cmd->callback([&] { qm.action = QmAction::Alter; });
    CLI::App* delete_cmd = qm_cmd->add_subcommand("delete", "delete a queue (refused while it holds messages, a process has it open or units of work hold messages of it)");
    delete_cmd->add_option("-q,--queue", qm.queue, "queue to delete")->required()->check(MqNameLength());
    // The same field serves unload --purge, where it means taking the messages off once the file
    // is written. The purge command below is separate and sets an action, not this flag.
    delete_cmd->add_flag("--purge", qm.purge, "delete its messages with it");
    delete_cmd->callback([&] { qm.action = QmAction::Delete; });
    CLI::App* purge_cmd = qm_cmd->add_subcommand(
        "purge", "remove every message from a queue (refused while a process has it open or units of work hold messages of it)");
    purge_cmd->add_option("-q,--queue", qm.queue, "queue to purge")->required()->check(MqNameLength());
    purge_cmd->callback([&] { qm.action = QmAction::Purge; });
}

void CommandLine::AddQmMessageCommands() {
    CLI::App* incomplete_cmd = qm_cmd->add_subcommand(
        "incomplete", "show logical messages that can never complete (one line each)");
    incomplete_cmd->add_option("-q,--queue", qm.queue, "queue to look at")->required()->check(MqNameLength());
    // The age is that of the newest segment, so a message whose first part is old but which is
    // still growing counts as young.
    incomplete_cmd->add_option("--min-age", qm.min_age_s,
                               "only messages whose newest segment is at least this old, in seconds "
                               "(0: all, even one a sender is still putting)")
        ->capture_default_str()
        ->check(NonNegativeCount());
    incomplete_cmd->add_flag("--purge", qm.purge_incomplete, "remove their segments");
    incomplete_cmd->add_flag("--json", qm.json, "one JSON document instead of the table");
    incomplete_cmd->callback([&] { qm.action = QmAction::Incomplete; });
    CLI::App* unload_cmd = qm_cmd->add_subcommand(
        "unload", "write a queue's messages, with every descriptor field, to a text file");
    unload_cmd->add_option("-q,--queue", qm.queue, "queue to unload")->required()->check(MqNameLength());
    unload_cmd->add_option("-f,--file", qm.file, "the file (default, or '-': standard output)");
    // This shares its field with delete --purge; qm.action tells the two apart.
    unload_cmd->add_flag("--purge", qm.purge,
                         "move them: they leave the queue once the file is written, not before");
    unload_cmd->callback([&] { qm.action = QmAction::Unload; });
    CLI::App* load_cmd = qm_cmd->add_subcommand(
        "load", "put the messages of a qm unload file on a queue, every descriptor field kept");
    load_cmd->add_option("-q,--queue", qm.queue, "queue to load (defined already)")->required()->check(MqNameLength());
    // The same field as unload's --file, read here instead of written; '-' therefore means
    // standard input for this command and standard output for the other.
    load_cmd->add_option("-f,--file", qm.file, "the file (default, or '-': standard input)");
    load_cmd->callback([&] { qm.action = QmAction::Load; });
    CLI::App* status_cmd = qm_cmd->add_subcommand(
        "status", "how a queue stands now: depth, uncommitted puts and gets, who has it open (IPPROCS, "
        "OPPROCS), last put and get, oldest and newest message");
    status_cmd->add_option("-q,--queue", qm.queue, "queue to look at")->required()->check(MqNameLength());
    CLI::Option* watch = status_cmd->add_option("--watch", qm.watch_s,
                                                "look again every SECONDS, one line each, with the depth's change per second")
                             ->check(CLI::Range(1, 86400));
    // A number of looks has no meaning without repetition, so the parser refuses --count unless
    // --watch is there too.
    status_cmd->add_option("--count", qm.watch_count, "with --watch: stop after this many looks (0: never)")
        ->check(NonNegativeCount())
        ->needs(watch);
    status_cmd->add_flag("--json", qm.json, "JSON instead of the table (with --watch: one line per look)");
    status_cmd->callback([&] { qm.action = QmAction::Status; });
}

void CommandLine::AddQmMaintenanceCommands() {
    CLI::App* compact_cmd = qm_cmd->add_subcommand(
        "compact", "give the file system back the room removed messages left in the store");
    compact_cmd->callback([&] { qm.action = QmAction::Compact; });
    CLI::App* delete_qm_cmd = qm_cmd->add_subcommand(
        "delete-qm", "delete the queue manager with its queues (refused while connected, or holding messages)");
    // A flag of its own and not --purge, so that deleting a whole queue manager with its messages
    // takes a different word from deleting one queue.
    delete_qm_cmd->add_flag("--force", qm.force, "delete the messages on its queues with it");
    delete_qm_cmd->callback([&] { qm.action = QmAction::DeleteQm; });
    CLI::App* schema_cmd = qm_cmd->add_subcommand(
        "schema", "print the SQL of the PostgreSQL store's tables (for ZOTMQ_PG_SCHEMA=manual)");
    // Without the flag the command prints the SQL; with it the same action installs the tables, so
    // the flag and not the action decides whether the server is changed.
    schema_cmd->add_flag("--install", qm.install_schema,
                         "install them on the server that MQSERVER names instead");
    schema_cmd->callback([&] { qm.action = QmAction::Schema; });
}

// Call it once, after parsing: it replaces each separator in place. Two backslashes and an n
// become a backslash and an n, which a second pass would take for a newline. Both styles are
// converted whichever command was given.
bool CommandLine::ReadSeparators() {
    for (StdoutStyle* style : {&receive.style, &listen.style}) {
        std::string error;
        // A copy, because the result is written to the very string that holds the input.
        const std::string given = style->separator;
        if (!ParseSeparator(given, &style->separator, &error)) {
            Fail(error);
            return false;
        }
    }
    return true;
}

int CommandLine::Run() {
    SeparateOutput();  // after the parser, whose help goes to standard output
    // Administration and browsing return before the trace tap is installed and the driver module
    // loaded, so they work on a machine where the module cannot be found.
    if (qm_cmd->parsed() || browse_cmd->parsed()) {
        // Undoes for these commands the blocking that main did, so that Ctrl-C reaches them again;
        // the listening path waits for signals through a watcher instead.
        UnblockStopSignals();
        return RunQm(common, qm);
    }

    // A receive that picks its messages also goes without the module: RunTake is handed only the
    // settings and the options.
    if (receive_cmd->parsed() && receive.Selects()) return RunTake(common, receive);

    std::string error;
    // The tap goes in before the module is loaded and before a connection is made, since the
    // commands take their failure reasons from what it records.
    if (!Tap().Install(common.verbose, &error)) {
        Fail(error);
        return kExitIo;
    }
    Module module;
    if (!module.Load(common.module, &error)) {
        Fail(error);
        return kExitModule;
    }
    const bool sending = send_cmd->parsed();
    // A sender is checked for the name it addresses, the other commands for the name they receive
    // under. CheckHostName returns false only under --strict-host; otherwise it warns at most and
    // the command goes on.
    if (sending ? !CheckHostName(send.to, "host name of --to", common.strict_host)
                : !CheckHostName(ZOTComDriver::GetComHostname(), "this host's name (ZOTCOM_HOSTNAME)",
                                 common.strict_host)) {
        return kExitUsage;
    }
    // By now one of the four commands below must have been parsed, as qm and browse have returned,
    // so this value is only a fallback.
    int code = kExitUsage;
    if (send_cmd->parsed()) code = RunSend(module, common, send);
    else if (receive_cmd->parsed()) code = RunReceive(module, common, receive);
    else if (listen_cmd->parsed()) code = RunListen(module, common, listen);
    else if (roundtrip_cmd->parsed()) code = RunRoundtrip(module, common, roundtrip);
    // Two streams may hold text: zotcom's own output and stdout, which leads to standard error
    // after SeparateOutput. Where the separation failed they are the same stream and the second
    // flush has nothing to do.
    std::fflush(Out());
    std::fflush(stdout);
    Tap().Stop();
    return code;
}

// Parses the command line into what `app` declares: nothing when a command is to run, else the
// exit status (--help and --version end here, with success; a word not understood is named
// with the nearest known one).
std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end here too, with success.
        if (e.get_exit_code() != 0) {
            std::string unknown = UnknownWord(app, argc, argv);
            if (!unknown.empty()) {
                Fail(unknown);
                std::fputs("Run with --help for more information.\n", stderr);
                return kExitUsage;
            }
        }
        // Prints the help, the version or the error, as the exception asks. CLI11's own error
        // codes are many and would clash with the documented statuses, so any failure becomes the
        // one for bad arguments.
        int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zotcom;

    // Before any thread exists: every thread inherits the mask (signals.h).
    BlockStopSignals();

    CLI::App app{"zotcom: send, receive and listen for messages through the ZOTComDrvMQss driver",
                 "zotcom"};
    // Must stay alive and in place until Parse returns, because the options declared on app write
    // into it.
    CommandLine line;
    line.Declare(app);

    // Needs the commands that Declare added. The program's own footer is set afterwards and on app
    // alone, so the short line on the subcommands stays.
    SetSubcommandFooters(&app);
    // The man page takes these sections from --man-sections instead.
    if (std::getenv("ZOTCOM_HELP_FOR_MAN") == nullptr) app.footer(Footer());
    // A command line of only --man-sections needs no subcommand.
    if (argc == 2 && std::string(argv[1]) == "--man-sections") {
        // Answered before Parse, which would insist on a subcommand. With other arguments beside
        // it, the flag goes through the parser like any option and prints nothing here.
        std::fputs(ManSections(app).c_str(), stdout);
        return kExitOk;
    }

    // A value means the program is done, either with help or version printed or with an error
    // already reported; an empty result means a command is ready to run.
    if (const std::optional<int> ended = Parse(app, argc, argv)) return *ended;
    if (!line.ReadSeparators()) return kExitUsage;
    return line.Run();
}
