# The icon group is drawn from the project's own SVG at build time: one 32-bit image per size
# the shell asks for, the largest stored as PNG as Windows expects for 256 pixels.
find_program(VELON_RSVG rsvg-convert REQUIRED)
find_program(VELON_ICOTOOL icotool REQUIRED)

set(_res "${CMAKE_CURRENT_SOURCE_DIR}/resources")
set(_out "${CMAKE_CURRENT_BINARY_DIR}/resources")
file(MAKE_DIRECTORY "${_out}")
set(_pngs)
set(_ico_args)
foreach(_size 16 20 24 32 40 48 64 256)
  set(_png "${_out}/app-${_size}.png")
  add_custom_command(OUTPUT "${_png}"
    COMMAND "${VELON_RSVG}" -w ${_size} -h ${_size} -f png -o "${_png}" "${_res}/app.svg"
    DEPENDS "${_res}/app.svg" VERBATIM)
  list(APPEND _pngs "${_png}")
  if(_size EQUAL 256)
    list(APPEND _ico_args "--raw=${_png}")
  else()
    list(APPEND _ico_args "${_png}")
  endif()
endforeach()
set(VELON_TRAY_ICO "${_out}/app.ico")
add_custom_command(OUTPUT "${VELON_TRAY_ICO}"
  COMMAND "${VELON_ICOTOOL}" -c -o "${VELON_TRAY_ICO}" ${_ico_args}
  DEPENDS ${_pngs} VERBATIM)
add_custom_target(velon_tray_icon DEPENDS "${VELON_TRAY_ICO}")

set(VELON_TRAY_MANIFEST "${_res}/velon-companion-tray.manifest")
set(VELON_TRAY_RC "${_out}/tray.rc")
configure_file("${_res}/tray.rc.in" "${VELON_TRAY_RC}" @ONLY)
set_source_files_properties("${VELON_TRAY_RC}" PROPERTIES
  OBJECT_DEPENDS "${VELON_TRAY_ICO};${VELON_TRAY_MANIFEST}")
