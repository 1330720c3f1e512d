# Makes the Wine prefix of a test run draw windows as a user sees them, before the first
# window test starts: Wine paints window frames itself (there is no window manager on the
# private X display), and the caption buttons get the Marlett glyphs they are drawn with.
# Run by CTest as: cmake -DWINE=<wine> -P wine_display.cmake
if(DEFINED ENV{WINEPREFIX} AND NOT "$ENV{WINEPREFIX}" STREQUAL "")
  set(_prefix "$ENV{WINEPREFIX}")
else()
  set(_prefix "$ENV{HOME}/.wine")
endif()

execute_process(COMMAND "${WINE}" reg add "HKCU\\Software\\Wine\\X11 Driver" /v Decorated /d N /f
                RESULT_VARIABLE _result OUTPUT_QUIET ERROR_QUIET)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "could not set Wine's frame drawing in ${_prefix} (${_result})")
endif()

# Debian's fonts-wine; Wine finds fonts in the prefix's Fonts folder.
foreach(_font marlett.ttf tahoma.ttf tahomabd.ttf)
  if(EXISTS "/usr/share/wine/fonts/${_font}" AND EXISTS "${_prefix}/drive_c/windows/Fonts")
    file(COPY "/usr/share/wine/fonts/${_font}" DESTINATION "${_prefix}/drive_c/windows/Fonts")
  endif()
endforeach()
