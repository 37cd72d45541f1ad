#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "scan/edits.h"
#include "scan/php_tags.h"

// The rewrite done the slow, literal way: find each tag and insert into the
// text in place, positions counted as the text grows. The fast one-pass
// conversion must always agree with it.
int32_t ReferenceConvert(std::string& text, bool convertEcho);

// The rewrite of --exact done the same literal way, from the tags the
// lexer found: each change inserted into the text from the last to the
// first, so that no position moves before it is used.
int32_t ReferencePhpRewrite(std::string& text, const std::vector<PhpTagAt>& tags, bool convertEcho);

// The number of tags a list of edits rewrites (each "; " belongs to one).
int32_t CountTags(const std::vector<Edit>& edits);

// Appends Text with the edits made to Out.
void ApplyEdits(std::string_view Text, const std::vector<Edit>& edits, std::string& Out);
