# velon_test_hosts(TEST SUITE): runs TEST with the test hosts of SUITE (tests/platform/
# test_hosts.sh) set up before it and removed after it. The script runs natively in either build.
function(velon_test_hosts test suite)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/hosts-${suite}")
  set(script "${CMAKE_SOURCE_DIR}/tests/platform/test_hosts.sh")
  add_test(NAME ${suite}_hosts_setup COMMAND bash "${script}" setup ${suite} "${dir}")
  add_test(NAME ${suite}_hosts_cleanup COMMAND bash "${script}" cleanup ${suite} "${dir}")
  set_tests_properties(${suite}_hosts_setup PROPERTIES FIXTURES_SETUP ${suite}_hosts TIMEOUT 60)
  set_tests_properties(${suite}_hosts_cleanup PROPERTIES FIXTURES_CLEANUP ${suite}_hosts TIMEOUT 60)
  if(WIN32)
    set(visible "Z:${dir}")  # the same folder as the Windows program sees it under Wine
  else()
    set(visible "${dir}")
  endif()
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED ${suite}_hosts
                                          ENVIRONMENT "VELON_TEST_HOSTS=${visible}")
endfunction()
