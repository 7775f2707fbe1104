/* The host-facing interface of a KELM plug-in module.
 *
 * A host loads the module, starts it with Init_Plugin, hands it command
 * buffers with Command_Plugin (from any thread), receives replies through its
 * PluginCallback (always on the module's own worker thread) and stops it with
 * Finalize_Plugin before unloading it.
 *
 * The host never overlaps Command_Plugin with Init_Plugin or Finalize_Plugin,
 * and never runs those two at the same time: the module reads its instance
 * without a lock. Command_Plugin may run on several threads at once, and may
 * be called from the callback; Init_Plugin and Finalize_Plugin may not. */
#ifndef KELM_PLUGIN_H
#define KELM_PLUGIN_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KELM_CALL __stdcall
#else
#define KELM_CALL
#endif

#if defined(KELM_BUILDING_PLUGIN)
#if defined(_WIN32)
#define KELM_PLUGIN_API __declspec(dllexport)
#else
#define KELM_PLUGIN_API __attribute__((visibility("default")))
#endif
#else
#define KELM_PLUGIN_API
#endif

/* The first byte of a command buffer: its type. */
enum {
    KELM_COMMAND_SETUP_REQUEST = 1, /* the text names a call node: Node=17 */
    KELM_COMMAND_IGNORED = 2        /* accepted and ignored; other types are logged */
};

#ifdef __cplusplus
extern "C" {
#endif

/* The host's reply function. Sender and UserValue are handed back as the host
 * gave them; Name points to the zero-terminated plug-in name; Text holds
 * Length bytes (it may contain zero bytes of its own) followed by a zero byte
 * and stays valid only until the callback returns. The result is ignored. */
typedef int32_t(KELM_CALL *PluginCallback)(uintptr_t Sender, const char *Name, const char *Text,
                                           int32_t Length, uintptr_t UserValue);

/* Stores the address of the plug-in name at *Name and starts the plug-in. */
KELM_PLUGIN_API void KELM_CALL Init_Plugin(const char **Name, PluginCallback Callback, uintptr_t UserValue);
/* Stores the address of the plug-in name at *Name. Needs no running plug-in. */
KELM_PLUGIN_API void KELM_CALL GetName_Plugin(const char **Name);
/* Queues a copy of the Size bytes at Data (type byte, then text) and returns
 * 0 at once; the host may reuse its buffer as soon as the call returns. */
KELM_PLUGIN_API int32_t KELM_CALL Command_Plugin(uintptr_t Sender, const void *Data, uint32_t Size);
/* Stops the plug-in: finishes the command in hand, drops the rest. No
 * callback is made after it returns. Must not be called from the callback. */
KELM_PLUGIN_API void KELM_CALL Finalize_Plugin(void);

typedef void(KELM_CALL *Init_Plugin_Proc)(const char **, PluginCallback, uintptr_t);
typedef void(KELM_CALL *GetName_Plugin_Proc)(const char **);
typedef int32_t(KELM_CALL *Command_Plugin_Proc)(uintptr_t, const void *, uint32_t);
typedef void(KELM_CALL *Finalize_Plugin_Proc)(void);

#ifdef __cplusplus
}
#endif

#endif
