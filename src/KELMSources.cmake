# The module's sources in one list, for the module's own build and for the
# fuzz targets, which compile the same files again with their instrumentation.
#
# Sets KELM_CORE_SOURCES (everything but the entry points), KELM_ENTRY_SOURCES
# (the entry points and the load and unload hooks), KELM_PLATFORM_LIBRARIES
# (what they link of the system) and KELM_SOURCE_ROOT (the folder that the
# sources' #include paths start from).

set(KELM_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}")

# The operating-system layer: one implementation file per concern, chosen here.
if(WIN32)
  set(KELM_OS win32)
else()
  set(KELM_OS posix)
endif()
# What the operating system's part links: on POSIX systems c-ares, the name
# resolver whose lookups can be given up at a deadline; on Windows Winsock.
set(KELM_PLATFORM_LIBRARIES)
if(WIN32)
  set(KELM_PLATFORM_LIBRARIES ws2_32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KELM_CARES REQUIRED IMPORTED_TARGET libcares)
  set(KELM_PLATFORM_LIBRARIES PkgConfig::KELM_CARES)
endif()

set(KELM_PLATFORM_CONCERNS Clock ContainedCall DetachedThread DynLib FileSystem IniProfile ModuleHooks ModuleInfo Network Paths SyncObjs)

# The concerns whose system-neutral part is written once, in X.cpp.
set(KELM_PLATFORM_SHARED Network)

set(KELM_CORE_SOURCES)
foreach(concern IN LISTS KELM_PLATFORM_CONCERNS)
  list(APPEND KELM_CORE_SOURCES "${KELM_SOURCE_ROOT}/platform/${concern}_${KELM_OS}.cpp")
endforeach()
foreach(concern IN LISTS KELM_PLATFORM_SHARED)
  list(APPEND KELM_CORE_SOURCES "${KELM_SOURCE_ROOT}/platform/${concern}.cpp")
endforeach()
if(WIN32)
  # The system's error texts, for the messages of the Windows implementations.
  list(APPEND KELM_CORE_SOURCES "${KELM_SOURCE_ROOT}/platform/SystemError_win32.cpp")
endif()

list(APPEND KELM_CORE_SOURCES
  # Portable look-alikes of the class library.
  "${KELM_SOURCE_ROOT}/rtl/FormatDateTime.cpp"
  "${KELM_SOURCE_ROOT}/rtl/IniFiles.cpp"
  "${KELM_SOURCE_ROOT}/rtl/IniText.cpp"
  "${KELM_SOURCE_ROOT}/rtl/StringList.cpp"
  "${KELM_SOURCE_ROOT}/rtl/SysUtils.cpp"
  "${KELM_SOURCE_ROOT}/rtl/Thread.cpp"
  # Logging.
  "${KELM_SOURCE_ROOT}/log/uLog.cpp"
  "${KELM_SOURCE_ROOT}/log/ModuleLog.cpp"
  "${KELM_SOURCE_ROOT}/log/UniLog.cpp"
  # Settings.
  "${KELM_SOURCE_ROOT}/settings/KELMMiscUtils.cpp"
  "${KELM_SOURCE_ROOT}/settings/KELMSettings.cpp"
  # The database components over the client library, and the database unit.
  "${KELM_SOURCE_ROOT}/db/ib/IB.cpp"
  "${KELM_SOURCE_ROOT}/db/ib/IBAttach.cpp"
  "${KELM_SOURCE_ROOT}/db/ib/IBDatabase.cpp"
  "${KELM_SOURCE_ROOT}/db/ib/IBErrorText.cpp"
  "${KELM_SOURCE_ROOT}/db/ib/IBIdleTimer.cpp"
  "${KELM_SOURCE_ROOT}/db/ib/IBParams.cpp"
  "${KELM_SOURCE_ROOT}/db/ib/IBServerAddress.cpp"
  "${KELM_SOURCE_ROOT}/db/ib/IBTransaction.cpp"
  "${KELM_SOURCE_ROOT}/db/ib/IBIntf.cpp"
  "${KELM_SOURCE_ROOT}/db/ib/IBQuery.cpp"
  "${KELM_SOURCE_ROOT}/db/ib/IBWatchdog.cpp"
  "${KELM_SOURCE_ROOT}/db/KELMDBClock.cpp"
  "${KELM_SOURCE_ROOT}/db/KELMDBTools.cpp"
  "${KELM_SOURCE_ROOT}/db/KELMDBTaskList.cpp"
  # The plug-in instance and the setup requests.
  "${KELM_SOURCE_ROOT}/plugin/KELMSetupManager.cpp"
  "${KELM_SOURCE_ROOT}/plugin/KELMSetupRequest.cpp"
)

set(KELM_ENTRY_SOURCES "${KELM_SOURCE_ROOT}/plugin/KELMSetupMain.cpp")
