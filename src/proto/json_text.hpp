// JSON text as every part of the system writes it: compact, "<", ">" and "&"
// escaped as \u003c \u003e \u0026, invalid UTF-8 as \ufffd, numbers in their
// shortest round-trip form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvek::proto::json {

// Appends `s` as a quoted JSON string.
void appendString(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Appends a number in shortest round-trip form: plain decimal between 1e-6
// and 1e21, exponent form outside. Returns false (appending nothing) for NaN
// and infinities, which JSON cannot carry.
bool appendNumber(std::string& out, double v);
void appendInt(std::string& out, std::int64_t v);

}  // namespace morvek::proto::json
