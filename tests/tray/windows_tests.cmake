# Real windows under Wine: they need an X display (scripts/test.sh starts Xvfb). Screenshots of
# every window and page land in screenshots/ beside the test program.
velon_test(tray_ui_test SOURCES ui_test.cpp shell_test.cpp pair_view_test.cpp health_view_test.cpp
           ui_support.cpp "${VELON_TRAY_RC}" DEPS velon_tray_ui)
target_compile_definitions(tray_ui_test PRIVATE
  VELON_TRAY_SCREENSHOTS="Z:${CMAKE_CURRENT_BINARY_DIR}/screenshots")
add_dependencies(tray_ui_test velon_tray_icon)
