# Resolves the static archives that tw links: gRPC, protobuf, absl, RE2,
# c-ares and OpenSSL come as .a files from Debian, linked in one group so
# their mutual references resolve whatever the order.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GRPCPP_PC REQUIRED grpc++)

set(_tw_static_names
  grpc++ grpc upb address_sorting gpr protobuf re2 cares ssl crypto z)
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l grpc++
  OUTPUT_VARIABLE _tw_pc_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(_tw_pc_libs)
foreach(flag IN LISTS _tw_pc_libs)
  string(REGEX REPLACE "^-l" "" name "${flag}")
  if(name MATCHES "^absl_")
    list(APPEND _tw_static_names ${name})
  endif()
endforeach()
list(REMOVE_DUPLICATES _tw_static_names)

set(TW_STATIC_ARCHIVES "")
foreach(name IN LISTS _tw_static_names)
  find_library(TW_STATIC_${name} NAMES lib${name}.a REQUIRED)
  list(APPEND TW_STATIC_ARCHIVES ${TW_STATIC_${name}})
endforeach()

# One interface target that every library needing gRPC/protobuf links.
add_library(tw_grpc_static INTERFACE)
target_include_directories(tw_grpc_static INTERFACE ${GRPCPP_PC_INCLUDE_DIRS})
target_link_libraries(tw_grpc_static INTERFACE
  "-Wl,--start-group" ${TW_STATIC_ARCHIVES} "-Wl,--end-group"
  Threads::Threads dl rt atomic)

# OpenSSL alone, for code below the API layer (the HTTP client, release
# signatures): the same static archives as in the group above.
add_library(tw_openssl_static INTERFACE)
target_link_libraries(tw_openssl_static INTERFACE ${TW_STATIC_ssl} ${TW_STATIC_crypto} ${TW_STATIC_z}
  Threads::Threads dl)
