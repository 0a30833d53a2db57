// Passwords leave error texts by the structure that carries them (connection strings, URIs,
// user information in an address), and nothing else in the text changes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "qmgr/redact.h"

namespace zotmq {
namespace {

struct Case {
    std::string_view text;
    std::string_view shown;
};

TEST(RedactSecrets, MasksPasswordValuesAndKeepsEveryOtherCharacter) {
    const Case cases[] = {
        // A one-letter password: the message around it keeps all its e's.
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  database "
         "\"host=db password=e dbname=q\" does not exist",
         "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  database "
         "\"host=db password=*** dbname=q\" does not exist"},
        {"password authentication failed for user \"zottest\"",
         "password authentication failed for user \"zottest\""},
        {"password = e user=u", "password = *** user=u"},
        {"password= host=x", "password= ***"},  // libpq reads "host=x" as the password
        {"password='two words' user=u", "password=*** user=u"},
        {"password='it\\'s \\\\ here' user=u", "password=*** user=u"},
        {"password=back\\ slash user=u", "password=*** user=u"},
        {"password='never closed user=u", "password=***"},
        // Malformed after the quote: libpq reads no connection string, so the rest goes too.
        {"password='a b'tail user=u", "password=***"},
        {"sslpassword=k user=u", "sslpassword=*** user=u"},
        {"PASSWORD=p", "PASSWORD=***"},
        {"PGPASSWORD=e", "PGPASSWORD=***"},
        {"mypassword_hint=x passwordless=y", "mypassword_hint=x passwordless=y"},
        {"user=u dbname=password", "user=u dbname=password"},
        {"password=", "password=***"},
        // URIs: user information and query parameters, percent-encoded or not.
        {"database \"postgresql://u:e@h:5432/db\" does not exist",
         "database \"postgresql://u:***@h:5432/db\" does not exist"},
        {"postgres://u:p%40ss%3Aw@h1,h2/db", "postgres://u:***@h1,h2/db"},
        {"postgresql://u:p@ss@h/db", "postgresql://u:***@h/db"},
        {"postgresql://u@h/db?password=e&sslmode=disable",
         "postgresql://u@h/db?password=***&sslmode=disable"},
        {"postgresql:///db?pass%77ord=e#frag", "postgresql:///db?pass%77ord=***"},  // no fragment
        {"postgresql://h/db?sslpassword=k", "postgresql://h/db?sslpassword=***"},
        {"postgresql://user@host/db", "postgresql://user@host/db"},
        {"dbname=postgresql://u:e@h/db user=x", "dbname=postgresql://u:***@h/db user=x"},
        {"see http://example.org/a:b@c", "see http://example.org/a:b@c"},
        {"://u:e@h", "://u:e@h"},  // no scheme, no URI
        // White space in a password, as a server echoes a database name it was given.
        {"FATAL:  database \"postgresql://u:pa ss@h/db\" does not exist",
         "FATAL:  database \"postgresql://u:***@h/db\" does not exist"},
        {"FATAL:  database \"postgresql://h/db?password=pa ss&sslmode=require\" does not exist",
         "FATAL:  database \"postgresql://h/db?password=***&sslmode=require\" does not exist"},
        {"FATAL:  database \"password=pa ss\" does not exist",
         "FATAL:  database \"password=***\" does not exist"},
        {"FATAL:  database \"host=h password=pa ss dbname=d\" does not exist",
         "FATAL:  database \"host=h password=***\" does not exist"},
        {"FATAL:  database \"host=h password='pa ss' dbname=d\" does not exist",
         "FATAL:  database \"host=h password=*** dbname=d\" does not exist"},
        {"FATAL:  database \"dbname=q password=e\" does not exist",
         "FATAL:  database \"dbname=q password=***\" does not exist"},
        {"FATAL:  database \"password=a\"b\" does not exist",  // a quote inside the value
         "FATAL:  database \"password=***\" does not exist"},
        {"password=pa ss", "password=***"},
        {"password=pa\\ ss user=u", "password=*** user=u"},
        {"user \"u\" password=pa ss", "user \"u\" password=***"},
        // A second key inside a value masked to the end: one mask for both, so that
        // redacting the result again changes nothing.
        {"password=a b\x01 password=", "password=***"},
        // A NUL ends what libpq would read: the text is no connection string as a whole.
        {std::string_view("sslpassword='k'\0 password x", 27), "sslpassword=***"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RedactSecrets(c.text), c.shown) << c.text;
        EXPECT_EQ(RedactSecrets(c.shown), c.shown) << c.text;
    }
}

// The user information before an address goes as well as what RedactSecrets masks. In
// u:a,b:c@h1(1),h2(2) the password runs past the comma to the @, and the user u stays. With no
// plain user to keep, as in h1(1),u:p@ or token@, all that stands before the @ in the address part
// is masked.
TEST(RedactMqServer, MasksUserInformationBeforeTheAddress) {
    const Case cases[] = {
        {"ZOT.SVRCONN/TCP/127.0.0.1(5432)", "ZOT.SVRCONN/TCP/127.0.0.1(5432)"},
        {"ZOT.SVRCONN/TCP/u:e@db(5432)", "ZOT.SVRCONN/TCP/u:***@db(5432)"},
        {"CH/TCP/u:a,b:c@h1(1),h2(2)", "CH/TCP/u:***@h1(1),h2(2)"},
        {"CH/TCP/h1(1),u:p@h2(2)", "CH/TCP/***@h2(2)"},
        {"CH/TCP/token@h(1)", "CH/TCP/***@h(1)"},
        {"CH/TCP/postgresql://u:e@h/db", "CH/TCP/postgresql://u:***@h/db"},
        {"CH/TCP/u:e@h(1) postgresql://v:f@h/db", "CH/TCP/u:***@h(1) postgresql://v:***@h/db"},
        {"CH/TCP/h(1) password=e", "CH/TCP/h(1) password=***"},
        {"u:e@h(1)", "u:***@h(1)"},
        {"CH/TCP/[::1](1414)", "CH/TCP/[::1](1414)"},
    };
    for (const auto& c : cases) EXPECT_EQ(RedactMqServer(c.text), c.shown) << c.text;
}

TEST(EscapeName, ControlCharactersBackslashAndNonAsciiBecomeEscapes) {
    EXPECT_EQ(EscapeName("APP.Q_1/%"), "APP.Q_1/%");
    // The explicit length of 10 counts the bytes from A to \x7f. Escapes use two upper-case hex
    // digits, and the printable [2J after the escape character stays readable.
    EXPECT_EQ(EscapeName(std::string("A\nB\rC\x1b[2J\x7f", 10)), "A\\x0AB\\x0DC\\x1B[2J\\x7F");
    // Without the length 3 the std::string would end at the NUL and hold just N.
    EXPECT_EQ(EscapeName(std::string("N\0L", 3)), "N\\x00L");
    EXPECT_EQ(EscapeName("a\\x0A"), "a\\\\x0A");  // an escape cannot be forged
    // One UTF-8 letter of two bytes gives two escapes: the function works on bytes, not
    // characters.
    EXPECT_EQ(EscapeName("\xc3\xa9"), "\\xC3\\xA9");
}

}  // namespace
}  // namespace zotmq
