# Suites on a private D-Bus and inside the simulated DUT (bench/simdut).
#
# test_wlan needs only dbus-daemon and python3-dbusmock and always runs. The
# sandbox suites need root (bubblewrap with all capabilities, loop devices,
# network namespaces) and report 77, counted as skipped, without it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SANDBOX_DBUS REQUIRED IMPORTED_TARGET dbus-1)

add_executable(test_wlan test_wlan.cpp)
target_link_libraries(test_wlan PRIVATE agent_modules PkgConfig::SANDBOX_DBUS GTest::gtest_main)
gtest_discover_tests(test_wlan DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

if(BRENVIK_TARGET STREQUAL "host")
  # The agent may be built with the sanitizers while the preload is not;
  # the suites import the simulated DUT from the bench package.
  set(sandbox_env "ASAN_OPTIONS=path_list_append:verify_asan_link_order=0"
    "PYTHONPATH=set:${BRENVIK_ROOT}")

  add_executable(test_checks_sandbox_driver test_checks_sandbox.cpp)
  target_link_libraries(test_checks_sandbox_driver PRIVATE agent_modules)
  add_test(NAME test_checks_sandbox
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_checks_sandbox.py
      --driver $<TARGET_FILE:test_checks_sandbox_driver> --preload $<TARGET_FILE:simdut>)

  set(agent_program_args
    /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_agent_program.py
      --agent $<TARGET_FILE:dut-agent> --preload $<TARGET_FILE:simdut>)
  add_test(NAME test_agent_program COMMAND ${agent_program_args} -k Program)
  set(sandbox_tests test_checks_sandbox test_agent_program)
  # valgrind cannot run a sanitizer build; there the sanitizers check the
  # same runs of test_agent_program.
  if(NOT BRENVIK_SANITIZE)
    add_test(NAME test_agent_program_valgrind COMMAND ${agent_program_args} -k Valgrind)
    list(APPEND sandbox_tests test_agent_program_valgrind)
  endif()
  set_tests_properties(${sandbox_tests} PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT 600
    ENVIRONMENT_MODIFICATION "${sandbox_env}")
endif()
