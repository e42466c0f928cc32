# What `cmake --install BUILD --prefix P` puts where. On Linux:
#
#   P/bin/simhost                          the host
#   P/lib/simuser/controller.so            our controller, simhost's default library (the
#                                          library folder is CMAKE_INSTALL_LIBDIR's)
#   P/include/simuser.h                    the ABI header
#   P/share/simuser/mingw-w64-i686.cmake   the toolchain file for 32-bit Windows DLLs
#   P/lib/cmake/simuser/                   the CMake package: find_package(simuser)
#
# The Windows build installs simhost.exe with controller.dll beside it, where simhost.exe
# looks for its default library, and the header; installed into the prefix of the Linux
# build, simhost.exe finds the package there (bin/../lib/cmake/simuser), as simhost does.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SIMUSER_INSTALL_LIBRARYDIR "${CMAKE_INSTALL_LIBDIR}/simuser")
set(SIMUSER_INSTALL_DATADIR "${CMAKE_INSTALL_DATADIR}/simuser")
# The package holds no compiled code, and a cross build must find it too: lib/cmake, which
# find_package searches for every target, rather than a multiarch folder such as
# lib/x86_64-linux-gnu/cmake, which a MinGW-w64 build does not search.
set(SIMUSER_INSTALL_CMAKEDIR "lib/cmake/simuser")

install(FILES ${PROJECT_SOURCE_DIR}/include/simuser.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The installed package, for the projects simhost new writes, by this path from simhost's
# folder; simhost.exe looks there too, for the package that the Linux build installs into the
# same prefix. Relative folders are related under a stand-in prefix, as the real one may be
# given only at install time (cmake --install --prefix).
if(BUILD_HOST)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    file(RELATIVE_PATH _installed_package "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_PREFIX}/${SIMUSER_INSTALL_CMAKEDIR}")
  else()
    file(RELATIVE_PATH _installed_package "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${SIMUSER_INSTALL_CMAKEDIR}")
  endif()
  target_compile_definitions(simhost_os PRIVATE SIMHOST_INSTALLED_PACKAGE="${_installed_package}")
endif()

if(WIN32)
  install(TARGETS controller RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(BUILD_HOST)
    install(TARGETS simhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  return()
endif()

install(TARGETS controller LIBRARY DESTINATION ${SIMUSER_INSTALL_LIBRARYDIR})
if(NOT BUILD_HOST)
  return()  # the package checks every library it builds with simhost, so it needs one
endif()
install(TARGETS simhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The installed simhost finds the installed controller.so by this path from its own folder.
# Relative folders are related under a stand-in prefix, as the real one may be given only
# at install time (cmake --install --prefix).
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH _installed_library "${CMAKE_INSTALL_FULL_BINDIR}"
       "${CMAKE_INSTALL_FULL_LIBDIR}/simuser/controller.so")
else()
  file(RELATIVE_PATH _installed_library "/prefix/${CMAKE_INSTALL_BINDIR}"
       "/prefix/${SIMUSER_INSTALL_LIBRARYDIR}/controller.so")
endif()
target_compile_definitions(simhost_os PRIVATE SIMHOST_INSTALLED_LIBRARY="${_installed_library}")

set(SIMUSER_INSTALL_SIMHOST "${CMAKE_INSTALL_BINDIR}/simhost")
install(FILES ${PROJECT_SOURCE_DIR}/cmake/mingw-w64-i686.cmake DESTINATION ${SIMUSER_INSTALL_DATADIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/simuserConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/simuserConfig.cmake
  INSTALL_DESTINATION ${SIMUSER_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR SIMUSER_INSTALL_SIMHOST SIMUSER_INSTALL_DATADIR)
install(FILES
  ${PROJECT_BINARY_DIR}/package/simuserConfig.cmake
  ${PROJECT_SOURCE_DIR}/cmake/package/simuser-library.cmake
  ${PROJECT_SOURCE_DIR}/cmake/package/simuser-exports.cmake
  ${PROJECT_SOURCE_DIR}/cmake/package/simuser-check.cmake
  DESTINATION ${SIMUSER_INSTALL_CMAKEDIR})

# The same package for the build tree, BUILD/simuser-package, so that a project builds
# against a tree that is not installed: the one simhost new writes when run from BUILD/host,
# or any other with -Dsimuser_DIR=BUILD/simuser-package. The header and the toolchain file
# come from the sources, simhost is this tree's.
function(simuser_build_tree_package)
  set(package_dir "${PROJECT_BINARY_DIR}/simuser-package")
  set(CMAKE_INSTALL_INCLUDEDIR "${PROJECT_SOURCE_DIR}/include")
  set(SIMUSER_INSTALL_SIMHOST "${PROJECT_BINARY_DIR}/host/simhost")
  set(SIMUSER_INSTALL_DATADIR "${PROJECT_SOURCE_DIR}/cmake")
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/simuserConfig.cmake.in
    ${package_dir}/simuserConfig.cmake
    INSTALL_DESTINATION ${package_dir} INSTALL_PREFIX ${PROJECT_BINARY_DIR}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR SIMUSER_INSTALL_SIMHOST SIMUSER_INSTALL_DATADIR)
  foreach(file simuser-library.cmake simuser-exports.cmake simuser-check.cmake)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/package/${file} ${package_dir}/${file} COPYONLY)
  endforeach()
  target_compile_definitions(simhost_os PRIVATE SIMHOST_BUILD_PACKAGE="${package_dir}")
endfunction()
simuser_build_tree_package()
