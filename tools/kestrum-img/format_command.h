// The format subcommand of kestrum-img: the station's own formatter (and NTFS through mkntfs) on
// an image file.
#pragma once

#include <string>
#include <vector>

// Returns the tool's exit status: 0 formatted, 1 failed, 2 usage.
int RunFormatCommand(const std::string& image, const std::vector<std::string>& args);
