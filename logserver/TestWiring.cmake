# What UniLog_test and LogServer_test need from this folder. Runs after
# tests/CMakeLists.txt has made the test programs (deferred from
# logserver/CMakeLists.txt to the end of the top-level directory).
#
# Each of the two programs gets a folder of its own: the folder of the test
# program is the host executable's folder, where the module looks for its
# log-server client library and where the host's INI file and "Logs" lie, and
# the tests put a library there for the time of one test.
include_guard(GLOBAL)

if(TARGET UniLog_test)
  set_target_properties(UniLog_test PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/unilog)
  add_dependencies(UniLog_test KELMSetup vantrel_recording vantrel_nofinalize)
  target_compile_definitions(UniLog_test PRIVATE
    KELM_TEST_RECORDING_LOGSERVER="$<TARGET_FILE:vantrel_recording>"
    KELM_TEST_NOFINALIZE_LOGSERVER="$<TARGET_FILE:vantrel_nofinalize>")
endif()

if(TARGET LogServer_test)
  set_target_properties(LogServer_test PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/logserver)
  add_dependencies(LogServer_test KELMSetup Vantrel)
  target_compile_definitions(LogServer_test PRIVATE
    KELM_VANTREL_PATH="$<TARGET_FILE:Vantrel>")
endif()
