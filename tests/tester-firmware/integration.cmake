# The firmware on the simulated board, in virtual time, against an
# in-process scripted DUT: whole runs byte-exact on the terminal, the serial
# link task and the step functions through the real UART interrupt path,
# start-up; and tester-sim against a pty driven by a script acting as the DUT.
set(tester_core_dir ${BRENVIK_ROOT}/tester-firmware/Core)

# The firmware's main under another name, so that a test can run it as the
# board's start-up (or call its set-up routines) without clashing with the
# test runner's main.
add_library(tester_main_for_tests OBJECT ${tester_core_dir}/Src/main.cpp)
target_compile_definitions(tester_main_for_tests PRIVATE main=firmwareMain)
target_compile_options(tester_main_for_tests PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(tester_main_for_tests PUBLIC firmware_headers)

add_library(tester_board_fixture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/scriptedDut.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_integration_support.cpp)
target_include_directories(tester_board_fixture PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}
  $<TARGET_PROPERTY:platform_host,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(tester_board_fixture PUBLIC firmware_headers GTest::gtest)

# One board per test process: each case runs in a process of its own.
function(tester_board_suite name)
  add_executable(${name} ${ARGN} $<TARGET_OBJECTS:tester_main_for_tests>)
  # Whole archive, as for tester-sim: the firmware's library hooks replace
  # weak defaults and must be linked although nothing refers to them.
  target_link_libraries(${name} PRIVATE tester_board_fixture
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,tester_core>" platform_host GTest::gtest_main)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# Whole runs against the catalogue.
tester_board_suite(test_integration
  ${CMAKE_CURRENT_LIST_DIR}/test_integration_faults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_integration_runs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_integration_startup.cpp)
target_link_libraries(test_integration PRIVATE tester_catalogue)

# Step lists that no catalogue model has, through a catalogue of the
# test's own (this suite defines getDevice and links no catalogue).
tester_board_suite(test_integration_sequencer
  ${CMAKE_CURRENT_LIST_DIR}/test_integration_sequencer.cpp)

tester_board_suite(test_serial_task ${CMAKE_CURRENT_LIST_DIR}/test_serial_task.cpp)
target_link_libraries(test_serial_task PRIVATE tester_catalogue)

# tester-sim as a program: a pty as its link, a script as the DUT; and a
# terminal reader that goes away.
add_test(NAME tester_sim_pty_ping
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tester_sim_pty_test.py $<TARGET_FILE:tester-sim>)
set_tests_properties(tester_sim_pty_ping PROPERTIES TIMEOUT 120)
