# The station's Debian package for the line PC: the program, its page, the
# systemd unit of one station per tester, the man page, an example of the
# settings, copyright and changelog.
#
#   cmake --preset default && cmake --build --preset default
#   cpack --config build/CPackConfig-station.cmake -B build/package
#
# gives brenvik-station_<version>_<arch>.deb. Only the "station" install
# component goes into it; the build tree's own CPackConfig.cmake stays the
# agent's.
if(NOT TARGET station)
  return()
endif()

set(BRENVIK_STATION_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS station RUNTIME DESTINATION bin COMPONENT station)
install(FILES ${STATION_WEB_PAGE_DIR}/index.html ${STATION_WEB_PAGE_DIR}/app.js
              ${STATION_WEB_PAGE_DIR}/style.css
        DESTINATION share/brenvik-station/www COMPONENT station)
# Debian bookworm keeps packaged units in /lib/systemd/system.
install(FILES ${BRENVIK_STATION_PACKAGING_DIR}/station@.service
        DESTINATION /lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT station)
install(FILES ${BRENVIK_STATION_PACKAGING_DIR}/station.conf
        DESTINATION share/doc/brenvik-station/examples COMPONENT station)

include(${BRENVIK_ROOT}/cmake/debian/docs.cmake)
# The version is the changelog's newest entry.
brenvik_debian_docs(brenvik-station station ${BRENVIK_STATION_PACKAGING_DIR}/changelog)
brenvik_debian_manpage(station ${BRENVIK_STATION_PACKAGING_DIR}/station.1 1)

set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackConfig-station.cmake)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenvik-station)
set(CPACK_PACKAGE_VENDOR "Brenvik")
set(CPACK_PACKAGE_CONTACT "Brenvik test bench developers <bench@brenvik.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "line station: records and shows every run of a Brenvik tester")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "station reads a Brenvik tester's terminal, records every run with its\n"
  "steps, verdict and GPIO diagnosis in SQLite or in the line's PostgreSQL,\n"
  "and serves a page of the live run, the history, the yield and the Pareto\n"
  "of failures. One systemd instance per tester: station@ttyUSB0.service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};station;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The page's charts are Debian's Chart.js, read from its own place; the
# shared libraries (SQLite, libpq, libmicrohttpd ...) come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libjs-chart.js, adduser")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${BRENVIK_STATION_PACKAGING_DIR}/postinst
  ${BRENVIK_STATION_PACKAGING_DIR}/prerm
  ${BRENVIK_STATION_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
