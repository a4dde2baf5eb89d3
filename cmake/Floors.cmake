# Floors: modem <- core <- dispatch <- ui, and tools/modemsim beside modem.
# Every file includes by the path from the repository root ("core/Database.h"),
# but a target does not get the root itself: each floor gets a folder of its
# own in the build tree holding only a link to its sources. A target sees its
# own floor and, through its PUBLIC links, the floors below; a header of a
# higher floor is simply not found.
set(SMSDP_FLOORS_DIR ${CMAKE_BINARY_DIR}/floors)

# smsdp_floor(<target> <source folder relative to the root> [INTERFACE])
function(smsdp_floor target folder)
  set(scope PUBLIC)
  if(ARGN)
    list(GET ARGN 0 scope)
  endif()
  string(REPLACE "/" "_" key "${folder}")
  set(root ${SMSDP_FLOORS_DIR}/${key})
  set(link ${root}/${folder})
  if(NOT EXISTS ${link})
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${link} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()
