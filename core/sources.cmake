# The sources of smsdp_core, one list: the normal build (core/CMakeLists.txt)
# and the fuzz tree (fuzz/CMakeLists.txt) compile the same one.
set(SMSDP_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ApiTokenStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConnectionString.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Database.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EventStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GatewayStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HistorySource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HistoryStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InBoxStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IniFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LastPort.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MessageStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QueueStatus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReportStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SqlRows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SqlScript.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StateDirectory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StatementWatchdog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SubmitTime.cpp
)
