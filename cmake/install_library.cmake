# corvane_install_library(<target> VERSION <x.y.z> SOVERSION <n> DESCRIPTION <text>
#                         HEADERS <file> ... COMPONENT <runtime> DEV_COMPONENT <development>
#                         [DEPENDENCIES <package> ...])
# Installs the shared library <target> as its users build against it: lib<target>.so.<n> with that
# soname (component <runtime>), and for building (component <development>) the link name, the
# headers in include/<target>/, <target>.pc and the CMake package <target> (imported target
# <target>::<target>; DEPENDENCIES are the packages its imported target names, found again by
# find_dependency). The soname's number changes only when the ABI does.
function(corvane_install_library target)
  cmake_parse_arguments(L "" "VERSION;SOVERSION;DESCRIPTION;COMPONENT;DEV_COMPONENT" "HEADERS;DEPENDENCIES" ${ARGN})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${target} VERSION ${L_VERSION} SOVERSION ${L_SOVERSION})
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${target}>)
  install(TARGETS ${target} EXPORT ${target}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${L_COMPONENT} NAMELINK_COMPONENT ${L_DEV_COMPONENT})
  install(FILES ${L_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${target} COMPONENT ${L_DEV_COMPONENT})

  # The .pc file finds the prefix from its own place, so it holds in a DESTDIR, another prefix and
  # the packages (whose prefix is not the one configured here).
  file(RELATIVE_PATH PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
  string(REGEX REPLACE "/$" "" PC_TO_PREFIX "${PC_TO_PREFIX}")
  set(PC_NAME ${target})
  set(PC_DESCRIPTION "${L_DESCRIPTION}")
  set(PC_VERSION ${L_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${L_DEV_COMPONENT})

  include(CMakePackageConfigHelpers)
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
  install(EXPORT ${target}Targets NAMESPACE ${target}:: DESTINATION ${cmake_dir} COMPONENT ${L_DEV_COMPONENT})
  set(LIBRARY_NAME ${target})
  set(LIBRARY_DEPENDENCIES "")
  foreach(dep IN LISTS L_DEPENDENCIES)
    string(APPEND LIBRARY_DEPENDENCIES "find_dependency(${dep})\n")
  endforeach()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/libraryConfig.cmake.in
                                ${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake
                                   VERSION ${L_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake ${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake
          DESTINATION ${cmake_dir} COMPONENT ${L_DEV_COMPONENT})
endfunction()
