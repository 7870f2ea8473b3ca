# The simulated board's register models with the peripheral library over
# them, and the reporter task.
# One source per part of the board (the section of the models it covers),
# one fixture (boardModelsFixture.h).
add_executable(test_board_models
  ${CMAKE_CURRENT_LIST_DIR}/boardModelsFixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_board_registers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_board_gpio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_board_link_receive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_board_line_times.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_board_terminal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_board_setup.cpp)
target_link_libraries(test_board_models PRIVATE platform_host pin_header_format GTest::gtest_main)
gtest_discover_tests(test_board_models DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The reporter's module on its own, built as firmware code.
set(reporter_source ${BRENVIK_ROOT}/tester-firmware/Core/Src/reporterTask.cpp)
add_executable(test_reporter ${CMAKE_CURRENT_LIST_DIR}/test_reporter.cpp ${reporter_source})
set_source_files_properties(${reporter_source} TARGET_DIRECTORY test_reporter
  PROPERTIES COMPILE_OPTIONS "-fno-exceptions;-fno-rtti")
target_link_libraries(test_reporter PRIVATE platform_host GTest::gtest_main)
gtest_discover_tests(test_reporter DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
