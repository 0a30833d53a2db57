// What error texts may show: secrets taken out by the structure that carries them, and names
// made safe to print. Pure functions, no I/O, no environment (libpq parses without defaults):
// anything may be passed in.
#pragma once

#include <string>
#include <string_view>

namespace zotmq {

// Masks, with "***", every password value that `text` carries:
// - in a libpq connection string (`key = value` pairs; a value plain up to white space or in
//   single quotes, with backslash escapes in both): the value of every key ending in
//   "password" (password, sslpassword), whatever its case;
// - in a URI (scheme://user:password@host/...?password=...): the password of the user
//   information and every query parameter whose percent-decoded key ends in "password" (to the
//   next '&': libpq knows no fragment).
// The text is read as a connection string itself, and so is every name in it in double quotes
// (a server echoes the database name it was given, white space and all). Where libpq's own
// parser (PQconninfoParse) does not take such a string, as with `password=pa ss`, a password in
// it is masked to the string's end: nothing says where the value was meant to end. Everything
// else, the user name included, is kept as it was. A value that never ends (an unterminated
// quote) is masked to the end of the text.
std::string RedactSecrets(std::string_view text);

// An MQSERVER value (CHANNEL/TRANSPORT/connection name) as a message may show it: user
// information put before an address (user:password@host(port)) loses its password, or all of
// it when it has no user name apart; the rest as RedactSecrets leaves it.
std::string RedactMqServer(std::string_view value);

// A name as an error line shows it: control characters, the backslash and bytes outside ASCII
// become \\ or \xNN, so that a name cannot break a line or hide in a terminal.
std::string EscapeName(std::string_view name);

}  // namespace zotmq
