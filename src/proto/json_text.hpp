// JSON text as every part of the system writes and reads it. Written:
// compact, "<", ">" and "&" escaped as \u003c \u003e \u0026, invalid UTF-8
// as \ufffd, numbers in their shortest round-trip form. Read: one parse and
// one set of typed readers and key matching for every decoded record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace morvek::proto::json {

// Appends `s` as a quoted JSON string.
void appendString(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Appends a number in shortest round-trip form: plain decimal between 1e-6
// and 1e21, exponent form outside. Returns false (appending nothing) for NaN
// and infinities, which JSON cannot carry.
bool appendNumber(std::string& out, double v);
void appendInt(std::string& out, std::int64_t v);

// What parse makes of a surrogate escape that is not the high half of a
// pair followed by its low half (\ud800 alone, \udc00 alone, a low half
// first), in keys as in values.
enum class LoneHalf {
  replacement,  // U+FFFD
  invalidByte,  // the byte 0xFF: no UTF-8, so that readText gives U+FFFD for
                // it all the same, and tells that the text was not valid
};

// Parses `text` as one JSON document into `out`; false when it is not one.
// Invalid UTF-8 inside strings is let through for the typed readers to
// replace, nesting deeper than 10000 levels fails, and a lone surrogate
// escape comes out as `lone` says.
bool parse(std::string_view text, boost::json::value& out,
           LoneHalf lone = LoneHalf::replacement);

// Whether the key `key` of a decoded object names the field `name` (ASCII
// letters and digits). Letters match without regard to case, as Unicode's
// simple case folding has it: besides the ASCII pairs, the long s U+017F
// matches "s" and the Kelvin sign U+212A matches "k"; no other non-ASCII
// character matches anything. Matching a key exactly first and without
// regard to case failing that comes to this one test, since no two fields
// of a record have names that fold alike.
bool keyMatches(std::string_view key, std::string_view name);

// Typed readers of one field's value. Null leaves `out` as it is; a value of
// another JSON type gives false and leaves `out` as it is.
//  readText: a string, its invalid UTF-8 bytes replaced by U+FFFD;
//  readFloat: any finite number;
//  readInt: a whole number that fits signed 64 bits (a fraction, an exponent
//    form or a larger number is the wrong type);
//  readBool: true or false.
bool readText(const boost::json::value& v, std::string& out);
// readText, and whether the string was valid UTF-8 as it came (false when
// anything in it was replaced by U+FFFD).
bool readText(const boost::json::value& v, std::string& out, bool& valid);
bool readFloat(const boost::json::value& v, double& out);
bool readInt(const boost::json::value& v, std::int64_t& out);
bool readBool(const boost::json::value& v, bool& out);

}  // namespace morvek::proto::json
