# What `cmake --install` puts where, and the Debian package (make deb).
#
#   bin/                     the server and every tool
#   lib/dozivo/VDDecode/     the TS packer (the server looks there when its
#                            run directory has none)
#   share/dozivo/            the example Dozivo.ini, the systemd unit, the
#                            simulator's sample video
#   share/man/man1/          a page per program (from its --help, when
#                            help2man is installed)
#
# The package (DOZIVO_PACKAGE=ON, prefix /usr) adds /etc/dozivo/Dozivo.ini
# (a conffile), /lib/systemd/system/dozivo.service and the maintainer
# scripts that make the system user and /var/lib/dozivo.
include(GNUInstallDirs)

option(DOZIVO_PACKAGE "install the files of the Debian package (/etc, the unit)" OFF)

set(DOZIVO_PROGRAMS dozivo dozivo-client dozivo-nvs-sim dozivo-sip-sim dozivo-dlp-sim dozivo-linkage
    dozivo-adddev dozivo-addsip dozivo-addcam dozivo-addgb dozivo-gb-sim dozivo-gbdev-sim dozivo-rtsp-pull dozivo-onvif-sim dozivo-onvif-probe)
install(TARGETS ${DOZIVO_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS VDTSENPack LIBRARY DESTINATION lib/dozivo/VDDecode)
install(FILES ${PROJECT_SOURCE_DIR}/tests/data/testsrc_640x360_25.h264 ${PROJECT_SOURCE_DIR}/tests/data/testsrc_640x360_25.h265
        DESTINATION ${CMAKE_INSTALL_DATADIR}/dozivo/nvs-sim)
if(NOT DOZIVO_PACKAGE)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/dozivo.service DESTINATION ${CMAKE_INSTALL_DATADIR}/dozivo)
endif()

# The example settings: every key with its default, commented out, made by
# the server that is installed with them.
set(DOZIVO_INI_EXAMPLE ${CMAKE_BINARY_DIR}/Dozivo.ini.example)
add_custom_command(OUTPUT ${DOZIVO_INI_EXAMPLE}
  COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/ini-example.sh $<TARGET_FILE:dozivo> ${DOZIVO_INI_EXAMPLE}
  DEPENDS dozivo ${PROJECT_SOURCE_DIR}/packaging/ini-example.sh
  COMMENT "Example Dozivo.ini" VERBATIM)
set(DOZIVO_DOC_FILES ${DOZIVO_INI_EXAMPLE})

# Manual pages from each program's --help.
find_program(HELP2MAN help2man)
set(DOZIVO_MAN_PAGES)
if(HELP2MAN)
  set(_desc_dozivo "central forwarding server for video-surveillance networks")
  set(_desc_dozivo-client "command-line viewing client of a dozivo server")
  set(_desc_dozivo-nvs-sim "simulated network video server (NVS) for tests and demos")
  set(_desc_dozivo-sip-sim "simulated superior SIP platform for tests and demos")
  set(_desc_dozivo-dlp-sim "simulated big-screen controller for tests and demos")
  set(_desc_dozivo-linkage "command-line client of the linkage control protocol")
  set(_desc_dozivo-adddev "add a downstream server row to a dozivo database")
  set(_desc_dozivo-addsip "add a superior SIP platform row to a dozivo database")
  set(_desc_dozivo-addcam "add a standard RTSP or ONVIF camera to a dozivo database")
  set(_desc_dozivo-addgb "add a GB/T 28181 superior platform row to a dozivo database")
  set(_desc_dozivo-gb-sim "simulated GB/T 28181 superior platform for tests and demos")
  set(_desc_dozivo-gbdev-sim "simulated GB/T 28181 device (IPC or NVR) for tests and demos")
  set(_desc_dozivo-rtsp-pull "pull a camera's video over RTSP into an Annex-B file")
  set(_desc_dozivo-onvif-sim "simulated ONVIF camera for tests and demos")
  set(_desc_dozivo-onvif-probe "list the ONVIF cameras of the network segment and their streams")
  foreach(p ${DOZIVO_PROGRAMS})
    set(page ${CMAKE_BINARY_DIR}/man/${p}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
              --name=${_desc_${p}} --output=${page} $<TARGET_FILE:${p}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${p}
      COMMENT "Manual page of ${p}" VERBATIM)
    list(APPEND DOZIVO_MAN_PAGES ${page}.gz)
  endforeach()
  install(FILES ${DOZIVO_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
add_custom_target(dozivo_install_files ALL DEPENDS ${DOZIVO_DOC_FILES} ${DOZIVO_MAN_PAGES})
install(FILES ${DOZIVO_INI_EXAMPLE} DESTINATION ${CMAKE_INSTALL_DATADIR}/dozivo RENAME Dozivo.ini)

if(DOZIVO_PACKAGE)
  # Mode 0640, group dozivo, set by the post-install script.
  install(FILES ${DOZIVO_INI_EXAMPLE} DESTINATION /etc/dozivo RENAME Dozivo.ini)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/dozivo.service DESTINATION /lib/systemd/system)
  # Debian wants a copyright file and a changelog in the package's doc folder.
  set(_chlog ${CMAKE_BINARY_DIR}/changelog.Debian)
  string(TIMESTAMP _now "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE ${_chlog}
       "dozivo (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
       "  * Release ${PROJECT_VERSION}.\n\n"
       " -- Dozivo developers <team@dozivo.dev>  ${_now}\n")
  add_custom_command(OUTPUT ${_chlog}.gz COMMAND gzip -9nkf ${_chlog} DEPENDS ${_chlog} VERBATIM)
  add_custom_target(dozivo_changelog ALL DEPENDS ${_chlog}.gz)
  # A native package: the changelog is changelog.gz.
  install(FILES ${_chlog}.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dozivo RENAME changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dozivo)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME dozivo)
  set(CPACK_PACKAGE_VENDOR "Dozivo")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT "Dozivo developers <team@dozivo.dev>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "central forwarding server for video-surveillance networks")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Logs into downstream network video servers over a framed binary protocol,\nkeeps their device trees and states, and fans live video out to viewing\nclients, RTSP players, browsers, TV-wall decoders and superior SIP\nplatforms. Includes the simulators and command-line tools.")
  # Library dependencies from what the programs link (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
      ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
      ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
      ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
  include(CPack)
endif()
