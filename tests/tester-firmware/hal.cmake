# The simulated board's register models with the peripheral library over
# them, and the reporter task.
add_executable(test_board_models ${CMAKE_CURRENT_LIST_DIR}/test_board_models.cpp)
target_link_libraries(test_board_models PRIVATE platform_host pin_header_format GTest::gtest_main)
gtest_discover_tests(test_board_models DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The reporter's module on its own, built as firmware code.
set(reporter_source ${BRENVIK_ROOT}/tester-firmware/Core/Src/reporterTask.cpp)
add_executable(test_reporter ${CMAKE_CURRENT_LIST_DIR}/test_reporter.cpp ${reporter_source})
set_source_files_properties(${reporter_source} TARGET_DIRECTORY test_reporter
  PROPERTIES COMPILE_OPTIONS "-fno-exceptions;-fno-rtti")
target_link_libraries(test_reporter PRIVATE platform_host GTest::gtest_main)
gtest_discover_tests(test_reporter DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
