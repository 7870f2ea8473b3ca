# The simulated DUT launcher (simdut.py), and build/bench/simdut/simdut: the
# launcher with this build's agent and preload library filled in.
set(SIMDUT_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/simdut.py CACHE INTERNAL "simulated DUT launcher")
if(TARGET dut-agent AND TARGET simdut)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/simdut/simdut
    CONTENT "#!/bin/sh\n# The simulated DUT around this build's agent; see ${SIMDUT_LAUNCHER} --help.\nexec /usr/bin/python3 ${SIMDUT_LAUNCHER} --agent $<TARGET_FILE:dut-agent> --preload $<TARGET_FILE:simdut> \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
