# Installation and the Debian package (`make package`): the five programs under /usr/bin, their
# manual pages made from --help at build time, bash completions and the README. Debug information
# goes into a separate -dbgsym package. The stand-ins under testing/ are never installed.
include(GNUInstallDirs)

set(QUENLO_PROGRAMS vorlan vorlan-nmt tramsel teskel teskel-gclog)
install(TARGETS ${QUENLO_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages: help2man over each program's --help, with man/<program>.h2m for
# what --help does not say. vorlan and teskel leave --help with a status other than 0, which
# help2man takes for a failure: it runs them through a wrapper of the same name.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(man_pages "")
  foreach(prog ${QUENLO_PROGRAMS})
    set(wrapper ${PROJECT_BINARY_DIR}/man/run/${prog})
    file(GENERATE OUTPUT ${wrapper} CONTENT "#!/bin/sh\n'$<TARGET_FILE:${prog}>' \"$@\"\nexit 0\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(page ${PROJECT_BINARY_DIR}/man/${prog}.1)
    add_custom_command(
      OUTPUT ${page} ${page}.gz
      COMMAND ${HELP2MAN} --no-info --section=1
              --version-string=${PROJECT_VERSION} --source=quenlo
              --include=${PROJECT_SOURCE_DIR}/man/${prog}.h2m --output=${page} ${wrapper}
      COMMAND gzip -9nfk ${page}
      DEPENDS ${prog} ${PROJECT_SOURCE_DIR}/man/${prog}.h2m
      COMMENT "Manual page ${prog}.1"
      VERBATIM)
    list(APPEND man_pages ${page}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man not found: no manual pages (scripts/install-deps.sh installs it)")
endif()

# One completion script for all programs; bash-completion loads it by the command's name.
foreach(prog ${QUENLO_PROGRAMS})
  install(FILES ${PROJECT_SOURCE_DIR}/completion/quenlo.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${prog})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGE_CONTACT "quenlo maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Java process diagnosis tools: memory, GC and glibc malloc")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "vorlan reports where a Java process's memory goes, vorlan-nmt reads Native Memory Tracking\n"
       "reports, tramsel reads glibc malloc statistics of any process, teskel collects GC data of a\n"
       "Java process and teskel-gclog scrapes a GC log. They run as root on the host or in a\n"
       "container that has the host's root mounted under ROOT_DIR.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS jattach)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
# Strips the programs and puts their debug information into quenlo-dbgsym_<version>_amd64.ddeb.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
include(CPack)

if(TARGET packaging_tests AND TARGET man_pages)
  add_dependencies(packaging_tests man_pages)
endif()
