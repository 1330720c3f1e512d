# Third-party pieces, all from Debian packages. The cross build sees only the header folders it
# needs (a tree of symlinks), never /usr/include as a whole.

if(WIN32)
  set(VELON_XINCLUDE "${CMAKE_BINARY_DIR}/xinclude")
  file(MAKE_DIRECTORY "${VELON_XINCLUDE}")
  foreach(_hdr nlohmann boost)
    if(NOT EXISTS "${VELON_XINCLUDE}/${_hdr}")
      file(CREATE_LINK "/usr/include/${_hdr}" "${VELON_XINCLUDE}/${_hdr}" SYMBOLIC)
    endif()
  endforeach()
  add_library(velon_thirdparty_headers INTERFACE)
  target_include_directories(velon_thirdparty_headers SYSTEM INTERFACE "${VELON_XINCLUDE}")
else()
  add_library(velon_thirdparty_headers INTERFACE)
endif()

add_library(velon_json INTERFACE)
target_link_libraries(velon_json INTERFACE velon_thirdparty_headers)

# Asio and Beast are compiled once (cmake/asio/), not in every file that includes them.
add_library(velon_boost INTERFACE)
target_link_libraries(velon_boost INTERFACE velon_thirdparty_headers velon_asio)
target_compile_definitions(velon_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS
                           BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

# Outside the sanitizer builds the Linux programs take their libraries in (the C library aside):
# the dynamic loader then has little to map and relocate, so a start is quicker and an idle
# process keeps fewer pages of shared libraries resident.
set(VELON_STATIC_LIBRARIES OFF)
if(NOT WIN32 AND NOT VELON_SANITIZE AND NOT VELON_SANITIZE_THREAD)
  set(VELON_STATIC_LIBRARIES ON)
endif()

add_library(velon_gcrypt INTERFACE)
if(WIN32)
  target_link_libraries(velon_gcrypt INTERFACE
    /usr/x86_64-w64-mingw32/lib/libgcrypt.a /usr/x86_64-w64-mingw32/lib/libgpg-error.a ws2_32)
elseif(VELON_STATIC_LIBRARIES)
  find_library(VELON_GCRYPT_ARCHIVE libgcrypt.a REQUIRED)
  find_library(VELON_GPG_ERROR_ARCHIVE libgpg-error.a REQUIRED)
  target_link_libraries(velon_gcrypt INTERFACE ${VELON_GCRYPT_ARCHIVE} ${VELON_GPG_ERROR_ARCHIVE})
else()
  target_link_libraries(velon_gcrypt INTERFACE gcrypt gpg-error)
endif()

# Each function and object in a section of its own, so that the linker leaves out what no
# program calls: the programs map less text.
if(NOT VELON_SANITIZE AND NOT VELON_SANITIZE_THREAD)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
endif()

add_library(velon_system INTERFACE)
if(WIN32)
  target_link_libraries(velon_system INTERFACE ws2_32 mswsock iphlpapi advapi32 userenv wtsapi32 secur32 crypt32 bcrypt)
  target_compile_definitions(velon_system INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
  add_link_options(-static -static-libgcc -static-libstdc++)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(velon_system INTERFACE Threads::Threads)
endif()

if(NOT WIN32)
  if(VELON_STATIC_LIBRARIES)
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    add_link_options(-static-libgcc -static-libstdc++)
  endif()
  # Looked up again at each configure: a build folder may have found the other kind before.
  unset(OPENSSL_SSL_LIBRARY CACHE)
  unset(OPENSSL_CRYPTO_LIBRARY CACHE)
  find_package(OpenSSL REQUIRED)
endif()

add_library(velon_asio STATIC "${CMAKE_SOURCE_DIR}/cmake/asio/asio.cpp")
target_link_libraries(velon_asio PUBLIC velon_thirdparty_headers velon_system)
target_compile_definitions(velon_asio PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS
                           BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
if(VELON_SANITIZE)
  # Asio's own code runs in velon-relay at the descriptor limit, where UBSan's check of an object's
  # dynamic type cannot open the pipe it reads vtables through (see apps/velon-relay).
  target_compile_options(velon_asio PRIVATE -fno-sanitize=vptr)
endif()
if(NOT WIN32)
  # Asio's TLS streams, used by the test servers only (the programs have their own TLS streams).
  add_library(velon_asio_ssl STATIC "${CMAKE_SOURCE_DIR}/cmake/asio/asio_ssl.cpp")
  target_link_libraries(velon_asio_ssl PUBLIC velon_asio OpenSSL::SSL OpenSSL::Crypto)
endif()

if(NOT VELON_TESTS)
  return()
endif()

# GoogleTest from Debian's sources, built with this project's flags for either target.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

# The headers every test file includes, precompiled once per flavour and reused by every test
# program and test library (velon_test_code in VelonTargets.cmake).
add_library(velon_test_pch OBJECT "${CMAKE_SOURCE_DIR}/tests/support/test_pch.cpp")
target_compile_options(velon_test_pch PRIVATE ${VELON_TEST_CODE_OPTIONS})
target_link_libraries(velon_test_pch PRIVATE GTest::gmock velon_json velon_system)
target_precompile_headers(velon_test_pch PRIVATE "${CMAKE_SOURCE_DIR}/tests/support/test_pch.h")
