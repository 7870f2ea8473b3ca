# The agent's Debian package for the module: the program, its systemd unit,
# its manual page, copyright and changelog.
#
#   cmake --preset aarch64 && cmake --build --preset aarch64
#   cpack --config build-aarch64/CPackConfig.cmake -B build-aarch64/package
#
# gives brenvik-dut-agent_<version>_arm64.deb. Only the "agent" install
# component goes into the package, whatever else the tree installs.
if(NOT TARGET dut-agent)
  return()
endif()

set(BRENVIK_AGENT_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS dut-agent RUNTIME DESTINATION bin COMPONENT agent)
# Debian bookworm keeps packaged units in /lib/systemd/system (not /usr/lib):
# with a merged /usr both names reach the same directory, but dpkg only knows
# the one the package ships.
install(FILES ${BRENVIK_AGENT_PACKAGING_DIR}/dut-agent.service
        DESTINATION /lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT agent)
include(${BRENVIK_ROOT}/cmake/debian/docs.cmake)
# The version is the changelog's newest entry.
brenvik_debian_docs(brenvik-dut-agent agent ${BRENVIK_AGENT_PACKAGING_DIR}/changelog)
brenvik_debian_manpage(agent ${BRENVIK_AGENT_PACKAGING_DIR}/dut-agent.8 8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenvik-dut-agent)
set(CPACK_PACKAGE_VENDOR "Brenvik")
set(CPACK_PACKAGE_CONTACT "Brenvik test bench developers <bench@brenvik.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "production test agent for the Quenmark-8MP module")
# Below the summary line in the package's description.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "dut-agent runs on the module under test at boot. It announces the module's\n"
  "model to the Brenvik tester over /dev/ttymxc2 and answers the tester's\n"
  "commands: GPIO patterns, USB and NVMe media, Bluetooth, memory and WLAN\n"
  "checks. It exits after the tester's closing step.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};agent;/")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The module is arm64 whatever machine builds the package.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# What the agent starts through the shell: ip (iproute2), mount/umount
# (mount), the BlueZ tools hciconfig, hcitool and bluetoothctl (bluez). The
# shared libraries it links (libc6, libdbus-1-3 for NetworkManager) come with
# their versions from dpkg-shlibdeps, which reads the symbol files of the
# arm64 packages installed on the build machine (libc6:arm64, libdbus-1-3:arm64).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, bluez, mount")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Enable the unit on installation (it runs from the next boot on); it is not
# started here: a running agent takes the serial port and the WLAN links down.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${BRENVIK_AGENT_PACKAGING_DIR}/postinst
  ${BRENVIK_AGENT_PACKAGING_DIR}/prerm
  ${BRENVIK_AGENT_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
