# The release package: `cmake --install` lays out an installation folder, `cpack -G ZIP` zips it
# under one top-level folder. An update installs exactly that zip.
#
# Components: "program" is Tallyo with what it loads at run time; "updater" is PelkUpdater, the
# release marker (an installed package, not a development build) and the optional service address.

set(TALLYO_APP_VERSION ${PROJECT_VERSION})

set(TALLYO_RELEASE_SERVER_URL "" CACHE STRING
    "Release service address written to the package's server_config.json (none when empty)")

if(TARGET Tallyo)
  install(TARGETS Tallyo RUNTIME DESTINATION . COMPONENT program)
endif()
install(TARGETS PelkUpdater RUNTIME DESTINATION . COMPONENT updater)

set(tallyo_marker ${CMAKE_CURRENT_BINARY_DIR}/package/release.json)
file(CONFIGURE OUTPUT ${tallyo_marker} CONTENT "{\n  \"version\": \"${TALLYO_APP_VERSION}\"\n}\n")
install(FILES ${tallyo_marker} DESTINATION . COMPONENT updater)
if(TALLYO_RELEASE_SERVER_URL)
  set(tallyo_server_config ${CMAKE_CURRENT_BINARY_DIR}/package/server_config.json)
  file(CONFIGURE OUTPUT ${tallyo_server_config}
       CONTENT "{\n  \"server_url\": \"${TALLYO_RELEASE_SERVER_URL}\"\n}\n")
  install(FILES ${tallyo_server_config} DESTINATION . COMPONENT updater)
endif()

if(WIN32 AND TARGET Tallyo)
  # windeployqt gathers Qt's libraries and plugins (the TLS backend among them) beside the programs.
  qt_generate_deploy_app_script(TARGET Tallyo OUTPUT_SCRIPT tallyo_deploy_script NO_UNSUPPORTED_PLATFORM_ERROR)
  install(SCRIPT ${tallyo_deploy_script} COMPONENT program)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Tallyo)
set(CPACK_PACKAGE_VENDOR Tallyo)
set(CPACK_PACKAGE_VERSION ${TALLYO_APP_VERSION})
set(CPACK_PACKAGE_FILE_NAME Tallyo-${TALLYO_APP_VERSION}-${CMAKE_SYSTEM_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
