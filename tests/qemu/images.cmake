# Test images for the emulated board, included by the firmware's stm32l4
# build (tester-firmware/Core/CMakeLists.txt) so that they are linked from
# the same objects as the shipped image.
#
# tester-firmware-qemu-uartfault: the link UART's kernel clock cannot make
# its baud rate, so its set-up fails (see uartClockFault.cpp).
add_library(qemu_uart_fault OBJECT ${CMAKE_CURRENT_LIST_DIR}/uartClockFault.cpp)
target_link_libraries(qemu_uart_fault PUBLIC firmware_headers)
brenvik_firmware_image(tester-firmware-qemu-uartfault ${firmware_root}/qemu_b_l475e.ld
  -Wl,--wrap=HAL_RCCEx_PeriphCLKConfig)
target_link_libraries(tester-firmware-qemu-uartfault PRIVATE qemu_uart_fault)

# tester-firmware-qemu-fpucontext: the kernel's floating-point context
# across yields, interrupts and pre-emption, with test tasks in place of the
# tester's (see fpuContext.cpp); results in RAM for the test to read.
add_library(qemu_fpu_context OBJECT ${CMAKE_CURRENT_LIST_DIR}/fpuContext.cpp)
target_link_libraries(qemu_fpu_context PUBLIC firmware_headers)
target_include_directories(qemu_fpu_context PRIVATE ${firmware_root}/Core/Inc)
brenvik_firmware_image(tester-firmware-qemu-fpucontext ${firmware_root}/qemu_b_l475e.ld
  -Wl,--wrap=main)
target_link_libraries(tester-firmware-qemu-fpucontext PRIVATE qemu_fpu_context)
