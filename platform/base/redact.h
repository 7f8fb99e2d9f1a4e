// The one set of redaction rules every sink of both programs applies: the daemon's log lines, its ring
// buffer, its local API's log routes and control-channel message dumps, and every line the desktop
// application writes.
//
// Credentials are masked, words are not. A credential is:
//   - the value of a known secret key (SecretKeys: userToken, secret, token, password; any case) written
//     as a JSON pair  "key" : "value", a plain pair  key:value  (value right after the colon) or a
//     key=value pair (query parameters included);
//   - any occurrence of a value the process holds (the client secret, the control token, the user
//     token) once RememberSecretValue has been told it, wherever it appears.
// Prose such as "failed to get token: failed to request new token" stays readable.
//
// Thread-safe: the held values sit behind their own lock, taken last (nothing is called under it).
#pragma once

#include <string>
#include <string_view>

namespace tavren::base {

// What stands in the place of a masked credential, in every sink and every printed value.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// kRedacted for a credential that is set; empty for one that is not, so a printed settings value
// still tells whether it was given.
std::string RedactedIfSet(std::string_view value);

// Masks credentials in free text: JSON pairs "userToken"/"secret"/"token"/"password": "v" become
// "key":"[REDACTED]"; plain pairs token:v become token:[REDACTED]; key=value pairs and query
// parameters ?token=v / &secret=v become ?token=[REDACTED]; held values become [REDACTED]. Keys match
// without regard to case. Already masked values stay as they are, so redacting twice changes nothing.
std::string RedactSensitive(std::string_view text);

// True for the keys whose values are credentials (trimmed, any case).
bool IsSecretKey(std::string_view key);

// Values shorter than this are not remembered: they would mask ordinary words. The key forms still
// mask them where they appear as values.
inline constexpr size_t kMinHeldSecretLength = 8;
// The newest values are kept (a bounded set); older ones fall out.
inline constexpr size_t kMaxHeldSecrets = 32;

// Every later redaction masks value wherever it appears. Empty or short values are ignored.
void RememberSecretValue(std::string_view value);
// Forgets every held value (tests).
void ForgetSecretValues();

// Escapes control characters (below 0x20, and 0x7f) as \n, \r, \t or \xNN so that outside text can
// never start a new log line or move the terminal; a backslash itself stays as it is.
std::string EscapeControl(std::string_view text);

}  // namespace tavren::base
