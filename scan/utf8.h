#pragma once
// The strict UTF-8 check, in the versions the processor may run.

#include <string_view>

// Whether Text is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence. Runs the fastest version
// this processor has.
bool IsWellFormedUtf8(std::string_view Text);

bool IsWellFormedUtf8Portable(std::string_view text);
// Whether this processor runs IsWellFormedUtf8Vector (SSSE3, 16 bytes a
// step) and IsWellFormedUtf8Avx2 (32 bytes a step).
bool HasVectorUtf8();
bool HasAvx2();
bool IsWellFormedUtf8Vector(std::string_view text);
bool IsWellFormedUtf8Avx2(std::string_view text);
