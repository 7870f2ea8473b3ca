# Kernel suites: scheduling and queues on the simulated board, the heap,
# and the simulated clock (virtual and real time).
function(kernel_suite name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${name} PRIVATE platform_host GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

kernel_suite(test_kernel
  ${CMAKE_CURRENT_LIST_DIR}/test_kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_kernel_queue.cpp)
kernel_suite(test_heap ${CMAKE_CURRENT_LIST_DIR}/test_heap.cpp)
kernel_suite(test_virtual_time ${CMAKE_CURRENT_LIST_DIR}/test_virtual_time.cpp)

# The same board outside test mode, run by test_virtual_time.
add_executable(test_kernel_program ${CMAKE_CURRENT_LIST_DIR}/test_kernel_program.cpp)
target_link_libraries(test_kernel_program PRIVATE platform_host)
add_dependencies(test_virtual_time test_kernel_program)
target_compile_definitions(test_virtual_time PRIVATE
  KERNEL_PROGRAM="$<TARGET_FILE:test_kernel_program>")
