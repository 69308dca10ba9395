// Percent-encoding of URL parts (RFC 3986), one copy for every package that
// writes a request URL, so that two callers never escape one text apart.
// Escapes are written in upper case ("%2F"); bytes beyond ASCII are escaped
// byte by byte.
#pragma once

#include <string>
#include <string_view>

namespace qor::http {

// Whether c is an unreserved character: a letter, a digit or "-._~".
bool IsUnreserved(unsigned char c);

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

}  // namespace qor::http
