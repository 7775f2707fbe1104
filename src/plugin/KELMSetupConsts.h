// Log lines of the plug-in unit.
#pragma once

namespace kelm {

inline constexpr char SInitPlugin[] = "Init_Plugin: KELMSetup";
inline constexpr char SGetNamePlugin[] = "GetName_Plugin";
inline constexpr char SFinalizePlugin[] = "Finalize_Plugin";
inline constexpr char SFinalizeRefused[] =
    "Finalize_Plugin refused: called inside the host's callback, on the module's own worker thread; "
    "the plug-in keeps running until Finalize_Plugin is called after the callback has returned";
// Command_Plugin logs this and returns 0 when no instance runs; a command of size 0 returns
// earlier, without the line.
inline constexpr char SPluginPanic[] = "PLUGIN PANIC: Plugin is not initialized!";
inline constexpr char SManagerInitializing[] = "KELMSetupManager initializing...";
inline constexpr char SManagerInitialized[] = "KELMSetupManager initialized";
// Init_Plugin fills %s with the exception's what(), or with "unknown error" for one not derived
// from std::exception.
inline constexpr char SManagerNotInitialized[] = "KELMSetupManager not initialized: %s";
inline constexpr char SManagerFinalizing[] = "KELMSetupManager finalizing...";
inline constexpr char SManagerFinalized[] = "KELMSetupManager finalized";
inline constexpr char SMessageLine[] = "MSG: %s";
inline constexpr char SUnknownMessage[] = "unknown msg: %d = %s";
inline constexpr char SMessageFailed[] = "Message not handled: %s";
// The leading comma makes this a continuation of text before it, not a line of its own.
inline constexpr char SReplyValues[] = ",CALLNODE=%d,KELMTYPE=%d,KELMNODE=%d,KELMTASKID=%d";
inline constexpr char SReplyTooLong[] = "Reply of %d bytes not sent: longer than a reply can be";
inline constexpr char SRequestNotRead[] = "Request of %d bytes not read: out of memory";
inline constexpr char SReplyNotBuilt[] = "Reply of at least %d bytes not built: out of memory";

} // namespace kelm
