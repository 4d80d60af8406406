// The one set of rules by which every side judges IDs, passwords and display
// names, the password comparison, and the text helpers they share.
#pragma once

#include <string>
#include <string_view>

namespace morvek::proto {

// True when both texts have the same length and bytes; equal-length texts are
// compared in time independent of where they differ.
bool pwMatch(std::string_view a, std::string_view b);

// The ASCII digits of `id`, in order. May be empty.
std::string normalizeID(std::string_view id);

// Exactly 9 bytes, each an ASCII digit.
bool validID(std::string_view id);

// 4 to 64 bytes; no character below 32 and no 127 (invalid UTF-8 bytes count
// as U+FFFD, which is allowed).
bool validPw(std::string_view pw);

// A host key as "reg" carries it: 32 to 128 bytes, each a printable ASCII
// character other than the space. The host makes 64 hexadecimal digits.
bool validHostKey(std::string_view key);

// `s` without leading and trailing Unicode white space. Invalid UTF-8 bytes
// are not white space.
std::string_view trimSpace(std::string_view s);

// Control characters and characters that change the layout of text without
// showing (direction overrides, zero-width characters and the other format
// characters) dropped, invalid UTF-8 bytes replaced with U+FFFD, trimmed, cut
// once 40 bytes are reached; "Komputer" when nothing is left, or when nothing
// of what is left shows: only spaces, characters drawn as nothing (the
// Hangul fillers, the blank Braille pattern, variation selectors and the
// other default ignorable characters) and combining marks with no letter of
// their own.
std::string cleanName(std::string_view name);

// The name cleaned as cleanName does, or `fallback` where cleanName would
// give "Komputer" for want of anything that shows: the name of a viewer or a
// partner on the page, where no name reads better as "Seseorang" than as a
// pair of empty quotes. An empty name gives `fallback` too.
std::string displayName(std::string_view name, std::string_view fallback);

// UTF-8 helpers shared by the rules and the JSON writer.
namespace utf8 {
inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at `s[i]`. Returns the code point and sets `len` to
// the bytes consumed; an invalid byte yields kReplacement with len 1.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len);
void append(std::string& out, char32_t c);
bool isSpace(char32_t c);
// True when `s` is valid UTF-8 throughout (no byte that decode replaces).
bool valid(std::string_view s);
// `s` with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view s);
}  // namespace utf8

}  // namespace morvek::proto
