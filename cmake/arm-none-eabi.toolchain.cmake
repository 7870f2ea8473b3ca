# Cross toolchain for the tester board: Cortex-M4F, hard float, newlib-nano.
# Used by the stm32l4 preset (BRENVIK_TARGET=stm32l4).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy REQUIRED)
find_program(BRENVIK_ARM_SIZE arm-none-eabi-size REQUIRED)
find_program(BRENVIK_ARM_NM arm-none-eabi-nm REQUIRED)

# A bare-metal compiler cannot link a test program without our start-up
# code and linker script: probe with a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(brenvik_cpu "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard")
set(brenvik_common "${brenvik_cpu} -ffunction-sections -fdata-sections -g --specs=nano.specs")

set(CMAKE_C_FLAGS_INIT "${brenvik_common}")
# No exceptions, no run-time type information, no guard calls around
# function-local statics (one core, nothing runs before the kernel starts
# but main), no destructor registration (nothing is ever torn down).
set(CMAKE_CXX_FLAGS_INIT
  "${brenvik_common} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${brenvik_cpu} -x assembler-with-cpp")
# (--specs=nano.specs reaches the link through the compile flags, which
# CMake passes to the link line too; a second copy would be refused.)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections")
