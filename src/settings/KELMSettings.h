// The "DB" connection settings in the INI file beside the module.
#pragma once

#include <cstdint>
#include <string>

namespace kelm {

// Written only by ReadSettings, on the host thread that starts the plug-in,
// before its worker starts; read later by the worker. No lock.
extern std::string DBFile;
extern std::string DBUser;
extern std::string DBPass;
extern std::string DBLang;
extern int32_t DBTime;
extern bool Protocol;

extern std::string SettingsFileName;

std::string GetSettingsFileName();
// Sets SettingsFileName, then ReadSettings and WriteSettings. Throws
// std::runtime_error("Unable to write to <file>") when the write-back fails.
void LoadSettings();
void ReadSettings();
void WriteSettings();

} // namespace kelm
