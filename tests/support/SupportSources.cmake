# The plain support library's sources in one list, for the main build and
# for the fuzz project, which compiles them again with its instrumentation.
#
# Sets KELM_SUPPORT_SOURCES and KELM_SUPPORT_INCLUDE_ROOT (the folder that
# "support/..." includes start from). The library needs the module loader
# (host/PluginModule.cpp) and these definitions: KELM_MODULE_PATH (the built
# module), KELM_SOURCE_DIR (the source tree), KELM_FBSERVER_SCRIPT
# (support/fbserver.sh).

set(KELM_SUPPORT_INCLUDE_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")
set(KELM_SUPPORT_SOURCES
  "${CMAKE_CURRENT_LIST_DIR}/ChildProcess.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/FbTestServer.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/HostedModule.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/Loopback.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/ModuleLogs.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/Shell.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/TcpRelay.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/TestData.cpp"
)
set(KELM_FBSERVER_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/fbserver.sh")
