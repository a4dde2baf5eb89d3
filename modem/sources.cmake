# The sources of the modem library's two libraries, one list each: the normal
# build (modem/CMakeLists.txt) and the fuzz tree (fuzz/CMakeLists.txt) compile
# the same lists.
set(SMSDP_PDU_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pdu/utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pdu/hex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pdu/gsm7.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pdu/ucs2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pdu/address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pdu/submit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pdu/submit_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pdu/tpdu_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pdu/deliver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pdu/deliver_encode.cpp
)
set(SMSDP_MODEM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/serial_port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/at_parse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cause_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/at_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_unlock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modem_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sms_api.cpp
)
