// Small text helpers shared by the readers: case, words, white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::string strupper(const std::string& s);
bool strieq(const std::string& a, const std::string& b);
bool strieq(const std::string& a, const char* b);  // (a word held against a literal)
// True when `s` begins with `prefix`, ignoring case.
bool istarts(const std::string& s, const std::string& prefix);
// Blank, tab or other white space (isspace in the C locale the program runs in).
inline bool isblankch(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Splits at runs of white space.
std::vector<std::string> splitwords(const std::string& s);
// The same into `words`, whose strings and room are used again (a toss
// splits a few lines of every message).
void splitwords(const std::string& s, std::vector<std::string>& words);
// The text after the first word and the white space that follows it.
std::string restafter(const std::string& line, const std::string& word);
// Runs of white space reduced to one blank, leading and trailing removed.
std::string reducespace(const std::string& s);
// Drops everything from the first ';' on.
std::string stripcomment(const std::string& s);
// Removes one trailing '\' or '/'.
std::string droptrailsep(const std::string& s);
// printf into a std::string.
__attribute__((format(printf, 1, 2))) std::string strprintf(const char* fmt, ...);
// CRC-32 (reflected 0xEDB88320, start 0xFFFFFFFF, no final inversion).
uint32_t textcrc(const void* data, size_t n, uint32_t crc = 0xFFFFFFFFu);
inline uint32_t textcrc(const std::string& s) { return textcrc(s.data(), s.size()); }
