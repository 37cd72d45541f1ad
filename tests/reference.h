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
// first, so that no position moves before it is used. The echo shortcut in
// EchoForm::Spaced.
int32_t ReferencePhpRewrite(std::string& text, const std::vector<PhpTagAt>& tags, bool convertEcho);

// Whether the edits of EchoForm::Written (written) differ from those of
// EchoForm::Spaced (spaced) of the same text only as they may: "php echo"
// where a blank follows "<?=", and each "; " in front of a "?>" either
// gone (after code that ends in ";", "{" or ":", or none), or kept, or a
// ";" right after the code, in front of blanks or a comment.
bool WrittenAgreesWithSpaced(std::string_view text, const std::vector<Edit>& spaced, const std::vector<Edit>& written);

// The number of tags a list of edits rewrites (each "; " belongs to one).
int32_t CountTags(const std::vector<Edit>& edits);

// Appends Text with the edits made to Out.
void ApplyEdits(std::string_view Text, const std::vector<Edit>& edits, std::string& Out);
