// JSON text as every part of the system writes and reads it. Written:
// compact, "<", ">" and "&" escaped as \u003c \u003e \u0026, invalid UTF-8
// as \ufffd, numbers in their shortest round-trip form. Read: one parse for
// every decoded record.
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

// Parses `text` as one JSON document into `out`; false when it is not one.
// Invalid UTF-8 inside strings is let through for the typed readers to
// replace, nesting deeper than 10000 levels fails, and a surrogate escape
// that is not the high half of a pair followed by its low half (\ud800
// alone, \udc00 alone, a low half first) stands for U+FFFD, in keys as in
// values.
bool parse(std::string_view text, boost::json::value& out);

}  // namespace morvek::proto::json
