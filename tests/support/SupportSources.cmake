# The support libraries' sources in lists, for the Linux build
# (support/CMakeLists.txt) and the Windows build (wine/CMakeLists.txt).
#
# Sets, each a list of full paths:
#   KELM_SUPPORT_CORE_SOURCES       the portable core, free of GoogleTest, which
#                                   both systems build: a module hosted through
#                                   its entry points, its log files, replies and
#                                   answers, commands, settings text, the demo
#                                   and rows databases' answers; and the
#                                   system's own part (Process_posix.cpp or
#                                   Process_win32.cpp)
#   KELM_TEST_SUPPORT_CORE_SOURCES  the portable core that needs GoogleTest:
#                                   the module copy that records its replies,
#                                   checks of log lines
#   KELM_SUPPORT_SOURCES            the Linux support library: the core, child
#                                   processes, a private Firebird server and
#                                   databases made with isql-fb, shell commands,
#                                   loopback ports (those reserved for servers
#                                   named in their configuration among them)
#                                   and relays
# and KELM_SUPPORT_INCLUDE_ROOT (the folder that "support/..." includes start
# from). The libraries need the module loader (host/PluginModule.cpp) and
# these definitions: KELM_MODULE_PATH (the built module), KELM_SOURCE_DIR (the
# source tree), and on Linux KELM_FBSERVER_SCRIPT (support/fbserver.sh).

set(KELM_SUPPORT_INCLUDE_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")
if(WIN32)
  set(KELM_SUPPORT_OS win32)
else()
  set(KELM_SUPPORT_OS posix)
endif()
set(KELM_SUPPORT_CORE_SOURCES
  "${CMAKE_CURRENT_LIST_DIR}/HostedModule.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/ModuleLogs.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/Process_${KELM_SUPPORT_OS}.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/Replies.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/TestData.cpp"
)
set(KELM_TEST_SUPPORT_CORE_SOURCES
  "${CMAKE_CURRENT_LIST_DIR}/TestLogs.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/TestModule.cpp"
)
set(KELM_SUPPORT_SOURCES
  ${KELM_SUPPORT_CORE_SOURCES}
  "${CMAKE_CURRENT_LIST_DIR}/ChildProcess.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/FbTestServer.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/Loopback.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/ServerPort.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/Shell.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/TcpRelay.cpp"
)
set(KELM_FBSERVER_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/fbserver.sh")
