#pragma once
#include <cstdint>
#include <string>

// The rewrite done the slow, literal way: find each tag and insert into the
// text in place, positions counted as the text grows. The fast one-pass
// conversion must always agree with it.
int32_t ReferenceConvert(std::string& text, bool convertEcho);
