#pragma once
// The byte scans that touch every byte of a file, 16 bytes at a time where
// the processor allows, beside the portable versions they must agree with.

#include <cstddef>
#include <string_view>

// Position of the first two-byte sequence first, second at or after from,
// or npos.
size_t FindPair(std::string_view text, size_t from, char first, char second);
size_t FindPairPortable(std::string_view text, size_t from, char first, char second);

bool IsWellFormedUtf8Portable(std::string_view text);
// Whether this processor runs IsWellFormedUtf8Vector (SSSE3).
bool HasVectorUtf8();
bool IsWellFormedUtf8Vector(std::string_view text);
