// Content types of the files the shell serves.
#pragma once

#include <string>
#include <string_view>

namespace pvl::desktop {

// The type the leading bytes reveal (pictures, audio and video, fonts, archives, HTML and XML
// markup), or "text/plain" when they reveal nothing.
std::string sniff_mime_type(std::string_view content);

// The type for a requested path and the file's content: ".svg" by extension, else a sniffed
// type other than text/plain, else the extension (anything unknown is "text/html").
std::string mime_type_for(std::string_view path, std::string_view content);

}  // namespace pvl::desktop
