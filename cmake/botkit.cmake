# The bot client kit as a package that other CMake projects (and pkg-config)
# find once it is installed:
#
#   cmake --install build --prefix /opt/kavex
#
#   <prefix>/include/kavex/botclient.h            the kit's one header
#   <prefix>/include/kavex/{botclient,base}/...    what it includes, and the
#   <prefix>/include/kavex/*.pb.h                  generated protocol messages
#   <prefix>/lib/libkavexbot.a                     the kit, with the messages
#   <prefix>/lib/cmake/KavexBot/                   find_package(KavexBot) -> KavexBot::kit
#   <prefix>/lib/pkgconfig/kavex-botclient.pc
#
# The library is the objects of the kit and of the modules it is built on
# (base, proto, field and the generated messages); a program that uses it
# needs gRPC, protobuf and Abseil only. In this tree, programs link
# KavexBot::kit, an alias of kavex_botclient, and include <kavex/botclient.h>
# all the same.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KAVEX_BOTKIT_VERSION 0.1.0)
set(kavex_botkit_deps
  gRPC::grpc++ protobuf::libprotobuf absl::strings absl::time absl::flat_hash_map absl::synchronization
  Threads::Threads)

add_library(kavex_botkit STATIC
  $<TARGET_OBJECTS:kavex_botclient> $<TARGET_OBJECTS:kavex_base> $<TARGET_OBJECTS:kavex_proto>
  $<TARGET_OBJECTS:kavex_field> $<TARGET_OBJECTS:kavex_wire>)
set_target_properties(kavex_botkit PROPERTIES OUTPUT_NAME kavexbot EXPORT_NAME kit)
target_compile_features(kavex_botkit INTERFACE cxx_std_20)
target_include_directories(kavex_botkit INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kavex>)
target_link_libraries(kavex_botkit INTERFACE ${kavex_botkit_deps})

# The kit's public headers: the umbrella and what it includes, nothing else.
set(kavex_botkit_headers bot.h client.h errors.h logger.h orders.h snapshot_inspector.h)
list(TRANSFORM kavex_botkit_headers PREPEND ${CMAKE_SOURCE_DIR}/src/botclient/)
set(kavex_botkit_base_headers context.h error.h format.h signal.h)
list(TRANSFORM kavex_botkit_base_headers PREPEND ${CMAKE_SOURCE_DIR}/src/base/)
set(kavex_botkit_wire_headers physics.pb.h server.pb.h server.grpc.pb.h)
list(TRANSFORM kavex_botkit_wire_headers PREPEND ${CMAKE_BINARY_DIR}/generated/)

set(kavex_include_dest ${CMAKE_INSTALL_INCLUDEDIR}/kavex)
install(TARGETS kavex_botkit EXPORT KavexBotTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/src/botclient/botclient.h DESTINATION ${kavex_include_dest})
install(FILES ${kavex_botkit_headers} DESTINATION ${kavex_include_dest}/botclient)
install(FILES ${kavex_botkit_base_headers} DESTINATION ${kavex_include_dest}/base)
install(FILES ${kavex_botkit_wire_headers} DESTINATION ${kavex_include_dest})

set(kavex_botkit_cmake_dest ${CMAKE_INSTALL_LIBDIR}/cmake/KavexBot)
install(EXPORT KavexBotTargets NAMESPACE KavexBot:: DESTINATION ${kavex_botkit_cmake_dest})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/KavexBotConfig.cmake.in
  ${CMAKE_BINARY_DIR}/botkit/KavexBotConfig.cmake INSTALL_DESTINATION ${kavex_botkit_cmake_dest})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/botkit/KavexBotConfigVersion.cmake
  VERSION ${KAVEX_BOTKIT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/botkit/KavexBotConfig.cmake ${CMAKE_BINARY_DIR}/botkit/KavexBotConfigVersion.cmake
  DESTINATION ${kavex_botkit_cmake_dest})
# The .pc file finds its prefix from where it lies (--prefix of the install).
file(RELATIVE_PATH kavex_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/kavex-botclient.pc.in ${CMAKE_BINARY_DIR}/botkit/kavex-botclient.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/botkit/kavex-botclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
