# build/bench/simdut/simdut: the simulated DUT (the bench.simdut.simdut
# module) with this build's agent and preload library filled in.
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/simdut/simdut
  CONTENT "#!/bin/sh\n# The simulated DUT around this build's agent; see --help.\nPYTHONPATH=${BRENVIK_ROOT} exec /usr/bin/python3 -m bench.simdut.simdut --agent $<TARGET_FILE:dut-agent> --preload $<TARGET_FILE:simdut> \"$@\"\n"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
