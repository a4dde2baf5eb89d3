# The history window TForm4, the new-message dialog TForm5, the InBox window
# TForm6 and their helpers,
# part of smsdp_ui (included by ui/CMakeLists.txt, which turns on AUTOMOC/AUTOUIC).
target_sources(smsdp_ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/FindDialog.cpp ${CMAKE_CURRENT_LIST_DIR}/FindDialog.h ${CMAKE_CURRENT_LIST_DIR}/FindDialog.ui
  ${CMAKE_CURRENT_LIST_DIR}/FlatButton.cpp ${CMAKE_CURRENT_LIST_DIR}/FlatButton.h
  ${CMAKE_CURRENT_LIST_DIR}/HistoryModel.cpp ${CMAKE_CURRENT_LIST_DIR}/HistoryModel.h
  ${CMAKE_CURRENT_LIST_DIR}/ImageList.cpp ${CMAKE_CURRENT_LIST_DIR}/ImageList.h
  ${CMAKE_CURRENT_LIST_DIR}/Unit4.cpp ${CMAKE_CURRENT_LIST_DIR}/Unit4.h ${CMAKE_CURRENT_LIST_DIR}/Unit4.ui
  ${CMAKE_CURRENT_LIST_DIR}/Unit5.cpp ${CMAKE_CURRENT_LIST_DIR}/Unit5.h ${CMAKE_CURRENT_LIST_DIR}/Unit5.ui
  ${CMAKE_CURRENT_LIST_DIR}/Unit6.cpp ${CMAKE_CURRENT_LIST_DIR}/Unit6.h ${CMAKE_CURRENT_LIST_DIR}/Unit6.ui
)
# The glyphs of the image list ilimage. Added as objects of their own, so the
# static library's users keep them without an explicit initialiser call.
qt_add_resources(smsdp_ui history_icons
  PREFIX /history
  BASE ${CMAKE_CURRENT_LIST_DIR}/icons/history
  FILES
    ${CMAKE_CURRENT_LIST_DIR}/icons/history/add.png
    ${CMAKE_CURRENT_LIST_DIR}/icons/history/delete.png
    ${CMAKE_CURRENT_LIST_DIR}/icons/history/ok.png
    ${CMAKE_CURRENT_LIST_DIR}/icons/history/cancel.png
    ${CMAKE_CURRENT_LIST_DIR}/icons/history/find.png
    ${CMAKE_CURRENT_LIST_DIR}/icons/history/clear.png
)
