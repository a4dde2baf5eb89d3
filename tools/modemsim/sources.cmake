# The simulator library's sources, one list: the normal build and the fuzz
# tree (which fuzzes its command interpreter) compile the same one.
set(SMSDP_MODEMSIM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ModemSim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/at_interpreter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_noise.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reassembly.cpp
)
