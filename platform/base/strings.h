// Small string helpers used across packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavren::base {

std::string ToLower(std::string_view s);
std::string TrimSpace(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view part);
bool ContainsFold(std::string_view s, std::string_view part);  // case-insensitive (ASCII)
bool EqualFold(std::string_view a, std::string_view b);
// Go's strings.Split: "" splits into [""]; an empty separator is not allowed.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// strerror(e) as it reads inside a longer message: "no such file or directory".
std::string ErrnoText(int e);
// strsignal(sig) the same way: "interrupt", "terminated"; "signal 99" for a number it does not know.
std::string SignalText(int sig);

}  // namespace tavren::base
