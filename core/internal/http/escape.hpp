// Percent-encoding of URL parts (RFC 3986), one copy for every package that
// writes a request URL, so that two callers never escape one text apart.
// Escapes are written in upper case ("%2F"); bytes beyond ASCII are escaped
// byte by byte.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace qor::http {

// Whether c is an unreserved character: a letter, a digit or "-._~".
bool IsUnreserved(unsigned char c);

// The value of a hexadecimal digit (either case), or -1.
int HexValue(char c);

// Appends "%XX" for byte c.
void AppendPercent(std::string& out, unsigned char c);

// s as one path segment: the unreserved characters and "$&+:=@" stay, so
// "/", "?", ";" and "," inside cannot open another segment or a query.
std::string PathSegmentEscape(std::string_view s);

// s as a whole path: as PathSegmentEscape, but "/", ";" and "," stay too.
std::string PathEscape(std::string_view s);

// s as a query name or value in form encoding: the unreserved characters
// stay, a blank is "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);

// "%XX" decoded to its byte. Fails at the first malformed escape with
// "invalid URL escape "%zz"".
Result<std::string> PathUnescape(std::string_view s);
// As PathUnescape, and "+" reads as a blank (form-encoded query text).
Result<std::string> QueryUnescape(std::string_view s);
// The lenient decoding of a server reading a request target: a malformed
// escape stays as written; with plus_is_space "+" reads as a blank.
std::string PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace qor::http
