// The "DB" connection settings in the INI file beside the module.
#pragma once

#include <cstdint>
#include <string>

namespace kelm {

// The six values of the "DB" section, holding their built-in defaults until
// the first read. Each start of the plug-in reads the file with the current
// values as defaults, so the record lives as long as the module: a key
// removed between two starts keeps the earlier start's value.
//
// Written only by ReadSettings, on the host thread that starts the plug-in
// before its worker starts; read later by the worker (the database session).
// No lock.
struct TKELMSettings {
    std::string DBFile = "hostname:c:\\KELM.fdb";
    std::string DBUser = "SYSDBA";
    std::string DBPass;
    std::string DBLang = "WIN1251";
    int32_t DBTime = 1200000; // idle time of the connection, milliseconds
    bool Protocol = true;     // read and written back only

    // The settings file's full name; empty until LoadSettings sets it.
    std::string SettingsFileName;

    // Sets SettingsFileName (GetSettingsFileName), then ReadSettings and
    // WriteSettings. Throws std::runtime_error("Unable to write to <file>")
    // when the write-back fails.
    void LoadSettings();
    // Reads the six keys and logs "ReadSettings:: OK".
    void ReadSettings();
    // Writes the six keys and logs "WriteSettings:: OK"; throws at the first
    // write that fails, leaving the keys after it unwritten.
    void WriteSettings();
};

// This module's folder and its file name with the extension ".ini".
std::string GetSettingsFileName();

} // namespace kelm
