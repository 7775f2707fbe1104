/* The interface of a log-server client library.
 *
 * When the host's INI file names a log server for a module (section "Debug",
 * key = the module's file name, value = the log-server name), the module loads
 * the library KELM_LOGSERVER_LIBRARY by its bare name through the system's
 * search, then from the host executable's folder, resolves the three entry
 * points below by name and calls DLL_Initialize once. It then offers every log
 * line to DLL_MessageToLogServer and writes the line to its own file only when
 * the library refuses it. At module unload it calls DLL_Finalize once and
 * unloads the library. A library that lacks one of the three is unloaded at
 * once and never initialised.
 *
 * Every text is a zero-terminated 8-bit string, never a null pointer (an empty
 * text is a pointer to a zero byte), valid only during the call. */
#ifndef KELM_LOGSERVER_H
#define KELM_LOGSERVER_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KELM_CALL __stdcall
#else
#define KELM_CALL
#endif

/* The file name the module loads. */
#if defined(_WIN32)
#define KELM_LOGSERVER_LIBRARY "Vantrel.dll"
#else
#define KELM_LOGSERVER_LIBRARY "libVantrel.so"
#endif

#if defined(KELM_BUILDING_LOGSERVER)
#if defined(_WIN32)
#define KELM_LOGSERVER_API __declspec(dllexport)
#else
#define KELM_LOGSERVER_API __attribute__((visibility("default")))
#endif
#else
#define KELM_LOGSERVER_API
#endif

/* The Value the module passes to DLL_Initialize. */
#define KELM_LOGSERVER_INIT_VALUE 500

#ifdef __cplusplus
extern "C" {
#endif

/* Called once, before the first message, on the thread that loads the
 * module. ServerName is the value from the host's INI file (never empty);
 * Value is always KELM_LOGSERVER_INIT_VALUE. The module ignores the result. */
KELM_LOGSERVER_API int32_t KELM_CALL DLL_Initialize(const char *ServerName, int32_t Value);

/* Offers one log line. Time is an OLE Automation date in local time (days
 * since 1899-12-30 00:00 with the time of day as the fraction, to the
 * millisecond), or exactly 0 for a line without a time stamp. HostExeName and
 * ModuleFileName are file names without folder; Prefix is the line's variant
 * tag or empty; Message is the line without time stamp or line end, whatever
 * its length. When the lowest 8 bits of the result are not 0 the library has
 * taken the line; otherwise the module writes it to its file. Called from
 * several threads at once. */
KELM_LOGSERVER_API int32_t KELM_CALL DLL_MessageToLogServer(double Time, const char *HostExeName,
                                                            const char *ModuleFileName, const char *Prefix,
                                                            const char *Message);

/* Called once, after the last message, right before the library is
 * unloaded. */
KELM_LOGSERVER_API void KELM_CALL DLL_Finalize(void);

typedef int32_t(KELM_CALL *DLL_Initialize_Proc)(const char *, int32_t);
typedef int32_t(KELM_CALL *DLL_MessageToLogServer_Proc)(double, const char *, const char *, const char *,
                                                        const char *);
typedef void(KELM_CALL *DLL_Finalize_Proc)(void);

#ifdef __cplusplus
}
#endif

#endif
