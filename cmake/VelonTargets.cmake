# velon_library(NAME SOURCES ... [DEPS ...]): a static library of this project; includes are
# written from src/ ("base/error.h").
function(velon_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC velon_system ${ARG_DEPS})
endfunction()

# Test code is built for a quick build, not for speed: the code under test comes from the
# libraries, built with the flavour's own flags. Most of a test file's compile time went into
# optimising and describing GoogleTest's and GoogleMock's templates; line tables are enough for
# the sanitizers' reports and a debugger's backtrace.
# -fpch-preprocess lets ccache cache files that use the precompiled header.
if(WIN32)
  set(VELON_TEST_CODE_OPTIONS -Og -fpch-preprocess)
else()
  set(VELON_TEST_CODE_OPTIONS -Og -g1 -fpch-preprocess)
endif()

# The test libraries' headers, parsed once per flavour (velon_test_pch, cmake/Dependencies.cmake).
function(velon_test_code target)
  target_compile_options(${target} PRIVATE ${VELON_TEST_CODE_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM velon_test_pch)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests")
endfunction()

# velon_test_library(NAME SOURCES ... [DEPS ...]): helpers that several test programs share,
# compiled once.
function(velon_test_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  velon_test_code(${name})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} GTest::gmock velon_system)
endfunction()

# velon_test(NAME SOURCES ... [DEPS ...] [LABELS ...]): one GoogleTest program, run by CTest as
# one test (under Wine in the cross build).
function(velon_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  velon_test_code(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main velon_system)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(VELON_SANITIZE_THREAD)
    # Everything runs several times slower under the thread sanitizer.
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# A shipped Windows program carries no symbols: they go to PROGRAM.debug beside it, which a
# crash dump is read with (the program names it through its debug link). It loads the DLLs it
# imports from System32 only: its load configuration says so (src/platform/windows/
# load_config.c), and since GNU ld leaves the PE's load-configuration directory empty, a step
# after linking points the directory at it (python3-pefile).
function(velon_symbols_apart target)
  if(NOT WIN32)
    return()
  endif()
  find_program(VELON_OBJCOPY NAMES ${CMAKE_OBJCOPY} x86_64-w64-mingw32-objcopy objcopy REQUIRED)
  find_program(VELON_NM NAMES ${CMAKE_NM} x86_64-w64-mingw32-nm nm REQUIRED)
  # Debian's own Python, which has python3-pefile (not one another tool put first on PATH).
  find_program(VELON_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  target_sources(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src/platform/windows/load_config.c")
  set_source_files_properties("${CMAKE_SOURCE_DIR}/src/platform/windows/load_config.c" TARGET_DIRECTORY ${target}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  # Nothing refers to the record: without this, --gc-sections drops it.
  target_link_options(${target} PRIVATE "-Wl,--require-defined=_load_config_used")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${VELON_OBJCOPY}" --only-keep-debug "$<TARGET_FILE_NAME:${target}>" "$<TARGET_FILE_NAME:${target}>.debug"
    COMMAND "${VELON_OBJCOPY}" --strip-all "--add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug"
            "$<TARGET_FILE_NAME:${target}>"
    COMMAND "${VELON_PYTHON}" "${CMAKE_SOURCE_DIR}/cmake/dependent_load_flags.py" "$<TARGET_FILE_NAME:${target}>"
            "$<TARGET_FILE_NAME:${target}>.debug" "${VELON_NM}"
    WORKING_DIRECTORY "$<TARGET_FILE_DIR:${target}>"
    VERBATIM)
endfunction()
