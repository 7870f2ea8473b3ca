# What Debian's policy asks of every binary package beside its program,
# shared by the agent's and the station's packages:
#
#   brenvik_debian_docs(PACKAGE COMPONENT CHANGELOG)
#     /usr/share/doc/PACKAGE/copyright (this folder's, one for the tree) and
#     changelog.gz from the package's Debian changelog. The package's version
#     is the changelog's newest entry: CPACK_PACKAGE_VERSION is set from it
#     in the caller's scope, so that the two cannot differ.
#   brenvik_debian_version(PACKAGE CHANGELOG VAR)
#     VAR set to the changelog's newest version in the caller's scope (the
#     station compiles it in as the version of what it writes).
#   brenvik_debian_manpage(COMPONENT PAGE SECTION)
#     PAGE (roff) compressed into /usr/share/man/manSECTION.
#
# Debian's documentation is compressed, and reproducibly: gzip -9n keeps
# neither the file's name nor its time.
set(BRENVIK_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR})

function(brenvik_debian_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  string(MAKE_C_IDENTIFIER ${output} target)
  add_custom_target(gz_${target} ALL DEPENDS ${output})
endfunction()

function(brenvik_debian_version package changelog var)
  file(STRINGS ${changelog} head LIMIT_COUNT 1)
  if(NOT head MATCHES "^${package} \\(([^)]+)\\) ")
    message(FATAL_ERROR "${changelog}: the first line is not an entry of ${package}: ${head}")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
endfunction()

function(brenvik_debian_docs package component changelog)
  brenvik_debian_version(${package} ${changelog} version)
  set(CPACK_PACKAGE_VERSION ${version} PARENT_SCOPE)

  set(out ${CMAKE_BINARY_DIR}/debian/${package})
  file(MAKE_DIRECTORY ${out})
  brenvik_debian_gzip(${changelog} ${out}/changelog.gz)
  install(FILES ${BRENVIK_DEBIAN_DIR}/copyright ${out}/changelog.gz
          DESTINATION share/doc/${package}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          COMPONENT ${component})
endfunction()

function(brenvik_debian_manpage component page section)
  get_filename_component(name ${page} NAME)
  set(out ${CMAKE_BINARY_DIR}/debian/man${section})
  file(MAKE_DIRECTORY ${out})
  brenvik_debian_gzip(${page} ${out}/${name}.gz)
  install(FILES ${out}/${name}.gz DESTINATION share/man/man${section}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          COMPONENT ${component})
endfunction()
