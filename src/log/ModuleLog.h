// The module log as the rest of the module writes to it; its object is
// declared in ModuleLogNames.h, its class in UniLog.h.
#pragma once

#include <initializer_list>
#include <string_view>

#include "log/LogServerBinding.h"
#include "rtl/SysUtils.h"

namespace kelm {

// Writes one time-stamped line to the module log. A carriage return or line
// feed in Text is written as the two characters \r or \n, so that one text
// is always one line and no text can pass for lines of the module's own.
// False when there is no module log or the write raised an error; true
// otherwise, also when the line could not reach its file. Never throws; any
// thread may call it.
bool LogMessage(std::string_view Text) noexcept;

// LogMessage of Pattern filled by Format with Args; false also when the
// formatting fails. Never throws.
bool LogFormat(std::string_view Pattern, std::initializer_list<TFormatArg> Args) noexcept;

// The text logged for a failure that carries no message of its own.
inline constexpr std::string_view SUnknownError = "Unknown error";

// Called at module load and unload, with no other thread in the module.
// Binding says when the module log binds the log-server library that the
// host's INI file names for the module.
void CreateModuleLog(TLogServerBinding Binding = {}) noexcept;
void FreeModuleLog() noexcept;

} // namespace kelm
