# cmake --install: the two libraries (and the stand-ins they were built
# against) with their SONAMEs, the headers under include/archivefeed/, the
# CMake package ArchiveFeed and archivefeed.pc, and the two programs.
include(CMakePackageConfigHelpers)

set(AF_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ArchiveFeed)
set(AF_INSTALL_TARGETS ArchiveFeed EventStore)
if(ARCHIVEFEED_BUNDLED_PLATFORM)
  list(APPEND AF_INSTALL_TARGETS EqClient KOR5evutl KOR5XML StreamPort kor5_platform_headers)
  set_target_properties(kor5_platform_headers PROPERTIES EXPORT_NAME PlatformHeaders)
endif()

# Installed libraries find each other next to themselves, and the stand-ins
# in their private directory below.
set_target_properties(ArchiveFeed EventStore PROPERTIES INSTALL_RPATH "$ORIGIN:$ORIGIN/archivefeed")
if(ARCHIVEFEED_BUNDLED_PLATFORM)
  set_target_properties(EqClient KOR5evutl KOR5XML StreamPort PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS ArchiveFeed EventStore EXPORT ArchiveFeedTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/archivefeed)
if(ARCHIVEFEED_BUNDLED_PLATFORM)
  install(TARGETS EqClient KOR5evutl KOR5XML StreamPort kor5_platform_headers
    EXPORT ArchiveFeedTargets
    LIBRARY DESTINATION ${AF_PRIVATE_LIBDIR}
    ARCHIVE DESTINATION ${AF_PRIVATE_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/archivefeed)
endif()

set(AF_HEADER_DIR ${PROJECT_SOURCE_DIR}/library/daq/eq_daq_data)
install(FILES
  ${AF_HEADER_DIR}/af_diag.h
  ${AF_HEADER_DIR}/af_export.h
  ${AF_HEADER_DIR}/af_thread.h
  ${AF_HEADER_DIR}/daq_server_util.h
  ${AF_HEADER_DIR}/daq_server_util_def.h
  ${AF_HEADER_DIR}/eq_daq_connect.h
  ${AF_HEADER_DIR}/eq_daq_data.h
  ${AF_HEADER_DIR}/eq_data_cache.h
  ${AF_GENERATED_INCLUDE}/archivefeed_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/archivefeed)
# With the real components their own headers are the ones to use.
if(ARCHIVEFEED_BUNDLED_PLATFORM)
  file(GLOB AF_PLATFORM_HEADERS ${PROJECT_SOURCE_DIR}/platform/include/*.h)
  install(FILES ${AF_PLATFORM_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/archivefeed)
endif()

install(EXPORT ArchiveFeedTargets NAMESPACE ArchiveFeed:: DESTINATION ${AF_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ArchiveFeedConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ArchiveFeedConfig.cmake INSTALL_DESTINATION ${AF_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ArchiveFeedConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ArchiveFeedConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ArchiveFeedConfigVersion.cmake DESTINATION ${AF_PACKAGE_DIR})

# pkg-config: relative to the .pc file, so that an install under another
# prefix (cmake --install --prefix) finds its own libraries.
file(RELATIVE_PATH AF_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" AF_PC_TO_PREFIX "${AF_PC_TO_PREFIX}")
# A consumer links what its code calls: the two libraries and the
# control-system client whose EqCall and EqData it hands them.
set(AF_PC_LIBS "-lArchiveFeed -lEventStore")
if(ARCHIVEFEED_BUNDLED_PLATFORM)
  string(APPEND AF_PC_LIBS " -L\${libdir}/archivefeed -lEqClient")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/archivefeed.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/archivefeed.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/archivefeed.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

foreach(t daqfetch daq-sim-server)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
