# The simulator library's sources, one list: the normal build and the fuzz
# tree (which fuzzes its command interpreter) compile the same one. The
# program's command line, input commands and output are in it too; its
# main.cpp is not.
set(SMSDP_MODEMSIM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ModemSim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/at_interpreter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_noise.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network.cpp
  ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reassembly.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refusals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_printer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_card.cpp
)
