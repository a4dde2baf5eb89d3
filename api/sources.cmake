# The sources of smsdp_api, one list: the normal build (api/CMakeLists.txt)
# and the fuzz tree (fuzz/CMakeLists.txt) compile the same one. Every source
# of the folder but main.cpp.
file(GLOB SMSDP_API_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp ${CMAKE_CURRENT_LIST_DIR}/*.h)
list(REMOVE_ITEM SMSDP_API_SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
