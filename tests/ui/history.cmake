# The history window's, the new-message dialog's and the InBox window's tests (included by
# tests/ui/CMakeLists.txt). PostgreSQL cases need SMSDP_TEST_PG and skip without it.
add_executable(history_tests
  history_fixture.cpp history_fixture.h
  test_history.cpp
  test_history_layout.cpp
  test_inbox.cpp
)
target_link_libraries(history_tests PRIVATE smsdp_ui_testmain smsdp_ui smsdp_core Qt6::Test GTest::gtest)
gtest_discover_tests(history_tests DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 180)

# The same windows on a real X display (Xvfb), with a main of its own that
# picks the xcb platform; skips without SMSDP_TEST_DISPLAY.
add_executable(history_xcb_tests history_fixture.cpp history_fixture.h test_history_xcb.cpp)
target_link_libraries(history_xcb_tests PRIVATE smsdp_ui smsdp_core Qt6::Test GTest::gtest)
gtest_discover_tests(history_xcb_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
