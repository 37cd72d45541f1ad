#pragma once
// The text conversions the Windows sources share.

#include <windows.h>

#include <string>
#include <string_view>

namespace platform {

// UTF-8 (with unpaired surrogates, as WTF-8) to UTF-16 and back.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view wide);
// UTF-16 to a code page and back.
std::string ToCodePage(UINT codePage, std::wstring_view wide);
std::wstring FromCodePage(UINT codePage, std::string_view bytes);
// The system's text for an error code, without trailing periods or blanks.
std::string SystemText(DWORD code);

}  // namespace platform
