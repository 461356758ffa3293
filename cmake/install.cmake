# `cmake --install`: the author's library with everything it runs on (the
# driver and the hosted kernel, linked into the author's program), its
# public headers, the `tarvo` tool, and the CMake package, so that
#   find_package(Tarvo)
#   target_link_libraries(app Tarvo::service)
# builds a file system out of the tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(tarvo_runner PROPERTIES EXPORT_NAME service)
set_target_properties(tarvo_service PROPERTIES EXPORT_NAME service_library)
set_target_properties(tarvo_driver PROPERTIES EXPORT_NAME driver)
set_target_properties(tarvo_platform PROPERTIES EXPORT_NAME hosted_kernel)

install(TARGETS tarvo_runner tarvo_service tarvo_driver tarvo_platform
        EXPORT TarvoTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS tarvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# tarvo/file_system.h and tarvo/serve.h, and the kernel interfaces they use.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/service/include/tarvo
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/platform
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvo)

set(tarvo_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tarvo)
install(EXPORT TarvoTargets NAMESPACE Tarvo:: DESTINATION ${tarvo_package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TarvoConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/TarvoConfig.cmake
                              INSTALL_DESTINATION ${tarvo_package_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TarvoConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TarvoConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TarvoConfigVersion.cmake
        DESTINATION ${tarvo_package_dir})
