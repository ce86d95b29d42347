// The demo's station folder: settings that run a short, real sequence on the simulated drives
// (format, capacity check, copy and verify a few files, a small H2, bins by size), kept in a
// linked Demo.cfg so the window's title says whose settings run, and the files the copy takes.
#pragma once

#include <string>

#include "settings/record.h"

namespace kestrum {

inline constexpr const char* kDemoCfgName = "Demo.cfg";
inline constexpr const char* kDemoFilesFolder = "demo-files";

// The demo's settings for a station in folder (the copy and verify sources lie inside it).
SettingsRecord DemoSettings(const std::string& folder);

// Writes the demo files, Demo.cfg and a Default.cfg that links it into the station folder (the
// app folder must be set to it). False with *error when something cannot be written.
bool PrepareDemoStation(std::string* error);

}  // namespace kestrum
