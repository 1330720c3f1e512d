# Real windows under Wine: they need an X display (scripts/test.sh starts Xvfb). Screenshots of
# every window and page land in screenshots/ beside the test programs. The programs take turns
# on the display, so that no window of one lies over a window that another photographs.
set(_screenshots "Z:${CMAKE_CURRENT_BINARY_DIR}/screenshots")

velon_test(tray_ui_test SOURCES ui_test.cpp shell_test.cpp pair_view_test.cpp health_view_test.cpp
           elevation_source_test.cpp ui_support.cpp "${VELON_TRAY_RC}" DEPS velon_tray_ui)
# A powershell.exe of its own folder, for the test that reads what PowerShell prints.
add_executable(velon-fake-powershell fake_powershell.cpp)
set_target_properties(velon-fake-powershell PROPERTIES OUTPUT_NAME powershell
                      RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/fake-powershell")
target_compile_definitions(tray_ui_test PRIVATE VELON_TRAY_SCREENSHOTS="${_screenshots}"
  VELON_FAKE_POWERSHELL_DIR="Z:${CMAKE_CURRENT_BINARY_DIR}/fake-powershell")
add_dependencies(tray_ui_test velon_tray_icon velon-fake-powershell)

# The windows against a control API and pairing endpoint served on loopback.
velon_test(tray_live_test SOURCES live_test.cpp ui_support.cpp "${VELON_TRAY_RC}"
           DEPS velon_tray_ui velon_tray_link velon_tray_live_bridge)
target_compile_definitions(tray_live_test PRIVATE VELON_TRAY_SCREENSHOTS="${_screenshots}")
add_dependencies(tray_live_test velon_tray_icon)

# The program as built, started twice.
velon_test(tray_program_test SOURCES program_test.cpp ui_support.cpp DEPS velon_tray_ui)
target_compile_definitions(tray_program_test PRIVATE VELON_TRAY_SCREENSHOTS="${_screenshots}"
  VELON_TRAY_PROGRAM="Z:$<TARGET_FILE:velon-companion-tray>")
add_dependencies(tray_program_test velon-companion-tray)

add_test(NAME tray_wine_display
         COMMAND "${CMAKE_COMMAND}" "-DWINE=${CMAKE_CROSSCOMPILING_EMULATOR}" -P "${CMAKE_CURRENT_SOURCE_DIR}/wine_display.cmake")
set_tests_properties(tray_wine_display PROPERTIES FIXTURES_SETUP tray_display)
set_tests_properties(tray_ui_test tray_live_test tray_program_test PROPERTIES
  RESOURCE_LOCK tray_display FIXTURES_REQUIRED tray_display)

# The pairing window against the real bridge runtime on the product's ports, homed on the Linux
# TLS test relay (fixture linux_relay), with velon-phone.exe completing the pairing over the test
# hosts' local network.
velon_test(tray_bridge_test SOURCES bridge_pairing_test.cpp ui_support.cpp
           "${CMAKE_SOURCE_DIR}/tests/tunnelnet_endpoint/test_relay.cpp" "${VELON_TRAY_RC}"
           DEPS velon_tray_ui velon_tray_link velon_tray_live_bridge velon_bridge velon_service velon_test_relay)
target_include_directories(tray_bridge_test PRIVATE "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/tools/test-relay")
target_compile_definitions(tray_bridge_test PRIVATE VELON_TRAY_SCREENSHOTS="${_screenshots}")
add_custom_command(TARGET tray_bridge_test POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:velon-phone>
                           $<TARGET_FILE_DIR:tray_bridge_test>)
add_dependencies(tray_bridge_test velon_tray_icon velon-phone)
velon_test_hosts(tray_bridge_test tray)
set_tests_properties(tray_bridge_test PROPERTIES RESOURCE_LOCK "tray_display;velon_bridge_ports")
set_property(TEST tray_bridge_test APPEND PROPERTY FIXTURES_REQUIRED tray_display linux_relay)
set_property(TEST tray_bridge_test APPEND PROPERTY ENVIRONMENT "VELON_LINUX_RELAY_PORT_FILE=${CMAKE_BINARY_DIR}/linux-relay-fixture/port")
